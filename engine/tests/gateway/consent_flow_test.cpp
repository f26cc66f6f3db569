// The consent flow through the gateway's own handler: a web app asks to connect, the Hub
// answers, the app polls for tokens and refreshes them. The gateway is signed in, in memory,
// on a fake clock; the web app is the test, with PKCE pairs computed here.
#include "gateway/gateway_server.hpp"

#include "http_client.hpp"
#include "registry_fixture.hpp"

#include <engine_core/gateway/consent.hpp>
#include <http/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace core = engine_core::gateway;
namespace gateway = zorvelle_engine::gateway;
using nlohmann::json;
using namespace std::chrono_literals;

// The only origin the registry allows for the test apps, and the Origin header sent by default.
const std::string kAppOrigin = "https://writer.example";
// Sixty-four characters, inside the 43 to 128 a `code_verifier` may have; requests carry the
// base64url SHA-256 of it as their challenge.
const std::string kVerifier(64, 'k');

// Runs the io_context on two threads and builds a gateway signed in as user-1, on a fake clock,
// with a registry listing web-app. Every HTTP call blocks the test thread until a context thread
// has answered it.
class ConsentFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // `work_` is built with the fixture, before `SetUp`, so `ctx.run()` waits for work instead of
    // returning at once.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx.run(); });
    core::Gateway::Options o;
    o.clock = clock;
    o.timing.lookup_wait = lookup_wait;
    gw = std::make_shared<core::Gateway>(
        std::nullopt, [this](std::string_view k, json d) { on_event(k, std::move(d)); }, std::move(o));
    // The account is set under the gateway lock; `TokenBodiesAndGrantTypes` resets it to reach the
    // not-signed-in answer.
    gw->lock()->account = "user-1";
    install({app("web-app", {"chat", "images"})});
  }
  void TearDown() override {
    // The gateway is stopped first, then the work guard is released and the context stopped, so
    // that both run threads return and can be joined.
    core::stop(gw->lock().state);
    work_.reset();
    ctx.stop();
    for (auto& t : threads_) t.join();
  }

  // A registry entry named "Writer" of type web, allowed only from `kAppOrigin`, with the given
  // scopes and a publisher that the consent event repeats.
  static nlohmann::ordered_json app(std::string id, std::vector<std::string> scopes) {
    auto a = test_support::registry_app(std::move(id), "Writer", "web", {kAppOrigin}, std::move(scopes));
    a["publisher"] = "Quill Ltd";
    return a;
  }
  void install(std::vector<nlohmann::ordered_json> apps) {
    auto payload = test_support::registry_payload("user-1", 4'000'000'000'000, std::move(apps)).dump();
    auto registry = core::parse_registry(payload).value();
    // Installing again replaces the app list; the scope and lookup tests rely on this.
    ASSERT_TRUE(core::install_registry(*gw, core::SignedRegistry{payload, std::nullopt}, std::move(registry)));
  }

  // Records every event under `mu`. On a lookup it takes `on_lookup` out under the lock but runs
  // it after the lock is released, so a callback that itself raises events can re-enter `on_event`
  // without blocking on `mu`.
  void on_event(std::string_view kind, json data) {
    std::function<void()> then;
    {
      std::lock_guard g(mu);
      events.emplace_back(std::string(kind), data);
      if (kind == "gateway.lookup") then = std::move(on_lookup);
    }
    if (then) then();
    if (kind == "gateway.lookup" && refresh_each_lookup) gw->registry_refreshed().wake_all();
  }
  // Returns, in order, the data of every recorded event of one kind, copied under the lock.
  std::vector<json> events_of(std::string_view kind) {
    std::lock_guard g(mu);
    std::vector<json> out;
    for (auto& [k, d] : events)
      if (k == kind) out.push_back(d);
    return out;
  }

  struct Answer {
    unsigned status;
    json body;
  };
  Answer post(std::string_view path, const json& body, std::optional<std::string> origin = kAppOrigin) {
    return post_text(path, body.dump(), std::move(origin));
  }
  Answer post_text(std::string_view path, std::string body, std::optional<std::string> origin = kAppOrigin) {
    test_support::HeaderList h{{"host", "127.0.0.1:48488"}};
    if (origin) h.emplace_back("origin", *origin);
    // The handler holds the shared gateway. `answer_bytes` parses the raw request text and runs on
    // `ctx`, and `.get()` waits for one of the fixture's threads to finish it.
    auto handler = [g = gw](http::Request r) { return gateway::handle(g, std::move(r)); };
    auto res = asio::co_spawn(ctx, http::answer_bytes(test_support::request_text("POST", path, h, body), handler),
                              asio::use_future)
                   .get();
    // Every answer checked here is JSON; `json::parse` throws on any other body.
    return {res->status, json::parse(res->body)};
  }

  // No `code_challenge_method` is sent; `RequestBodiesAndScopes` shows an absent method is
  // accepted, while "plain" or "s256" are refused.
  Answer ask(std::string client = "web-app", std::optional<std::string> origin = kAppOrigin) {
    return post("/auth/request",
                {{"client_id", client}, {"code_challenge", test_support::b64url_sha256(kVerifier)}}, origin);
  }
  Answer poll(const std::string& id, std::optional<std::string> origin = kAppOrigin,
              const std::string& verifier = kVerifier) {
    return post("/auth/token", {{"grant_type", "zorvelle_request"}, {"request_id", id}, {"code_verifier", verifier}},
                origin);
  }
  Answer refresh(const std::string& token) {
    return post("/auth/token", {{"grant_type", "refresh_token"}, {"client_id", "web-app"}, {"refresh_token", token}});
  }
  // A connection the user allowed, collected: the token answer.
  json connect() {
    auto asked = ask();
    EXPECT_EQ(asked.status, 200) << asked.body;
    std::string id = asked.body["request_id"];
    EXPECT_TRUE(core::decide_request(*gw, id, true));
    auto tokens = poll(id);
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    return tokens.body;
  }

  // The token endpoint answers in this flat OAuth shape.
  static json oauth(std::string_view error, std::string_view description) {
    return {{"error", error}, {"error_description", description}};
  }
  // `/auth/request` and the not-signed-in case answer in this nested shape instead.
  static json gateway_error(std::string_view code, std::string_view message, std::string_view type) {
    return {{"error", {{"code", code}, {"message", message}, {"type", type}}}};
  }

  // How long a request for an unknown app waits for a registry refresh; `ConsentRefused` lowers it
  // before `SetUp` reads it.
  std::chrono::milliseconds lookup_wait = 30s;
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  asio::io_context ctx;
  std::shared_ptr<core::Gateway> gw;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  // Run on the next "gateway.lookup" event, while the request is waiting.
  std::function<void()> on_lookup;
  bool refresh_each_lookup = false;  // end every lookup's wait at once, as a refresh that changed nothing

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(ConsentFlow, RequestAllowTokenAndRefreshEachUsedOnce) {
  auto asked = ask();
  ASSERT_EQ(asked.status, 200);
  std::string id = asked.body["request_id"];
  std::string code = asked.body["user_code"];
  // The request id has the layout of a version 4 UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(asked.body, (json{{"request_id", id}, {"user_code", code}, {"expires_in", 300}, {"interval", 2}}));
  // The fake clock stands still until advanced, so `expiresAt` is exactly now plus 300,000 ms,
  // matching `expires_in` 300.
  auto now = static_cast<std::int64_t>(platform::unix_ms(clock->wall_now()));
  EXPECT_EQ(events_of("gateway.consent"),
            (std::vector<json>{json{{"requestId", id},
                                   {"clientId", "web-app"},
                                   {"name", "Writer"},
                                   {"purpose", "Writes with you."},
                                   {"type", "web"},
                                   {"publisher", "Quill Ltd"},
                                   {"access", "public"},
                                   {"scopes", json::array({"chat", "images"})},
                                   {"userCode", code},
                                   {"origin", kAppOrigin},
                                   {"logoHash", "logo-1"},
                                   {"expiresAt", now + 300'000}}}));
  auto view = gw->view();
  ASSERT_EQ(view.pending.size(), 1u);
  EXPECT_EQ(view.pending[0].user_code, code);

  auto changed_before = events_of("gateway.changed").size();
  ASSERT_TRUE(core::decide_request(*gw, id, true));
  auto tokens = poll(id);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.body["scope"], "chat images");
  EXPECT_EQ(tokens.body["expires_in"], 3600);
  EXPECT_EQ(events_of("gateway.changed").size(), changed_before + 2) << "the decision and the exchange";
  // A collected request is finished, and a second poll with the same id is refused.
  EXPECT_EQ(poll(id).body, oauth("invalid_grant", "Unknown or finished request. Start a new one."));

  // The access token opens the API; the grant holds the refresh token's hash only.
  http::Headers h;
  h.set("authorization", "Bearer " + tokens.body["access_token"].get<std::string>());
  EXPECT_TRUE(core::check_bearer(gw, h, kAppOrigin, "chat"));
  // The grant stores the refresh token's hash, compared here with `token_hash` of the token that
  // was returned.
  EXPECT_EQ(gw->lock()->grants["user-1"]["web-app"].refresh.at(0).hash,
            core::token_hash(tokens.body["refresh_token"].get<std::string>()));

  // Refreshing rotates the token: the new one differs, the old one is refused once used, and the
  // new one works.
  auto renewed = refresh(tokens.body["refresh_token"]);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(renewed.body["refresh_token"], tokens.body["refresh_token"]);
  EXPECT_EQ(refresh(tokens.body["refresh_token"]).body,
            oauth("invalid_grant", "The refresh token is not valid. Connect the app again."));
  EXPECT_EQ(refresh(renewed.body["refresh_token"]).status, 200);
}

TEST_F(ConsentFlow, PollingPaceDenialAndExpiry) {
  std::string id = ask().body["request_id"];
  const json pending = oauth("authorization_pending", "Waiting for the user to allow the app in Zorvelle Hub.");
  const json slow = oauth("slow_down", "Poll every 2 seconds.");
  // Polls at 0, 500, 1000 and 2500 ms on the fake clock answer pending, slow_down, slow_down and
  // pending.
  EXPECT_EQ(poll(id).body, pending);
  clock->advance(500ms);
  EXPECT_EQ(poll(id).body, slow);
  clock->advance(500ms);  // a second after the first poll, but the slow one moved the mark
  EXPECT_EQ(poll(id).body, slow);
  clock->advance(1500ms);
  EXPECT_EQ(poll(id).body, pending);

  ASSERT_TRUE(core::decide_request(*gw, id, true));
  ASSERT_TRUE(core::decide_request(*gw, id, false));  // the last decision wins
  // Once the denial is collected, the request is finished.
  EXPECT_EQ(poll(id).body, oauth("access_denied", "The user denied access in Zorvelle."));
  EXPECT_EQ(poll(id).body, oauth("invalid_grant", "Unknown or finished request. Start a new one."));

  std::string late = ask().body["request_id"];
  ASSERT_TRUE(core::decide_request(*gw, late, true));
  // 300,001 ms is just past the 300-second lifetime, so even an allowed request has expired;
  // `decide_request` then returns false.
  clock->advance(300'001ms);
  EXPECT_EQ(poll(late).body, oauth("expired_token", "The request expired before it was allowed. Start a new one."));
  EXPECT_EQ(poll(late).status, 400);
  EXPECT_FALSE(core::decide_request(*gw, late, true));
}

TEST_F(ConsentFlow, OnlyTheRightVerifierFromTheSameOriginCollects) {
  std::string id = ask().body["request_id"];
  ASSERT_TRUE(core::decide_request(*gw, id, true));
  const json mismatch = oauth("invalid_grant", "code_verifier does not match the code_challenge.");
  const json other_origin = oauth("invalid_grant", "The token must be requested from the same origin as the request.");
  // A wrong verifier, a 42-character verifier below the 43 minimum, another origin or no origin at
  // all is refused without using up the request.
  EXPECT_EQ(poll(id, kAppOrigin, std::string(64, 'x')).body, mismatch);
  EXPECT_EQ(poll(id, kAppOrigin, kVerifier.substr(0, 42)).body, mismatch);
  EXPECT_EQ(poll(id, "https://evil.example").body, other_origin);
  EXPECT_EQ(poll(id, std::nullopt).body, other_origin);
  EXPECT_EQ(poll(id).status, 200) << "the request waited for the right caller";
}

// After six connections, only the five newest refresh tokens are kept, so the first is refused.
// Reinstalling web-app with only "chat" makes the next refresh answer and store the smaller scope.
TEST_F(ConsentFlow, SixConnectionsKeepFiveRefreshTokensAndADroppedScopeShrinksTheGrant) {
  std::vector<std::string> refresh_tokens;
  for (int i = 0; i < 6; ++i) refresh_tokens.push_back(connect()["refresh_token"]);
  EXPECT_EQ(refresh(refresh_tokens[0]).status, 400);

  install({app("web-app", {"chat"})});
  auto renewed = refresh(refresh_tokens[1]);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.body["scope"], "chat");
  auto locked = gw->lock();
  EXPECT_EQ(locked->grants["user-1"]["web-app"].scopes, std::vector<std::string>{"chat"});
  EXPECT_EQ(locked->grants["user-1"]["web-app"].refresh.size(), 5u);
}

// Each app may have three open requests, and at most ten may be open in all. Trace: app-0 has 3;
// app-1's denied request is pruned, so it gets 3 more; app-2 has 3 and app-3 has 1, making 10.
// After 300,000 ms every request has aged out and app-4 gets in.
TEST_F(ConsentFlow, OpenRequestsAreLimitedAfterPruning) {
  std::vector<nlohmann::ordered_json> apps;
  for (int i = 0; i < 5; ++i) apps.push_back(app(fmt::format("app-{}", i), {"chat"}));
  install(apps);
  const json too_many = gateway_error(
      "rate_limited", "Too many open connection requests. Answer the one in Zorvelle Hub first.", "rate_limit_error");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("app-0").status, 200);
  EXPECT_EQ(ask("app-0").body, too_many);

  // Denied requests and requests 300,000 ms old are pruned before counting.
  std::string denied = ask("app-1").body["request_id"];
  ASSERT_TRUE(core::decide_request(*gw, denied, false));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("app-1").status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("app-2").status, 200);
  EXPECT_EQ(ask("app-3").status, 200);
  EXPECT_EQ(ask("app-4").body, too_many) << "ten are open";
  clock->advance(300'000ms);
  EXPECT_EQ(ask("app-4").status, 200);
}

TEST_F(ConsentFlow, AnUnknownAppWaitsForARefresh) {
  // The refresh finishes as the lookup goes out, before the request waits: the armed wait
  // still sees it.
  on_lookup = [this] { install({app("web-app", {"chat", "images"}), app("late-app", {"chat"})}); };
  auto asked = ask("late-app");
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(events_of("gateway.lookup"), (std::vector<json>{json{{"clientId", "late-app"}}}));
  EXPECT_TRUE(events_of("gateway.refused").empty());
}

class ConsentRefused : public ConsentFlow {
 protected:
  // The constructor runs before `SetUp`, so the gateway is built with a 10 ms wait.
  ConsentRefused() { lookup_wait = 10ms; }
};

TEST_F(ConsentRefused, AnAppStillUnknownAfterTheWaitIsRefused) {
  auto asked = ask("nobody");
  EXPECT_EQ(asked.status, 403);
  EXPECT_EQ(asked.body, gateway_error("app_not_registered",
                                      "This app is not registered or not approved for your Zorvelle account.",
                                      "permission_error"));
  EXPECT_EQ(events_of("gateway.refused"),
            (std::vector<json>{json{{"clientId", "nobody"}, {"reason", "app_not_registered"}}}));
  // A refused request leaves nothing pending in the gateway.
  EXPECT_TRUE(gw->lock()->requests.empty());
}

TEST_F(ConsentRefused, UnknownAppsMakeTheRegistryRefreshAtMostOnceAMinuteWhateverTheIds) {
  // A lookup is a call to the backend with the user's token; a page varying the id makes one.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask("fresh-" + std::to_string(i)).status, 403) << i;
  EXPECT_EQ(events_of("gateway.lookup"), (std::vector<json>{json{{"clientId", "fresh-0"}}}));
  EXPECT_EQ(events_of("gateway.refused").size(), 20u);

  // Within the minute an app the registry now lists is served as it stands, without a lookup.
  install({app("web-app", {"chat", "images"}), app("late-app", {"chat"})});
  EXPECT_EQ(ask("late-app").status, 200);
  // Trace: 59,999 ms after the lookup fresh-20 makes none. At 60,000 ms later-app looks up, and
  // the install in that lookup lets it through. fresh-21 right after makes none.
  clock->advance(59'999ms);
  EXPECT_EQ(ask("fresh-20").status, 403);
  EXPECT_EQ(events_of("gateway.lookup").size(), 1u);

  // A minute after the last lookup the next unknown id looks up again, and its refresh counts.
  clock->advance(1ms);
  on_lookup = [this] {
    install({app("web-app", {"chat", "images"}), app("late-app", {"chat"}), app("later-app", {"chat"})});
  };
  EXPECT_EQ(ask("later-app").status, 200);
  EXPECT_EQ(events_of("gateway.lookup").size(), 2u);
  EXPECT_EQ(ask("fresh-21").status, 403);
  EXPECT_EQ(events_of("gateway.lookup").size(), 2u);
}

// Body or JSON type errors answer `send_json`; a missing or bad challenge, or a method other than
// "S256", answers `bad_challenge`. A 65-character client_id is invalid. Empty scopes or scopes
// outside the registry answer 403, and a 128-character challenge with a subset of the scopes
// passes.
TEST_F(ConsentFlow, RequestBodiesAndScopes) {
  const std::string challenge = test_support::b64url_sha256(kVerifier);
  const std::string send_json = "Send client_id, code_challenge and code_challenge_method \"S256\" as JSON.";
  const std::string bad_challenge =
      "code_challenge must be the base64url SHA-256 of a 43-128 character code_verifier (method S256).";
  const std::string scopes_of = "Writer is registered for: chat, images.";
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"not json", 400, "invalid_request", send_json},
      {R"({"client_id":"web-app"})", 400, "invalid_request", send_json},
      {R"({"client_id":"web-app","code_challenge":")" + challenge + R"("} x)", 400, "invalid_request", send_json},
      {R"({"client_id":1,"code_challenge":")" + challenge + R"("})", 400, "invalid_request", send_json},
      {R"({"client_id":"web-app","code_challenge":")" + challenge + R"(","code_challenge_method":"plain"})", 400,
       "invalid_request", bad_challenge},
      {R"({"client_id":"web-app","code_challenge":")" + challenge + R"(","code_challenge_method":"s256"})", 400,
       "invalid_request", bad_challenge},
      {R"({"client_id":"web-app","code_challenge":")" + std::string(42, 'c') + R"("})", 400, "invalid_request",
       bad_challenge},
      {R"({"client_id":"web-app","code_challenge":")" + std::string(129, 'c') + R"("})", 400, "invalid_request",
       bad_challenge},
      {R"({"client_id":")" + std::string(65, 'a') + R"(","code_challenge":")" + challenge + R"("})", 400,
       "invalid_request", "client_id is not valid."},
      {R"({"client_id":"web-app","scopes":[],"code_challenge":")" + challenge + R"("})", 403, "scope_not_allowed",
       scopes_of},
      {R"({"client_id":"web-app","scopes":["chat","video"],"code_challenge":")" + challenge + R"("})", 403,
       "scope_not_allowed", scopes_of},
      {R"({"client_id":"web-app","scopes":["images"],"code_challenge":")" + std::string(128, 'c') +
           R"(","code_challenge_method":"S256"})",
       200, "", ""},
  };
  for (const auto& c : cases) {
    auto r = post_text("/auth/request", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // A 403 carries the permission type and every other failure the invalid-request type.
    if (c.status != 200) {
      EXPECT_EQ(r.body, gateway_error(c.code, c.message, c.status == 403 ? "permission_error" : "invalid_request_error"))
          << c.body;
    }
  }
  EXPECT_EQ(ask("web-app", "https://evil.example").body,
            gateway_error("origin_not_allowed",
                          "https://evil.example is not an allowed origin for Writer. Add it on the app page in your "
                          "Zorvelle account.",
                          "permission_error"));
}

