// The registry refresh against a fake backend over TLS with a signed-in account: the query
// it sends, how each failure reads, which account's registry it installs, redirects that
// would carry the token elsewhere, and the Hub routes that wrap it.
#include "gateway/gateway_api.hpp"
#include "gateway/gateway_link.hpp"
#include <in_process_engine.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/common/time.hpp>
#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <fake_sign_in.hpp>
#include <registry_fixture.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace core = engine_core::gateway;
using namespace zorvelle_engine;
using namespace test_support;
using nlohmann::json;

// One signer for every test: the fixture installs its key as the registry key override, and
// signed_body signs with it, so bodies built here pass the signature check.
const CatalogSigner signer(41);
// The account every test signs in as; a registry addressed to any other user is refused, as the
// someone-else case shows.
const std::string kUser = "auth0|ada";

// Each test gets its own temp home, fake backend and AppState. The CA file, secret store and
// registry key are process-wide settings, so the destructor resets each one before the next test
// sets them again.
class GatewayLink : public ::testing::Test {
 protected:
  GatewayLink() {
    // Trusts the fake backend's certificate so the TLS connection to it succeeds.
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    // Registry signatures are checked against the test signer's key instead of the built-in one.
    core::set_registry_key_override(signer.key_base64());
    engine_core::account::AuthConfig auth{fake_.domain(), "cid", "https://api.test", fake_.backend(),
                                          "https://portal.test"};
    state_ = std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                             lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 4321,
                                             auth, engine_core::account::Account::Options{home_.path() / "account.json", nullptr});
    // Subscribed before any refresh so that kinds_seen can observe every event published
    // afterward.
    events_ = state_->events.subscribe();
    // Default backend answer: a registry for kUser with one web app "a", so a plain refresh
    // installs a one-app registry.
    answer_registry(kUser, {registry_app("a", "A", "web", {"https://a.example"}, {"chat"})});
  }
  ~GatewayLink() override {
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
    core::set_registry_key_override(std::nullopt);
  }

  template <class T>
  T run(asio::awaitable<T> coro) {
    return run_to_end(std::move(coro));
  }

  // The fake sign-in supplies the bearer token; naming kUser as the gateway's account gives the
  // registry's owner something to be checked against.
  void sign_in() {
    ASSERT_TRUE(test_support::sign_in_in_process(state_));
    state_->gateway->lock()->account = kUser;
  }

  static std::string signed_body(const std::string& user, std::vector<nlohmann::ordered_json> apps) {
    return signed_registry(signer, registry_payload(user, 4'000'000'000'000, std::move(apps)).dump());
  }
  void answer_registry(const std::string& user, std::vector<nlohmann::ordered_json> apps) {
    answer(FakeResponse::text(200, signed_body(user, std::move(apps))));
  }
  void answer(FakeResponse r) {
    // Replaces the handler for GET /apps/registry; every later request gets this same response
    // until answer is called again.
    fake_.route("GET", "/apps/registry", [r](const FakeRequest&) { return r; });
  }

  // extra holds app ids to ask for on top of the granted ones.
  std::expected<void, std::string> refresh(std::vector<std::string> extra = {}) {
    return run(gateway_link::refresh_registry(state_, std::move(extra)));
  }

  // Drains every queued event and returns the kinds in order, stopping at the first item that is
  // not an event; calling it and ignoring the result discards what setup published.
  std::vector<std::string> kinds_seen() {
    std::vector<std::string> out;
    while (auto item = events_.try_recv()) {
      auto* e = engine_core::events::event_of(*item);
      if (!e) break;
      out.push_back(e->kind);
    }
    return out;
  }

  TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
};

TEST_F(GatewayLink, AsksForTheGrantedPublicAppsAndTheExtraIds) {
  sign_in();
  std::vector<std::string> sixty;
  // Sixty extra ids, id00 to id59; first_fifty is what the query should carry, comma-joined.
  for (int i = 0; i < 60; ++i) sixty.push_back(fmt::format("id{:02}", i));
  std::string first_fifty;
  for (int i = 0; i < 50; ++i) first_fifty += fmt::format("{}id{:02}", i ? "," : "", i);
  struct Case {
    std::vector<std::string> granted;
    std::vector<std::string> extra;
    std::string target;
  };
  // The query holds the union of granted and extra ids, sorted, deduplicated, percent-encoded and
  // capped at fifty, and there is no query when the union is empty. Granted ids of apps the
  // registry marks private are left out, as with p; "a b" sorts before "x&admin=1".
  const Case cases[] = {
      {{}, {}, "/apps/registry"},
      {{"c", "a"}, {"b"}, "/apps/registry?public=a,b,c"},
      {{"a"}, {"a"}, "/apps/registry?public=a"},
      {{}, sixty, "/apps/registry?public=" + first_fifty},
      {{"x&admin=1", "p"}, {"a b"}, "/apps/registry?public=a%20b,x%26admin%3D1"},  // p is private
  };
  // Each case starts from its own grants and a registry whose only app, p, is private.
  for (const auto& c : cases) {
    {
      auto l = state_->gateway->lock();
      l->grants.clear();
      for (const auto& id : c.granted) l->grants[kUser][id] = core::Grant{};
      auto payload = registry_payload(kUser, 4'000'000'000'000,
                                      {registry_app("p", "P", "web", {}, {"chat"})});
      payload["apps"][0]["access"] = "private";
      l->registry = core::parse_registry(payload.dump()).value();
    }
    // Counting before the refresh checks that exactly one request goes out per case.
    auto before = fake_.requests("/apps/registry").size();
    ASSERT_TRUE(refresh(c.extra)) << c.target;
    auto sent = fake_.requests("/apps/registry");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, c.target);
    EXPECT_EQ(sent.back().headers.get("authorization"), "Bearer at-signed-in");
  }
}

