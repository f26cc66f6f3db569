// The account handlers in-process on a fake clock: sign-in bodies, the ten-minute life of
// a sign-in link, the callback counted as a job, and when reading the account refreshes.
#include "host/account_routes.hpp"

#include <engine_core/common/time.hpp>
#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeSignIn;

using HandlerFn = asio::awaitable<http::Response> (*)(std::shared_ptr<api::AppState>, http::Request);

// Each test gets a fake sign-in service, a temp home, and a fake clock shared by the lifecycle and
// the account; the destructor resets the process-wide settings made here.
class AccountApi : public ::testing::Test {
 protected:
  AccountApi() {
    // Trusts the fake service's certificate authority so HTTPS calls to it succeed.
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    // Secrets go to memory, so the refresh token never reaches a real store.
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    state_ = make_state(fake_.domain());
  }
  ~AccountApi() override {
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  // Builds state around the given domain. The account file path and the process-wide secret store
  // stay the same, so a second state sees what the first one saved.
  std::shared_ptr<api::AppState> make_state(std::string domain) {
    engine_core::account::AuthConfig auth{std::move(domain), "cid", "https://api.test", fake_.backend(),
                                          "https://portal.test"};
    return std::make_shared<api::AppState>(
        home_.data_root() / "engine" / "clients", lifecycle::Lifecycle::create(std::nullopt, clock_),
        engine_core::now_ms(), 4321, auth,
        engine_core::account::Account::Options{home_.path() / "account.json", clock_});
  }

  // Runs a handler and whatever it started until all of it is done.
  http::Response call(HandlerFn fn, http::Request req) {
    asio::io_context ctx;
    http::Response out;
    // Rethrowing in the completion handler makes a handler exception fail the test instead of
    // being lost.
    asio::co_spawn(ctx, fn(state_, std::move(req)), [&](std::exception_ptr e, http::Response r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    ctx.run();
    return out;
  }
  static http::Request request(std::string query = {}) {
    http::Request r;
    r.method = "GET";
    r.query = std::move(query);
    return r;
  }
  std::string begin() {
    auto res = call(api::sign_in, request());
    EXPECT_EQ(res.status, 200u) << res.body;
    auto url = json::parse(res.body)["url"].get<std::string>();
    // Seven is the length of "&state=". For "...&state=abc&x=1" this gives "abc"; if state were
    // the last parameter, find would return npos and substr would take the rest.
    auto at = url.find("&state=") + 7;
    return url.substr(at, url.find('&', at) - at);
  }

  test_support::TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<api::AppState> state_;
};

TEST_F(AccountApi, SignInBodies) {
  // 415 for a body not declared as JSON, 400 for text that does not parse, and 422 for a stepUp
  // that is not a boolean; no body and an empty object both sign in without step-up.
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    bool step_up;
  } cases[] = {
      {"no body", std::nullopt, "", 200, false},
      {"step-up", "application/json", R"({"stepUp":true})", 200, true},
      {"empty record", "application/json", "{}", 200, false},
      {"not declared JSON", "text/plain", R"({"stepUp":true})", 415, false},
      {"not JSON", "application/json", "{", 400, false},
      {"wrong type", "application/json", R"({"stepUp":"yes"})", 422, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request();
    req.method = "POST";
    if (c.content_type) req.headers.set("content-type", *c.content_type);
    req.body = c.body;
    auto res = call(api::sign_in, req);
    EXPECT_EQ(res.status, c.status);
    if (res.status == 200) {
      // Step-up shows only as the &mfa_action=stepup suffix on the sign-in link.
      EXPECT_EQ(json::parse(res.body)["url"].get<std::string>().ends_with("&mfa_action=stepup"), c.step_up);
    }
  }
}

TEST_F(AccountApi, ADomainThatMakesNoAddressRefusesSignInButSignOutStillClears) {
  // Signs in first so that an account file and a refresh token exist.
  ASSERT_TRUE(call(api::auth_callback, request("code=c&state=" + begin())).body.find("You're in") !=
              std::string::npos);
  state_ = make_state("");  // the same account file and secret, a domain of only "/"
  ASSERT_TRUE(state_->account.signed_in());
  // Both handlers fail with the engine error naming the variable; the checks after the loop show
  // sign-out still cleared the account, its file and the stored refresh token.
  for (auto fn : {api::sign_in, api::sign_out}) {
    auto res = call(fn, request());
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(json::parse(res.body)["error"]["code"], "engine_error");
    EXPECT_NE(res.body.find("ZORVELLE_AUTH0_DOMAIN"), std::string::npos);
  }
  EXPECT_FALSE(state_->account.signed_in());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "account.json"));
  EXPECT_EQ(engine_core::account::read_refresh_token(), std::nullopt);
}

TEST_F(AccountApi, ASignInLinkLastsTenMinutes) {
  struct Case {
    std::chrono::seconds wait;
    bool signed_in;
  } cases[] = {{std::chrono::seconds(600), false}, {std::chrono::seconds(599), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait.count());
    auto state = begin();
    clock_->advance(c.wait);
    // An expired link must not exchange its code, so the token request count rises only on
    // success.
    auto before = fake_.token_bodies("authorization_code").size();
    auto res = call(api::auth_callback, request("code=c&state=" + state));
    EXPECT_EQ(res.body.find("This sign-in link has expired.") == std::string::npos, c.signed_in);
    EXPECT_EQ(fake_.token_bodies("authorization_code").size(), before + (c.signed_in ? 1 : 0));
    EXPECT_EQ(state_->account.signed_in(), c.signed_in);
    // The callback's job has ended once its page is returned, in either outcome.
    EXPECT_EQ(state_->lifecycle->jobs(), 0u);
  }
}

TEST_F(AccountApi, TheCallbackCountsAsAJobUntilItsPageIsReady) {
  auto state = begin();
  auto counted = std::make_shared<test_support::FakeGate>();
  // The gate holds back the fake's token answer, keeping the callback's job open while the test
  // looks for it.
  fake_.on_code([counted](const FakeRequest&) {
    auto r = FakeSignIn::json(200, FakeSignIn::signed_in_answer());
    r.release = counted;  // the answer waits until the job is seen
    return r;
  });
  // The callback runs on its own thread because it blocks until the gate opens.
  std::thread browser([&] { call(api::auth_callback, request("code=c&state=" + state)); });
  bool seen = test_support::eventually([&] { return state_->lifecycle->jobs() == 1; });
  // The gate opens whether or not the job was seen, so join cannot hang.
  counted->open();
  browser.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
  EXPECT_TRUE(state_->account.signed_in());
}

TEST_F(AccountApi, ReadingTheAccountRefreshesOnlyWhenDue) {
  auto state = begin();
  ASSERT_NE(call(api::auth_callback, request("code=c&state=" + state)).body.find("You're in, Ada."),
            std::string::npos);
  // Sign-in made one products request, so the count starts at 1.
  ASSERT_EQ(fake_.requests("/me/products").size(), 1u);  // the sign-in's own refresh
  struct Step {
    std::chrono::milliseconds advance;
    // The advances add up. At exactly five minutes since the last refresh none is made; one
    // millisecond later one is, and call() waits for it, so the count is already 2. The next read,
    // no time later, makes none.
    std::size_t products_requests;
  } steps[] = {
      {std::chrono::milliseconds(0), 1},
      {std::chrono::minutes(5), 1},
      {std::chrono::milliseconds(1), 2},  // over five minutes: one background refresh
      {std::chrono::milliseconds(0), 2},  // which counts as the last one
  };
  for (const auto& s : steps) {
    clock_->advance(s.advance);
    auto res = call(api::get_account, request());
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(fake_.requests("/me/products").size(), s.products_requests);
  }
}

}  // namespace
