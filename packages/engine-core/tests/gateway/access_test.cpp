/*
 * Tests the gateway's access path: the order of check_bearer's refusals, token and registry
 * expiry, the per-minute rate window, in-flight counts held by open_call's guard, stop, and how
 * count and grant changes reach grants.json, plus reading unreadable files and image_size. The
 * GatewayAccess fixture builds a Gateway signed in as user-1 with a parsed registry, a chat grant
 * and a token per app, all on a shared FakeClock. Emitted events, log lines and queued count
 * writes are captured for inspection. Unless a test asks for the blocking pool, count writes wait
 * in a deque until run_count_writes plays the pool's part, so a test can look at the file before
 * and after a write.
 */
#include "registry_fixture.hpp"
#include "temp_home.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/gateway/consent.hpp>
#include <engine_core/gateway/gateway.hpp>
#include <io/notify.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace {

using namespace engine_core::gateway;
using nlohmann::json;
using namespace std::chrono_literals;

// Events may be emitted from the io thread in the cancellation test, so both adding and filtering
// take the mutex; `of` returns a copy of the matching entries, a snapshot the caller can read
// without the lock.
struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  void add(std::string_view kind, json data) {
    std::lock_guard g(mu);
    events.emplace_back(std::string(kind), std::move(data));
  }
  std::vector<std::pair<std::string, json>> of(std::string_view kind) {
    std::lock_guard g(mu);
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : events)
      if (e.first == kind) out.push_back(e);
    return out;
  }
};

// An in-memory gateway signed in as "user-1" with a registry of one web app and one native
// app, each granted, and a token per app.
class GatewayAccess : public ::testing::Test {
 protected:
  // No folder, so the default gateway keeps everything in memory; tests that need files call make
  // with a path.
  void SetUp() override { gw = make(std::nullopt); }

  // `pool`: the count writes run on the blocking pool; else they wait in `count_writes`.
  std::shared_ptr<Gateway> make(std::optional<std::filesystem::path> dir, bool pool = false) {
    // The fake clock is shared with the gateway, so clock->advance moves time for both the checks
    // and now().
    Gateway::Options o;
    o.clock = clock;
    // With pool false the count writer only queues the closure; nothing reaches the disk until
    // run_count_writes, which is what lets tests see the file before the write.
    if (!pool)
      o.count_writer = [this](std::function<void()> write) { count_writes.push_back(std::move(write)); };
    o.log = [this](std::string_view line) { logged.emplace_back(line); };
    auto g = std::make_shared<Gateway>(
        std::move(dir), [this](std::string_view k, json d) { emitted.add(k, d); }, std::move(o));
    // All setup happens under one lock. The registry expires one day (86,400,000 ms) after now and
    // each token one hour (3,600,000 ms) after now.
    auto l = g->lock();
    l->account = "user-1";
    auto payload = test_support::registry_payload(
        "user-1", now() + 86'400'000,
        {test_support::registry_app("web-app", "Writer", "web", {"https://writer.example"},
                                    {"chat", "images"}),
         test_support::registry_app("desk-app", "Desk", "native", {}, {"chat"})});
    l->registry = parse_registry(payload.dump()).value();
    // Each app is granted only chat, although web-app's registry entry also lists images; that gap
    // is what the "scope not granted" case hits. Token keys are token_hash of "tok-" plus the app
    // id, matching "Bearer tok-web-app".
    for (const char* app : {"web-app", "desk-app"}) {
      l->grants["user-1"][app].scopes = {"chat"};
      l->tokens[token_hash(std::string("tok-") + app)] =
          AccessEntry{app, "user-1", {"chat"}, now() + 3'600'000};
    }
    return g;
  }

  std::int64_t now() const { return static_cast<std::int64_t>(platform::unix_ms(clock->wall_now())); }

  http::Headers bearer(std::string value) {
    http::Headers h;
    h.set("authorization", std::move(value));
    return h;
  }