TEST_F(GatewayLink, FailuresReadAsSentencesAndKeepTheInstalledRegistry) {
  sign_in();
  // A good refresh first installs the one-app registry that every failing case must leave in
  // place.
  ASSERT_TRUE(refresh());
  auto unsigned_body = json{{"payload", registry_payload(kUser, 4'000'000'000'000, {}).dump()}}.dump();
  struct Case {
    FakeResponse response;
    std::string message;
    bool prefix_only;
  };
  // prefix_only cases end with a cause after the fixed sentence. A 204 with an empty body and a
  // null signature fail to parse, unsigned_body has a payload but no signature, the closed
  // connection fails in transport, and a registry signed for someone-else is refused by account.
  const Case cases[] = {
      {FakeResponse::text(401, "no"), "Sign in again to refresh your apps.", false},
      {FakeResponse::text(500, "boom"), "Could not load your apps (HTTP 500).", false},
      {FakeResponse::text(204, ""), "Could not read your apps: ", true},
      {FakeResponse::text(200, R"({"sig":null})"), "Could not read your apps: ", true},
      {FakeResponse::text(200, unsigned_body), "The app registry is not signed.", false},
      {FakeResponse::close_without_answer(), "Could not load your apps: ", true},
      {FakeResponse::text(200, signed_body("someone-else", {})), "The app registry belongs to another account.",
       false},
  };
  for (const auto& c : cases) {
    answer(c.response);
    // Cleared so each case shows only what this refresh stored.
    state_->gateway->lock()->registry_error.reset();
    auto failed = refresh();
    ASSERT_FALSE(failed) << c.message;
    if (c.prefix_only) {
      EXPECT_TRUE(failed.error().starts_with(c.message)) << failed.error();
      EXPECT_GT(failed.error().size(), c.message.size()) << "the cause follows";
    } else {
      EXPECT_EQ(failed.error(), c.message);
    }
    auto l = state_->gateway->lock();
    ASSERT_TRUE(l->registry);
    EXPECT_EQ(l->registry->apps.size(), 1u) << "the installed registry stays";
    // Only a refused signature is stored by the refresh itself.
    EXPECT_EQ(l->registry_error.has_value(), c.message == "The app registry is not signed.") << c.message;
  }
}

TEST_F(GatewayLink, InstallsWritesTheFileAndAnnounces) {
  sign_in();
  // Discards events from setup and sign-in so only the install's events are counted.
  kinds_seen();
  ASSERT_TRUE(refresh());
  // The installed registry is written to apps/registry.json under the data root; the read is
  // capped at 1 MiB.
  auto text = engine_core::files::read_regular(home_.data_root() / "apps" / "registry.json", 1 << 20);
  ASSERT_TRUE(text);
  auto file = core::parse_signed_registry(*text).value();
  // Serialising the parsed file again gives the same text, so the file holds the signed registry
  // in the same text form that signed_registry_text produces.
  EXPECT_EQ(core::signed_registry_text(file), *text);
  EXPECT_EQ(file.payload, core::parse_signed_registry(signed_body(kUser, {registry_app("a", "A", "web",
                                                                                          {"https://a.example"},
                                                                                          {"chat"})}))
                              .value()
                              .payload);
  // One install announces exactly one gateway.changed.
  EXPECT_EQ(kinds_seen(), std::vector<std::string>{"gateway.changed"});
}

TEST_F(GatewayLink, RedirectsAreFollowedOnlyWithinTheBackend) {
  sign_in();
  FakeHttpServer elsewhere;
  elsewhere.route("GET", "/apps/registry",
                  [](const FakeRequest&) { return FakeResponse::text(200, "{}"); });
  // A redirect to another origin is not followed: the 302 itself becomes the failure, and the
  // other server never sees the token.
  answer(FakeResponse::redirect(302, elsewhere.url("/apps/registry")));
  auto refused = refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not load your apps (HTTP 302).");
  EXPECT_EQ(elsewhere.request_count(), 0u) << "the token never leaves the backend";

  fake_.route("GET", "/apps/registry-v2", [](const FakeRequest&) {
    return FakeResponse::text(200, signed_body(kUser, {}));
  });
  // A relative redirect stays on the backend and is followed with the bearer header still
  // attached.
  answer(FakeResponse::redirect(307, "/apps/registry-v2"));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(fake_.requests("/apps/registry-v2").back().headers.get("authorization"), "Bearer at-signed-in");
}

// Signed out, refresh_and_notify sends nothing, records the sign-in sentence as registry_error and
// still publishes gateway.changed.
TEST_F(GatewayLink, SignedOutMakesNoRequestAndIsRecorded) {
  kinds_seen();
  run(gateway_link::refresh_and_notify(state_, {"x"}));
  EXPECT_TRUE(fake_.requests("/apps/registry").empty());
  EXPECT_EQ(state_->gateway->lock()->registry_error, "Sign in to Zorvelle Hub to load your apps.");
  EXPECT_EQ(kinds_seen(), std::vector<std::string>{"gateway.changed"});
}

// Turning the gateway off replies 200 with the new state, publishes no event and writes
// settings.json as indented JSON.
TEST_F(GatewayLink, SwitchingOffAnswersAtOnceWithoutAnEvent) {
  kinds_seen();
  http::Request req;
  req.method = "POST";
  req.headers.set("content-type", "application/json");
  req.body = R"({"enabled":false})";
  auto res = run(gateway::set_enabled(state_, req));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(json::parse(res.body)["enabled"], false);
  EXPECT_TRUE(kinds_seen().empty());
  EXPECT_EQ(engine_core::files::read_regular(home_.data_root() / "apps" / "settings.json", 1024),
            "{\n  \"enabled\": false\n}");
}

}  // namespace
