// The catalog refresh in-process, against a fake release server over TLS, with short
// durations from the settings.
#include "host/router.hpp"
#include "catalog/catalog_api.hpp"

#include <engine_core/common/time.hpp>
#include <http/client.hpp>
#include <io/sanitized.hpp>

#include <catalog_signer.hpp>
#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <http_client.hpp>
#include <in_process_server.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace catalog = engine_core::catalog;
using namespace zorvelle_engine;
using catalog::ApplyOutcome;
using test_support::CatalogSigner;
using test_support::FakeRequest;
using test_support::FakeResponse;

// The path the fake release server serves the catalog at.
constexpr const char* kPath = "/catalog/stable/catalog.json";

// Each call gets its own context, run to completion; get() rethrows anything the coroutine threw.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return done.get();
}

// The last log line without its timestamp, or an empty string when nothing has been logged.
std::string last_log_line(const std::filesystem::path& home) {
  auto lines = test_support::log_lines(home);
  return lines.empty() ? std::string() : lines.back().substr(lines.back().find(' ') + 1);
}

// A refresh that should finish is never cut short, even in a slow sanitized build. Where the
// bound must fire it is short: two seconds after the client stretches it in a sanitized build,
// long enough for the head of a stalling answer to arrive; shorter still where nothing comes.
constexpr std::chrono::milliseconds kAmpleBound{60'000};
const std::chrono::milliseconds kShortBound{io::sanitized_process() ? 400 : 2'000};
constexpr std::chrono::milliseconds kNoAnswerBound{100};

class CatalogApiTest : public ::testing::Test {
 protected:
  // The key override holds only while the app state is built, yet later refreshes still verify
  // with it, so the state keeps the key it read then; an empty key gives the keyless variant.
  explicit CatalogApiTest(bool with_key = true) : server_(ca_.issue({"127.0.0.1"})) {
    http::set_extra_ca_file(ca_.ca_file().string());
    catalog::set_key_override(with_key ? signer_.key_base64() : "");
    state_ =
        std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                        lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
    catalog::set_key_override(std::nullopt);
    settings_.url = server_.url(kPath);
    settings_.request_bound = kAmpleBound;
  }
  ~CatalogApiTest() override { http::set_extra_ca_file(std::nullopt); }

  // Replaces the route on each call; the response is copied into the handler.
  void serve(FakeResponse response) {
    server_.route("GET", kPath, [response](const FakeRequest&) { return response; });
  }
  // Serves a catalog of the given version, signed by the test signer.
  void serve_catalog(unsigned version) {
    serve(FakeResponse::text(200, signer_.file(test_support::catalog_json(version).dump())));
  }

  catalog::Result<ApplyOutcome> refresh() { return run(catalog_api::refresh(state_, settings_)); }

  test_support::TempHome home_;
  CatalogSigner signer_;
  test_support::TestCa ca_;
  test_support::FakeHttpServer server_;
  std::shared_ptr<api::AppState> state_;
  catalog_api::Settings settings_;
};

class NoKeyCatalogApiTest : public CatalogApiTest {
 protected:
  NoKeyCatalogApiTest() : CatalogApiTest(false) {}
};

// Every failure leaves version 1 in use, records the error with a check time that never goes
// backwards, and logs the error after "keeping version 1".
TEST_F(CatalogApiTest, FailedRefreshesAreRecordedAndLoggedAndKeepTheCatalog) {
  const std::string huge_piece(64 * 1024, ' ');
  auto tampered = nlohmann::json::parse(signer_.file(test_support::catalog_json(2).dump()));
  // One space added to the payload is enough to break its signature.
  tampered["payload"] = tampered["payload"].get<std::string>() + " ";
  // The announced length alone exceeds the limit, so the one-byte body is never read.
  FakeResponse announced = FakeResponse::text(200, "{");
  announced.content_length = catalog::kMaxFileBytes + 1;
  FakeResponse one_byte_over = FakeResponse::stream({std::string(catalog::kMaxFileBytes, ' '), "x"});
  // 40 chunks of 64 KiB, 2,560 KiB in all, pass the size limit and are cut off as too large.
  FakeResponse endless = FakeResponse::stream(std::vector<std::string>(40, huge_piece));
  // The head and the first chunk arrive, then the body stalls until the short bound ends the
  // request.
  FakeResponse stalls = FakeResponse::stream({"{", "\"format\""});
  stalls.hang_after = 1;
  struct Case {
    const char* what;
    FakeResponse response;
    std::string message;  // a prefix when `prefix_only`
    bool prefix_only = false;
    std::chrono::milliseconds bound = kAmpleBound;
  } cases[] = {
      {"404", FakeResponse::text(404, "gone"), "The model catalog answered 404 Not Found."},
      {"503", FakeResponse::text(503, ""), "The model catalog answered 503 Service Unavailable."},
      {"announced length", announced, "The catalog file is too large."},
      {"one byte over, unannounced", one_byte_over, "The catalog file is too large."},
      {"endless body", endless, "The catalog file is too large."},
      {"body stalls past the bound", stalls, "Could not download the model catalog: ", true, kShortBound},
      {"no answer within the bound", FakeResponse::never_answer(),
       "Could not reach the model catalog: ", true, kNoAnswerBound},
      {"connection closed", FakeResponse::close_without_answer(),
       "Could not reach the model catalog: ", true},
      {"tampered file", FakeResponse::text(200, tampered.dump()),
       "The catalog signature is not valid. The file was not used."},
      {"not a catalog", FakeResponse::text(200, "<html></html>"),
       "This is not a Zorvelle model catalog file."},
  };
  std::uint64_t last_checked = 0;
  for (const auto& c : cases) {
    serve(c.response);
    settings_.request_bound = c.bound;
    auto got = refresh();
    ASSERT_FALSE(got) << c.what;
    if (c.prefix_only)
      EXPECT_TRUE(got.error().starts_with(c.message)) << c.what << ": " << got.error();
    else
      EXPECT_EQ(got.error(), c.message) << c.what;
    auto status = state_->catalog->status();
    EXPECT_EQ(status.error, got.error()) << c.what;
    ASSERT_TRUE(status.checked_at) << c.what;
    EXPECT_GE(*status.checked_at, last_checked) << c.what;
    last_checked = *status.checked_at;
    EXPECT_EQ(status.version, 1u) << c.what;
    EXPECT_EQ(last_log_line(home_.path()), "model catalog: check failed, keeping version 1: " + got.error())
        << c.what;
  }
}

TEST_F(CatalogApiTest, ANewerCatalogIsAnnouncedOnceAndASameOneQuietly) {
  auto events = state_->events.subscribe();
  // A failed check before the install shows that an error does not block a later success.
  serve(FakeResponse::text(500, ""));
  ASSERT_FALSE(refresh());

  serve_catalog(2);
  // A newer version is installed, clears the error, logs one line and raises one event with its
  // version.
  ASSERT_EQ(refresh(), (ApplyOutcome{ApplyOutcome::Kind::Installed, 2}));
  auto status = state_->catalog->status();
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.source, catalog::CatalogSource::Remote);
  EXPECT_EQ(last_log_line(home_.path()), "model catalog: version 2 is now in use");
  auto event = events.try_recv();
  ASSERT_TRUE(event && engine_core::events::event_of(*event));
  EXPECT_EQ(engine_core::events::event_of(*event)->kind, "catalog.changed");
  EXPECT_EQ(engine_core::events::event_of(*event)->data, nlohmann::json({{"version", 2}}));

  const auto lines = test_support::log_lines(home_.path()).size();
  // Fetching the same version again keeps it with no log line and no event.
  ASSERT_EQ(refresh(), (ApplyOutcome{ApplyOutcome::Kind::Kept, 2}));
  EXPECT_EQ(test_support::log_lines(home_.path()).size(), lines);
  EXPECT_FALSE(events.try_recv());
  EXPECT_EQ(state_->catalog->status().error, std::nullopt);
}

// With a 1 ms first delay and a 5 ms interval, at least three requests come; only the first
// installs, so one log line is written.
TEST_F(CatalogApiTest, TheTaskRefreshesAgainAfterEachInterval) {
  settings_.first_delay = std::chrono::milliseconds(1);
  settings_.interval = std::chrono::milliseconds(5);
  serve_catalog(2);
  asio::io_context ctx;
  auto task = io::spawn(ctx.get_executor(), catalog_api::refresh_task(state_, settings_), "catalog refresh");
  std::thread worker([&] { ctx.run(); });
  EXPECT_TRUE(test_support::eventually([&] { return server_.request_count() >= 3; }));
  task.abort();
  worker.join();
  EXPECT_EQ(state_->catalog->version(), 2u);
  EXPECT_EQ(test_support::log_lines(home_.path()).size(), 1u);  // installed once, then kept quietly
  EXPECT_EQ(last_log_line(home_.path()), "model catalog: version 2 is now in use");
}

TEST_F(NoKeyCatalogApiTest, TheTaskLogsOnceAndEnds) {
  // Without a key the task logs once and returns without a request, so run() comes back.
  run(catalog_api::refresh_task(state_, settings_));
  EXPECT_EQ(test_support::log_lines(home_.path()).size(), 1u);
  EXPECT_EQ(last_log_line(home_.path()),
            "model catalog: this build has no catalog key; using the built-in catalog");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(state_->catalog->status().updatable);
}

// The routes behind the real gate.
class CatalogRoutesTest : public CatalogApiTest {
 protected:
  // Registers two apps with their secrets and serves the real router with the fixture's catalog
  // settings.
  explicit CatalogRoutesTest(bool with_key = true) : CatalogApiTest(with_key) {
    for (const char* app : {"hub", "studio"})
      secrets_[app] = state_->clients.register_app(app, false).value().secret;
    api::RouterSettings rs;
    rs.catalog = settings_;
    engine_.emplace(api::router(state_, rs));
    state_->port = engine_->port();
  }

  // Sends the host, API version and bearer headers the gate checks; at() throws for an app that
  // was not registered.
  test_support::HttpResponse call(const char* method, const char* target, const std::string& app) {
    return test_support::http_call(engine_->port(), method, target,
                                   {{"host", "127.0.0.1:" + std::to_string(engine_->port())},
                                    {"x-engine-api", "1"},
                                    {"authorization", "Bearer " + secrets_.at(app)}});
  }

  std::map<std::string, std::string> secrets_;
  std::optional<test_support::InProcessServer> engine_;
};

class NoKeyCatalogRoutesTest : public CatalogRoutesTest {
 protected:
  NoKeyCatalogRoutesTest() : CatalogRoutesTest(false) {}
};

// Only the hub may refresh, and the refusal comes before any request to the server; a failed check
// answers 502 with its message, a success answers 200 with the status, and any app may read the
// catalog along with that status.
TEST_F(CatalogRoutesTest, RefreshAnswersWithTheStatusOrTheFailure) {
  auto studio = call("POST", "/engine/v1/catalog/refresh", "studio");
  EXPECT_EQ(studio.status, 403);
  EXPECT_EQ(studio.body, R"({"error":{"code":"hub_only","message":"Only Zorvelle Hub can do this."}})");
  EXPECT_EQ(server_.request_count(), 0u);

  serve(FakeResponse::text(404, ""));
  auto failed = call("POST", "/engine/v1/catalog/refresh", "hub");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(
      failed.body,
      R"({"error":{"code":"catalog_check_failed","message":"The model catalog answered 404 Not Found."}})");

  serve_catalog(3);
  auto ok = call("POST", "/engine/v1/catalog/refresh", "hub");
  ASSERT_EQ(ok.status, 200);
  auto body = nlohmann::json::parse(ok.body);
  auto checked = state_->catalog->status().checked_at.value();
  EXPECT_EQ(body, nlohmann::json::parse(R"({"status":{"version":3,"source":"remote","publishedAt":null,)"
                                        R"("checkedAt":)" +
                                        std::to_string(checked) + R"(,"error":null,"updatable":true}})"));

  auto shown = call("GET", "/engine/v1/catalog", "studio");
  ASSERT_EQ(shown.status, 200);
  auto expected = catalog::to_ordered_json(*state_->catalog->current());
  expected["status"] = body["status"];
  EXPECT_EQ(shown.body, expected.dump());
}

// The hub check comes before the key check; the hub then gets 409, and the catalog shows the
// embedded version 1 with its four families, without any request.
TEST_F(NoKeyCatalogRoutesTest, RefreshNeedsTheHubThenAKey) {
  EXPECT_EQ(call("POST", "/engine/v1/catalog/refresh", "studio").status, 403);
  auto hub = call("POST", "/engine/v1/catalog/refresh", "hub");
  EXPECT_EQ(hub.status, 409);
  EXPECT_EQ(
      hub.body,
      R"({"error":{"code":"catalog_not_updatable","message":"This Engine build keeps the catalog it came with."}})");
  auto shown = nlohmann::json::parse(call("GET", "/engine/v1/catalog", "studio").body);
  EXPECT_EQ(shown["status"], nlohmann::json::parse(R"({"version":1,"source":"embedded","publishedAt":null,)"
                                                   R"("checkedAt":null,"error":null,"updatable":false})"));
  EXPECT_EQ(shown["families"].size(), 4u);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