  // Scope defaults to "chat"; passing std::nullopt stands for an endpoint without a scope, the
  // models list.
  std::expected<BearerOk, http::Response> check(std::string auth, std::optional<std::string> origin,
                                                std::optional<std::string_view> scope = "chat") {
    return check_bearer(gw, bearer(std::move(auth)), origin, scope);
  }

  static json body(const http::Response& r) { return json::parse(r.body); }

  // Runs the queued count writes, as the blocking pool would.
  void run_count_writes() {
    // The loop tests empty() on every turn, so a write that queues another is run as well. Each
    // closure is moved out before pop_front so it stays alive while it runs.
    while (!count_writes.empty()) {
      auto write = std::move(count_writes.front());
      count_writes.pop_front();
      write();
    }
  }

  std::deque<std::function<void()>> count_writes;
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  Emitted emitted;
  std::vector<std::string> logged;
  std::shared_ptr<Gateway> gw;
};

// The only allowed origin listed for web-app in the fixture registry.
const std::optional<std::string> kWriter = "https://writer.example";

bool contains_hash(const std::vector<RefreshEntry>& list, const std::string& hash) {
  return std::ranges::any_of(list, [&](const RefreshEntry& e) { return e.hash == hash; });
}

// Each case starts from a fresh gateway and applies one change, so only that change decides the
// refusal. The cases show the order: the header form is checked first, then sign-in, then the
// registry's account, then the token, the app's presence, the origin, the grant and the scope.
// "BEARER" is refused, while "bearer" passes elsewhere in this file.
TEST_F(GatewayAccess, BearerRefusalsInOrder) {
  const std::string send_bearer =
      "Send the access token as \"Authorization: Bearer ...\". Get one with /auth/request.";
  struct Case {
    const char* name;
    std::function<void(GatewayState&)> change;
    std::string auth;
    std::optional<std::string> origin;
    std::optional<std::string_view> scope;
    unsigned status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"capitalised scheme", {}, "BEARER tok-web-app", kWriter, "chat", 401, "invalid_token", send_bearer},
      {"scheme alone", {}, "Bearer", kWriter, "chat", 401, "invalid_token", send_bearer},
      {"control character", {}, "Bearer tok\x01", kWriter, "chat", 401, "invalid_token", send_bearer},
      {"not signed in", [](GatewayState& s) { s.account.reset(); }, "Bearer tok-web-app", kWriter, "chat",
       503, "not_signed_in", "Sign in to Zorvelle Hub to let apps connect."},
      {"registry of another account, also expired",
       [](GatewayState& s) {
         // Both changes together show the account check comes before the expiry check: an expired
         // registry of the wrong account reports registry_unavailable, not registry_expired.
         s.registry->user_id = "user-2";
         s.registry->expires_at = 0;
       },
       "Bearer tok-web-app", kWriter, "chat", 503, "registry_unavailable",
       "Zorvelle could not load your app list yet. Check the connection and try again."},
      {"unknown token",
       {},
       "Bearer never-issued",
       kWriter,
       "chat",
       401,
       "invalid_token",
       "The access token is not valid."},
      {"another account's token",
       [](GatewayState& s) { s.tokens[token_hash("tok-web-app")].user_id = "user-0"; }, "Bearer tok-web-app",
       kWriter, "chat", 401, "invalid_token", "The access token is not valid."},
      {"app dropped from the registry",
       [](GatewayState& s) { s.registry->apps.erase(s.registry->apps.begin()); }, "Bearer tok-web-app",
       kWriter, "chat", 403, "app_not_approved",
       "This app is not approved for your Zorvelle account right now."},
      {"web app without origin",
       {},
       "Bearer tok-web-app",
       std::nullopt,
       "chat",
       403,
       "origin_not_allowed",
       "A web app must call Zorvelle from the browser, from one of its allowed origins."},
      {"unlisted origin",
       {},
       "Bearer tok-web-app",
       "https://other.example",
       "chat",
       403,
       "origin_not_allowed",
       "https://other.example is not an allowed origin for Writer. Add it on the app page in your Zorvelle "
       "account."},
      {"grant revoked", [](GatewayState& s) { s.grants["user-1"].erase("web-app"); }, "Bearer tok-web-app",
       kWriter, "chat", 401, "consent_required", "Access was revoked in Zorvelle. Connect the app again."},
      {"scope no longer listed", [](GatewayState& s) { s.registry->apps[0].scopes = {"images"}; },
       "Bearer tok-web-app", kWriter, "chat", 403, "scope_not_allowed", "Writer is not allowed to use chat."},
      {"scope not granted",
       {},
       "Bearer tok-web-app",
       kWriter,
       "images",
       403,
       "scope_not_allowed",
       "Writer is not allowed to use images."},
      {"no listed scope for the models list",
       [](GatewayState& s) { s.registry->apps[0].scopes = {"images"}; }, "Bearer tok-web-app", kWriter,
       std::nullopt, 403, "scope_not_allowed", "Writer is not allowed to use this endpoint."},
  };
  for (const auto& c : cases) {
    gw = make(std::nullopt);
    // The change is made through the raw state, bypassing any gateway method.
    if (c.change) c.change(gw->lock().state);
    auto r = check(c.auth, c.origin, c.scope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    // The error type follows the status alone: 401 gives authentication_error, 403
    // permission_error, anything else (503 here) api_error.
    EXPECT_EQ(body(r.error()), (json{{"error",
                                      {{"code", c.code},
                                       {"message", c.message},
                                       {"type", c.status == 401   ? "authentication_error"
                                                : c.status == 403 ? "permission_error"
                                                                  : "api_error"}}}}))
        << c.name;
    // A refused call counts nothing.
    auto l = gw->lock();
    // A refused call must leave the rate window of web-app empty; operator[] makes an empty window
    // if none was made.
    EXPECT_TRUE(l->windows["web-app"].empty()) << c.name;
    // The revoked-grant case erased this entry, and operator[] would bring it back, so its
    // presence is checked first.
    if (l->grants["user-1"].contains("web-app")) {
      EXPECT_EQ(l->grants["user-1"]["web-app"].requests_today, 0u);
    }
  }
}