TEST_F(ConsentFlow, TokenBodiesAndGrantTypes) {
  struct Case {
    std::string body;
    json answer;
  };
  // An empty body and a non-string `grant_type` get the same JSON answer. A refresh for an app
  // outside the registry answers `app_not_approved`; for a listed app without a grant it answers
  // `invalid_grant`.
  const Case cases[] = {
      {"{}", oauth("invalid_request", "Send the token request as JSON.")},
      {R"({"grant_type":1})", oauth("invalid_request", "Send the token request as JSON.")},
      {R"({"grant_type":"x"})", oauth("unsupported_grant_type", "Use grant_type \"zorvelle_request\" or \"refresh_token\".")},
      {R"({"grant_type":"zorvelle_request","request_id":"r"})",
       oauth("invalid_request", "request_id and code_verifier are required.")},
      {R"({"grant_type":"refresh_token","refresh_token":"t"})",
       oauth("invalid_request", "client_id and refresh_token are required.")},
      {R"({"grant_type":"refresh_token","client_id":"other","refresh_token":"t"})",
       oauth("app_not_approved", "This app is not approved for your Zorvelle account right now.")},
      {R"({"grant_type":"refresh_token","client_id":"web-app","refresh_token":"t"})",
       oauth("invalid_grant", "This app is not allowed in Zorvelle. Connect it again.")},
  };
  for (const auto& c : cases) EXPECT_EQ(post_text("/auth/token", c.body).body, c.answer) << c.body;

  // The registry is checked before the grant type.
  gw->lock()->account.reset();
  EXPECT_EQ(post_text("/auth/token", R"({"grant_type":"x"})").body,
            gateway_error("not_signed_in", "Sign in to Zorvelle Hub to let apps connect.", "api_error"));
}

TEST_F(ConsentFlow, RevokingDropsGrantTokensAndRequests) {
  auto tokens = connect();
  std::string waiting = ask().body["request_id"];
  // Revoking removes the app's grant, its tokens and its pending requests. Afterwards the old
  // refresh token gets the no-grant answer, the waiting request is unknown, and revoking an app
  // that was never granted returns an empty grant list.
  auto view = core::revoke_app(*gw, "web-app");
  EXPECT_TRUE(view.grants.empty());
  EXPECT_TRUE(view.pending.empty());
  EXPECT_TRUE(gw->lock()->tokens.empty());
  EXPECT_EQ(refresh(tokens["refresh_token"]).body,
            oauth("invalid_grant", "This app is not allowed in Zorvelle. Connect it again."));
  EXPECT_EQ(poll(waiting).body, oauth("invalid_grant", "Unknown or finished request. Start a new one."));
  EXPECT_EQ(core::revoke_app(*gw, "never-granted").grants.size(), 0u);
}

}  // namespace