TEST_F(GatewayAccess, ExpiryIsInclusiveForTokensAndNotForTheRegistry) {
  // An access token whose expires_at equals now is already expired.
  gw->lock()->tokens[token_hash("tok-web-app")].expires_at = now();
  auto r = check("Bearer tok-web-app", kWriter);
  ASSERT_FALSE(r);
  EXPECT_EQ(body(r.error())["error"]["message"], "The access token expired. Use the refresh token.");

  gw = make(std::nullopt);
  gw->lock()->registry->expires_at = now();
  // A registry expiring at now still serves, one millisecond earlier it does not. The header here
  // also shows a lower-case scheme, two spaces and a trailing space are taken.
  EXPECT_TRUE(check("bearer  tok-web-app ", kWriter));
  gw->lock()->registry->expires_at = now() - 1;
  r = check("Bearer tok-web-app", kWriter);
  ASSERT_FALSE(r);
  EXPECT_EQ(body(r.error())["error"]["code"], "registry_expired");
}

TEST_F(GatewayAccess, AcceptedCallsAreCountedAndReturnTheAppAndLimits) {
  // A native app passes with no origin, and no scope means the scopeless endpoint. The 4096
  // ceiling comes from the limits of the fixture registry.
  auto r = check("Bearer tok-desk-app", std::nullopt, std::nullopt);  // a native app needs no origin
  ASSERT_TRUE(r);
  EXPECT_EQ(r->app.client_id, "desk-app");
  EXPECT_EQ(r->limits.max_output_ceiling, 4096u);
  auto l = gw->lock();
  EXPECT_EQ(l->grants["user-1"]["desk-app"].requests_today, 1u);
  EXPECT_EQ(l->grants["user-1"]["desk-app"].last_used_at, now());
  // One accepted call adds one count, stamps last_used_at with now and adds one entry to the app's
  // rate window.
  EXPECT_EQ(l->windows["desk-app"].size(), 1u);
}

// With a limit of 3, calls at 0, 1 and 2 s pass and the one at 3 s is refused. At 60 s the first
// call is still inside the window, so the call is refused; at 60.001 s it has dropped out and the
// call passes. Four accepted calls give requests_today 4, because refused calls count nothing.
TEST_F(GatewayAccess, RateWindowDropsOnlyCallsOlderThanAMinute) {
  gw->lock()->registry->limits.requests_per_minute = 3;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(check("Bearer tok-web-app", kWriter)) << i;
    clock->advance(1s);
  }
  auto refused = check("Bearer tok-web-app", kWriter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429u);
  EXPECT_EQ(body(refused.error())["error"]["message"], "At most 3 requests a minute.");
  clock->advance(57s);  // exactly 60 s after the first: it still counts
  EXPECT_FALSE(check("Bearer tok-web-app", kWriter));
  clock->advance(1ms);
  EXPECT_TRUE(check("Bearer tok-web-app", kWriter));
  EXPECT_EQ(gw->lock()->grants["user-1"]["web-app"].requests_today, 4u);

  // A limit of 0 refuses every call, even after ten quiet minutes.
  gw->lock()->registry->limits.requests_per_minute = 0;
  clock->advance(10min);
  EXPECT_FALSE(check("Bearer tok-web-app", kWriter));
}

// open_call takes the limit for each call; each open call holds one in_flight count. Per case:
// `limit` calls open, the next is refused with 429, and finishing each guard brings in_flight back
// to 0. A limit of 0 refuses the first call.
TEST_F(GatewayAccess, ConcurrencyIsOneCountPerAppAndReleasesRestoreIt) {
  struct Case {
    std::uint32_t limit;
    std::string refusal;
  };
  const Case cases[] = {{1, "At most 1 request at the same time."},
                        {2, "At most 2 requests at the same time."},
                        {0, "At most 0 requests at the same time."}};
  for (const auto& c : cases) {
    std::vector<OpenCall> open;
    for (std::uint32_t i = 0; i < c.limit; ++i) open.push_back(open_call(gw, "web-app", c.limit).value());
    auto refused = open_call(gw, "web-app", c.limit);
    ASSERT_FALSE(refused) << c.limit;
    EXPECT_EQ(refused.error().status, 429u);
    EXPECT_EQ(body(refused.error())["error"]["message"], c.refusal);
    EXPECT_EQ(gw->lock()->in_flight["web-app"], c.limit);
    // finish() is the normal release, so the whole test emits no gateway.cancel event.
    for (auto& call : open) call.guard.finish();
    open.clear();
    EXPECT_EQ(gw->lock()->in_flight["web-app"], 0u);
  }
  EXPECT_TRUE(emitted.of("gateway.cancel").empty());
}

TEST_F(GatewayAccess, UnfinishedCallIsCancelledOnceAndItsRelayAborted) {
  // The io_context runs on its own thread, kept alive by the work guard, so the relay coroutine is
  // suspended there while the test drops the call.
  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  io::Notify never;
  std::promise<void> relay_ended;
  // The destructor runs when the coroutine frame is destroyed, whether it ended or was aborted, so
  // relay_ended marks the relay's end.
  struct SetOnExit {
    std::promise<void>* p;
    ~SetOnExit() { p->set_value(); }
  };
  {
    auto call = open_call(gw, "web-app", 2).value();
    // The request id is "app-" followed by a version 4 UUID in its usual text form.
    EXPECT_TRUE(std::regex_match(
        call.guard.request_id(),
        std::regex("app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto relay = [](io::Notify* n, std::promise<void>* p) -> boost::asio::awaitable<void> {
      SetOnExit exit{p};
      co_await n->wait();
    };
    // Registered under the request id so that dropping the guard can find and abort this task.
    gw->lock()->tasks[call.guard.request_id()] = io::spawn(ctx.get_executor(), relay(&never, &relay_ended));
    auto moved = std::move(call.guard);  // released once, by the holder it moved to
    EXPECT_EQ(gw->lock()->channels.size(), 1u);
    EXPECT_EQ(gw->lock()->in_flight["web-app"], 1u);
    auto id = moved.request_id();
    { auto dropped = std::move(moved); }
    // The guard was destroyed without finish(): one gateway.cancel carrying the request id, the
    // channel and the task removed, and in_flight back to 0. The moved-from guards released
    // nothing, hence exactly one event.
    auto cancels = emitted.of("gateway.cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].second, (json{{"requestId", id}}));
    auto l = gw->lock();
    EXPECT_TRUE(l->channels.empty());
    EXPECT_TRUE(l->tasks.empty());
    EXPECT_EQ(l->in_flight["web-app"], 0u);
  }
  // Waits until the aborted relay's frame is gone on the runner thread, then checks the abort
  // added no second cancel event.
  relay_ended.get_future().wait();
  EXPECT_EQ(emitted.of("gateway.cancel").size(), 1u);
  // Dropping the work guard lets ctx.run() return once idle, so join can end.
  work.reset();
  runner.join();
}

TEST_F(GatewayAccess, StopEndsTokensAndCallsButKeepsGrants) {
  auto call = open_call(gw, "web-app", 2).value();
  // stop drops tokens and open channels but keeps grants and the signed-in account; the old token
  // now reads as never issued.
  stop(gw->lock().state);
  auto r = check("Bearer tok-web-app", kWriter);
  ASSERT_FALSE(r);
  EXPECT_EQ(body(r.error())["error"]["message"], "The access token is not valid.");
  auto l = gw->lock();
  EXPECT_TRUE(l->channels.empty());
  EXPECT_EQ(l->grants["user-1"].size(), 2u);
  EXPECT_EQ(l->account, "user-1");
  // The lock is released before finish(), which updates in_flight in the same state.
  l.hold.unlock();
  call.guard.finish();
}

// A call's count is written without waiting on the disk; what must outlive a power cut
// (a rotated refresh token, a revoked grant) is flushed.
TEST_F(GatewayAccess, OnlyGrantChangesWaitForTheDisk) {
  // Counts flushes per action: an accepted call writes its count with no flush, while a refresh
  // rotation and a revocation each flush once.
  test_support::TempHome home;
  const auto dir = home.data_root() / "apps";
  gw = make(dir);
  // A valid refresh token (hash of "refresh-1", one hour) so that the refresh grant case can
  // succeed.
  gw->lock()->grants["user-1"]["desk-app"].refresh = {{token_hash("refresh-1"), now() + 3'600'000}};
  // Reads grants.json afresh on each call, so each check sees what is on disk at that moment.
  auto saved = [&] { return parse_grants(test_support::read_file(dir / "grants.json")).value()["user-1"]; };
  struct Case {
    const char* what;
    std::function<void()> act;
    std::uint64_t flushes;
  };
  const Case cases[] = {
      {"an accepted call",
       [&] {
         ASSERT_TRUE(check("Bearer tok-desk-app", std::nullopt, std::nullopt));
         run_count_writes();
         EXPECT_EQ(saved()["desk-app"].requests_today, 1u) << "the count is on file all the same";
       },
       0},
      {"a rotated refresh token",
       [&] {
         auto r =
             token(*gw, std::nullopt,
                   R"({"grant_type":"refresh_token","client_id":"desk-app","refresh_token":"refresh-1"})");
         // The refresh grant answers 200 and the used token's hash is gone from the file, so the
         // rotation reached the disk.
         ASSERT_EQ(r.status, 200u) << r.body;
         EXPECT_FALSE(contains_hash(saved()["desk-app"].refresh, token_hash("refresh-1")));
       },
       1},
      {"a revoked grant",
       [&] {
         revoke_app(*gw, "web-app");
         EXPECT_FALSE(saved().contains("web-app"));
       },
       1},
  };
  for (const auto& c : cases) {
    // The difference in files::flushes() across one action is that action's flush count.
    auto before = engine_core::files::flushes();
    c.act();
    EXPECT_EQ(engine_core::files::flushes() - before, c.flushes) << c.what;
  }
}

// A call never waits on grants.json: its count goes to the count writer, and whatever happens
// while that write is still queued, the file ends up holding every count once it has run.
TEST_F(GatewayAccess, CallsLeaveTheirCountsToTheCountWriter) {
  // Each case gets its own folder and gateway. The first call queues one write and returns with no
  // file yet. Two more calls join that queued write, which then writes 3. A revocation or
  // flush_counts writes the file at once with the count 1 included, and the queued write then
  // leaves 1. Afterwards counts_being_written is false and the next call queues a fresh write.
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::optional<unsigned> on_file_meanwhile;  // none: no file yet
    unsigned on_file_after;
  };
  const Case cases[] = {
      {"more calls ride on the queued write",
       [&] {
         for (int i = 0; i < 2; ++i) ASSERT_TRUE(check("Bearer tok-desk-app", std::nullopt));
       },
       std::nullopt, 3},
      {"a revoked grant is written at once, counts included", [&] { revoke_app(*gw, "web-app"); }, 1, 1},
      {"the engine's stop writes the counts itself", [&] { flush_counts(*gw); }, 1, 1},
  };
  for (const auto& c : cases) {
    test_support::TempHome home;
    const auto dir = home.data_root() / "apps";
    gw = make(dir);
    auto on_file = [&]() -> std::optional<unsigned> {
      auto text = test_support::read_file(dir / "grants.json");
      // An empty read is taken as no file yet.
      if (text.empty()) return std::nullopt;
      return parse_grants(text).value()["user-1"]["desk-app"].requests_today;
    };
    ASSERT_TRUE(check("Bearer tok-desk-app", std::nullopt)) << c.what;
    EXPECT_EQ(on_file(), std::nullopt) << c.what << ": the call returned before its count was written";
    c.meanwhile();
    EXPECT_EQ(on_file(), c.on_file_meanwhile) << c.what;
    // However much happens meanwhile, only one write is queued.
    EXPECT_EQ(count_writes.size(), 1u) << c.what << ": one write at a time";
    run_count_writes();
    EXPECT_EQ(on_file(), c.on_file_after) << c.what;
    EXPECT_FALSE(gw->lock()->counts_being_written) << c.what;
    ASSERT_TRUE(check("Bearer tok-desk-app", std::nullopt)) << c.what;
    EXPECT_EQ(count_writes.size(), 1u) << c.what << ": the next call queues the next write";
    run_count_writes();
    // The write queued by the second call adds exactly one to what was on file.
    EXPECT_EQ(on_file(), c.on_file_after + 1) << c.what;
  }
}

// Counts written on the blocking pool never put back an older file over a grant change.
TEST_F(GatewayAccess, ConcurrentCallsAndARevocationLeaveTheLatestOnFile) {
  test_support::TempHome home;
  const auto dir = home.data_root() / "apps";
  // pool true: count writes run on the gateway's blocking pool, racing the callers and the
  // revocation.
  gw = make(dir, true);
  std::atomic<unsigned> accepted{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (check("Bearer tok-desk-app", std::nullopt)) ++accepted;
    });
  // Revoked while the four threads, 50 calls each, are still calling.
  revoke_app(*gw, "web-app");
  for (auto& c : callers) c.join();
  flush_counts(*gw);  // after the count write still under way, if any
  auto saved = parse_grants(test_support::read_file(dir / "grants.json")).value()["user-1"];
  EXPECT_FALSE(saved.contains("web-app"));
  // No count is lost and the revocation is not overwritten. `accepted` counts only calls that
  // passed, so it may be below 200.
  EXPECT_EQ(saved["desk-app"].requests_today, accepted.load());
  EXPECT_GT(accepted.load(), 0u);
}

// A grants.json that parse_grants rejects is renamed to the next free .bad name
// (grants.json.2.bad, since grants.json.bad exists and stays as it was), grants start empty,
// settings.json is still read, and one "gateway: " log line names the kept file.
TEST(GatewayFiles, GrantsThatDoNotReadAreSetAsideAndLogged) {
  test_support::TempHome home;
  auto dir = home.data_root() / "apps";
  test_support::write_file(
      dir / "grants.json",
      R"({"users":{"u":{"a":{"scopes":[],"allowedAt":1,"requestsToday":0,"refresh":[]}}}})");
  test_support::write_file(dir / "grants.json.bad", "older");
  test_support::write_file(dir / "settings.json", R"({"enabled":true})");
  std::vector<std::string> logged;
  Gateway::Options o;
  o.log = [&](std::string_view line) { logged.emplace_back(line); };
  // No emit callback is given; only the log is set.
  Gateway gw(dir, {}, std::move(o));
  load_files(gw, gw.lock().state);
  EXPECT_TRUE(gw.lock()->grants.empty());
  EXPECT_TRUE(gw.lock()->enabled);
  EXPECT_FALSE(std::filesystem::exists(dir / "grants.json"));
  EXPECT_EQ(test_support::read_file(dir / "grants.json.bad"), "older");
  EXPECT_NE(test_support::read_file(dir / "grants.json.2.bad").find("allowedAt"), std::string::npos);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("gateway: "));
  EXPECT_NE(logged[0].find("kept as grants.json.2.bad"), std::string::npos) << logged[0];

  // The next save writes a fresh file through grants.tmp, private to the user.
  {
    auto l = gw.lock();
    l->grants["u"]["a"].scopes = {"chat"};
    // save_grants writes through a temporary file and leaves neither grants.tmp nor
    // grants.json.tmp behind.
    save_grants(gw, l.state);
  }
  EXPECT_EQ(parse_grants(test_support::read_file(dir / "grants.json")).value().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "grants.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "grants.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "grants.json").c_str(), &st), 0);
  // 0600: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GatewayFiles, AFailedSaveChangesNothingAndSaysNothing) {
  test_support::TempHome home;
  // A regular file where a folder should be, so the apps folder can never be made.
  auto blocker = home.data_root() / "not-a-folder";
  test_support::write_file(blocker, "x");
  // Empty options, so no log is set.
  Gateway gw(blocker / "apps", {}, {});
  auto l = gw.lock();
  l->grants["u"]["a"].scopes = {"chat"};
  save_grants(gw, l.state);  // must not throw
  // The save must not throw and must leave the blocking file untouched.
  EXPECT_EQ(test_support::read_file(blocker), "x");
}

// 4096x2048 scales to 1536x768, keeping 2:1 with the long side at 1536. 100x3000 gives 1536 on the
// long side, and the short side is raised to 256. 1000x1000 comes down to 992. " +512 x 64 " keeps
// 512 and raises 64 to 256. "auto", blank or absent give 1024x1024. Upper-case X, 32x32, a minus
// sign, 4097, a missing side or a third side are refused.
TEST(GatewayImageSize, ScalesClampsAndRounds) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::optional<std::string> size;
    Size expected;
  };
  const Case cases[] = {
      {"4096x2048", std::pair(1536u, 768u)},
      {"100x3000", std::pair(256u, 1536u)},
      {"1000x1000", std::pair(992u, 992u)},
      {" +512 x 64 ", std::pair(512u, 256u)},
      {"auto", std::pair(1024u, 1024u)},
      {"  ", std::pair(1024u, 1024u)},
      {std::nullopt, std::pair(1024u, 1024u)},
      {"1024X1024", std::nullopt},
      {"32x32", std::nullopt},
      {"-64x64", std::nullopt},
      {"4097x64", std::nullopt},
      {"64x", std::nullopt},
      {"64x64x64", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_size(c.size), c.expected) << c.size.value_or("(none)");
}

}  // namespace
