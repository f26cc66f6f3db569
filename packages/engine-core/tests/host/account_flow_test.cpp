// The account against a fake sign-in service and backend over TLS: the sign-in's
// authorize URL and pending states, the access token's renewals, refresh and sign-out.
#include <engine_core/host/account.hpp>
#include <engine_core/host/paths.hpp>
#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace engine_core::account;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::FakeSignIn;
using Kind = AccessToken::Kind;
using nlohmann::json;

// Drives one coroutine to completion on a fresh io_context and returns its value. An exception
// from the coroutine is rethrown out of ctx.run() into the test. The coroutine must finish, or
// *out is dereferenced empty.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return std::move(*out);
}

// Query parameters in the order given.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  // Parameters stay percent-encoded, because nothing is decoded. With no '?', npos + 1 wraps to 0
  // and the whole string is parsed. A part without '=' yields the whole part as both key and
  // value.
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.substr(url.find('?') + 1);
  std::size_t start = 0;
  // The `<=` makes a trailing '&' still produce one empty pair.
  while (start <= q.size()) {
    auto amp = q.find('&', start);
    auto pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Each test gets its own scratch home, a fake sign-in service with its own CA, an in-memory secret
// store and a fake clock. The Account is built last, over all of them.
class AccountFlow : public ::testing::Test {
 protected:
  AccountFlow() {
    // The fake's certificate is trusted through an extra CA file. The destructor resets this and
    // the secret store, so later tests don't inherit them.
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(secrets_);
    clock_ = std::make_shared<platform::FakeClock>();
    // account_ is optional so a test can reset it and emplace another over different config or
    // file contents.
    account_.emplace(config(), Account::Options{file_, clock_});
  }
  ~AccountFlow() override {
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  AuthConfig config() const {
    return AuthConfig{fake_.domain(), "cid", "https://api.test", fake_.backend(), "https://portal.test"};
  }

  // Returns an empty string when the URL has no state parameter.
  std::string state_of(const std::string& url) {
    for (auto& [k, v] : query_of(url))
      if (k == "state") return v;
    return {};
  }

  // A whole sign-in, the code grant answered with `answer`.
  void sign_in(json answer = FakeSignIn::signed_in_answer()) {
    // The whole flow is: begin, take the verifier pending under the URL's state, then exchange the
    // code. An ASSERT failing here returns only from this helper, not from the test.
    fake_.on_code([answer](const FakeRequest&) { return FakeSignIn::json(200, answer); });
    auto url = account_->begin_sign_in_with("http://127.0.0.1:1/engine/v1/auth/callback", false);
    auto verifier = account_->take_pending(state_of(url.value()));
    auto done = run(
        account_->exchange_code("code-1", verifier.value(), "http://127.0.0.1:1/engine/v1/auth/callback"));
    ASSERT_TRUE(done) << done.error();
  }
  // The delay holds the renewal's answer back, so callers that arrive meanwhile overlap with it.
  void renew_with(unsigned status, json body, std::chrono::milliseconds delay = {}) {
    fake_.on_refresh([=](const FakeRequest&) {
      auto r = FakeSignIn::json(status, body);
      r.delay = delay;
      return r;
    });
  }
  // The number of refresh-token grant bodies the fake has received so far.
  std::size_t renewals() const { return fake_.token_bodies("refresh_token").size(); }
  std::optional<std::string> secret() const { return read_refresh_token(); }

  test_support::TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::FakeClock> clock_;
  std::filesystem::path file_ = home_.path() / "engine" / "account.json";
  std::optional<Account> account_;
};

// A file with a profile but no other fields is not taken as a session. It starts signed out and
// the file is not rewritten.
TEST_F(AccountFlow, AnUnreadableFileStartsSignedOutAndIsLeftAsItIs) {
  account_.reset();
  test_support::write_file(file_, R"({"profile":{"name":"Ada"}})");
  account_.emplace(config(), Account::Options{file_, clock_});
  EXPECT_FALSE(account_->signed_in());
  EXPECT_EQ(account_->snapshot()["session"], "signed_out");
  EXPECT_EQ(test_support::read_file(file_), R"({"profile":{"name":"Ada"}})");
}

// Along with parameter order, each start yields a fresh state of 64 lower-case hex characters and
// a 128-character verifier, consumed by take_pending. The challenge is the S256 hash of that
// verifier, base64url without padding, so 32 bytes give 43 characters.
TEST_F(AccountFlow, AuthorizeUrlCarriesItsParametersInOrder) {
  for (bool step_up : {false, true}) {
    SCOPED_TRACE(step_up);
    auto url = account_->begin_sign_in_with("http://127.0.0.1:4321/engine/v1/auth/callback", step_up).value();
    EXPECT_TRUE(url.starts_with("https://" + fake_.domain() + "/authorize?"));
    auto q = query_of(url);
    std::vector<std::string> names;
    for (auto& [k, v] : q) names.push_back(k);
    std::vector<std::string> want = {"response_type", "client_id", "redirect_uri",   "scope",
                                     "audience",      "state",     "code_challenge", "code_challenge_method"};
    if (step_up) want.push_back("mfa_action");
    ASSERT_EQ(names, want);
    EXPECT_EQ(q[0].second, "code");
    EXPECT_EQ(q[2].second, "http%3A%2F%2F127.0.0.1%3A4321%2Fengine%2Fv1%2Fauth%2Fcallback");
    EXPECT_EQ(q[3].second, "openid+profile+email+offline_access");
    EXPECT_EQ(q[4].second, "https%3A%2F%2Fapi.test");
    EXPECT_EQ(q[7].second, "S256");
    if (step_up) EXPECT_EQ(q[8].second, "stepup");
    const auto& state = q[5].second;
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto verifier = account_->take_pending(state).value();
    EXPECT_EQ(verifier.size(), 128u);
    EXPECT_EQ(q[6].second, FakeSignIn::s256(verifier));
    EXPECT_EQ(q[6].second.size(), 43u);
  }
}

// A pending sign-in lives for less than 600 seconds: it is still pending at 599 and gone at 600.
// Expired entries are removed when the next sign-in begins. A start dated after the current clock
// is kept rather than treated as expired.
TEST_F(AccountFlow, PendingSignInsEndAfterTenMinutesAndArePrunedAtTheNextStart) {
  auto redirect = "http://127.0.0.1:1/engine/v1/auth/callback";
  auto first = state_of(account_->begin_sign_in_with(redirect, false).value());
  clock_->advance(std::chrono::seconds(599));
  EXPECT_TRUE(account_->is_pending(first));
  EXPECT_TRUE(account_->snapshot()["signingIn"]);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(account_->is_pending(first));
  EXPECT_FALSE(account_->snapshot()["signingIn"]);
  auto second = state_of(account_->begin_sign_in_with(redirect, false).value());
  EXPECT_TRUE(account_->snapshot()["signingIn"]);
  clock_->advance(-std::chrono::seconds(700));  // a start in the future still counts
  EXPECT_TRUE(account_->is_pending(second));
  EXPECT_EQ(account_->take_pending(first).error(), kLinkExpired);  // pruned
  EXPECT_TRUE(account_->take_pending(second).has_value());
  EXPECT_EQ(account_->take_pending(second).error(), kLinkExpired);  // used
}

// The cached token is treated as due for renewal 30 seconds before expires_in runs out: 3600 gives
// 3570, and 20 gives 0, so the very first call renews. The string "3600" is read like the number.
// Each case signs in afresh.
TEST_F(AccountFlow, TokenLifetimeDecidesWhenTheNextCallRenews) {
  struct Case {
    json expires_in;
    std::int64_t cached_secs;  // renewal due once this has passed
  } cases[] = {{3600, 3570}, {20, 0}, {"3600", 3570}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    auto answer = FakeSignIn::signed_in_answer();
    answer["expires_in"] = c.expires_in;
    sign_in(answer);
    auto before = renewals();
    if (c.cached_secs > 0) {
      clock_->advance(std::chrono::seconds(c.cached_secs) - std::chrono::milliseconds(1));
      EXPECT_EQ(run(account_->access_token()).text, "at-signed-in");
      EXPECT_EQ(renewals(), before);
      clock_->advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(run(account_->access_token()).text, "at-renewed");
    EXPECT_EQ(renewals(), before + 1);
  }
}

// Ten callers on three threads meet an expired token while the renewal is held for 100 ms. All of
// them get its token from a single refresh request made with the original rt-1, and the rotated
// refresh token is stored.
TEST_F(AccountFlow, ConcurrentCallsOnAnExpiredTokenShareOneRenewal) {
  sign_in();
  clock_->advance(std::chrono::hours(2));
  renew_with(200, {{"access_token", "at-new"}, {"expires_in", 3600}, {"refresh_token", "rt-rotated"}},
             std::chrono::milliseconds(100));
  asio::io_context ctx;
  std::vector<AccessToken> got;
  std::mutex mu;
  for (int i = 0; i < 10; ++i)
    asio::co_spawn(ctx, account_->access_token(), [&](std::exception_ptr e, AccessToken t) {
      std::lock_guard g(mu);
      got.push_back(std::move(t));
    });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ctx.run(); });
  for (auto& w : workers) w.join();
  ASSERT_EQ(got.size(), 10u);
  for (const auto& t : got) EXPECT_EQ(t.text, "at-new");
  EXPECT_EQ(renewals(), 1u);
  EXPECT_EQ(fake_.token_bodies("refresh_token")[0]["refresh_token"], "rt-1");
  EXPECT_EQ(secret(), "rt-rotated");
}

// Only a 400 invalid_grant ends the session: the token is no_session, the session is "expired",
// the secret is deleted and the error is set. Every other failure keeps the session active and the
// secret stored, reporting error_description or a fixed fallback text. signedIn stays true in all
// cases.
TEST_F(AccountFlow, RenewalFailuresTable) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;  // raw answer
    Kind kind;
    std::string text;
    std::string session;  // afterwards
    bool secret_left;
    json error;
  } cases[] = {
      {"refused", 400, R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})",
       Kind::no_session, "", "expired", false, std::string(kSessionEnded)},
      {"described", 500, R"({"error":"server_error","error_description":"Tenant is down."})", Kind::failed,
       "Tenant is down.", "active", true, nullptr},
      {"undescribed", 503, R"({"error":"temporarily_unavailable"})", Kind::failed, "Sign-in refresh failed.",
       "active", true, nullptr},
      {"no token", 200, R"({"expires_in":3600})", Kind::failed, "No access token.", "active", true, nullptr},
      {"not JSON", 200, "<html>", Kind::failed, "The answer from 127.0.0.1 is not JSON.", "active", true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    clock_->advance(std::chrono::hours(2));
    // The route captures c by reference; it is replaced before the next iteration's request.
    fake_.on_refresh([&](const FakeRequest&) { return FakeResponse::text(c.status, c.body); });
    auto t = run(account_->access_token());
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.text, c.text);
    auto s = account_->snapshot();
    EXPECT_EQ(s["session"], c.session);
    EXPECT_EQ(s["signedIn"], true);
    EXPECT_EQ(s["error"], c.error);
    EXPECT_EQ(secret().has_value(), c.secret_left);
  }
}

// A sign-out while a renewal is on its way wins: what the renewal brings (a token, a
// rotated refresh token) is dropped, so the user stays signed out.
TEST_F(AccountFlow, SigningOutDuringARenewalDropsWhatTheRenewalBrings) {
  sign_in();
  clock_->advance(std::chrono::hours(2));
  // The gate holds the renewal's body back until it is opened.
  auto signed_out = std::make_shared<test_support::FakeGate>();
  fake_.on_refresh([signed_out](const FakeRequest&) {
    auto r = FakeSignIn::json(200, {{"access_token", "at-late"}, {"refresh_token", "rt-late"}});
    r.release = signed_out;  // the body waits for the sign-out
    return r;
  });
  std::optional<AccessToken> got;
  std::thread renewal([&] { got = run(account_->access_token()); });
  // Waits until the refresh request has reached the fake, so the sign-out really lands
  // mid-renewal.
  ASSERT_TRUE(test_support::eventually([&] { return renewals() == 1; }));
  auto logout = account_->sign_out("http://127.0.0.1:9/engine/v1/auth/signed-out");
  signed_out->open();
  renewal.join();
  EXPECT_EQ(got->kind, Kind::no_session);
  EXPECT_EQ(secret(), std::nullopt) << "the rotated refresh token is not stored";
  EXPECT_EQ(run(account_->access_token()).kind, Kind::no_session) << "the late token is not cached";
  EXPECT_EQ(renewals(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file_));
  auto s = account_->snapshot();
  EXPECT_EQ(s["session"], "signed_out");
  // The logout URL carries the client id and the percent-encoded return address.
  EXPECT_EQ(
      logout.value(),
      "https://" + fake_.domain() +
          "/v2/logout?client_id=cid&returnTo=http%3A%2F%2F127.0.0.1%3A9%2Fengine%2Fv1%2Fauth%2Fsigned-out");
}

// Refresh fails when signed out and is due right after sign-in. The products request carries the
// platform and the bearer token. A malformed list, an error status or a non-JSON answer each keep
// the previous products, which also stay in the file.
TEST_F(AccountFlow, RefreshKeepsProductsUnlessTheBackendListsThem) {
  EXPECT_EQ(run(account_->refresh()).error(), "Signed out.");
  EXPECT_FALSE(account_->refresh_due());
  sign_in();
  EXPECT_TRUE(account_->refresh_due());
  ASSERT_TRUE(run(account_->refresh()));
  EXPECT_EQ(account_->snapshot()["products"], json({"studio"}));
  auto asked = fake_.requests("/me/products");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/me/products?platform=darwin-aarch64");
  EXPECT_EQ(asked[0].headers.get("authorization"), "Bearer at-signed-in");

  for (auto answer : {FakeSignIn::json(200, {{"items", 1}}), FakeSignIn::json(500, {{"products", {"x"}}}),
                      FakeResponse::text(200, "not json")}) {
    fake_.on_products([answer](const FakeRequest&) { return answer; });
    EXPECT_TRUE(run(account_->refresh()));
    EXPECT_EQ(account_->snapshot()["products"], json({"studio"}));
  }
  EXPECT_NE(test_support::read_file(file_).find("\"studio\""), std::string::npos);

  // Due again only after more than five minutes; a clock that went back is not due.
  clock_->advance(std::chrono::minutes(5));
  EXPECT_FALSE(account_->refresh_due());
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(account_->refresh_due());
  // Setting the wall clock back to 1000 s after the epoch makes the last refresh lie in the
  // future, which is not due.
  clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'000)));
  EXPECT_FALSE(account_->refresh_due());
}

// An empty domain, or one with a path, query, fragment, backslash or user part, is refused before
// any pending state is made. Sign-out then returns no URL but still deletes the file and the
// stored secret.
TEST_F(AccountFlow, ASignInWithoutABareDomainIsRefusedAndSignOutStillClears) {
  // Each but the empty one parses as an address whose endpoints would be somewhere else.
  for (std::string domain :
       {"", "login.test/tenant", "login.test?x=", "login.test#x", "evil.test\\x", "user@login.test"}) {
    SCOPED_TRACE(domain);
    account_.reset();
    auto cfg = config();
    cfg.domain = domain;
    account_.emplace(cfg, Account::Options{file_, clock_});
    auto url = account_->begin_sign_in_with("http://127.0.0.1:1/engine/v1/auth/callback", false);
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error(), "ZORVELLE_AUTH0_DOMAIN does not name a sign-in host that makes a valid address.");
    EXPECT_FALSE(account_->snapshot()["signingIn"]);
    test_support::write_file(file_, R"({"profile":{"sub":"s"}})");
    write_refresh_token("rt");
    EXPECT_FALSE(account_->sign_out("http://127.0.0.1:1/x").has_value());
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(secret(), std::nullopt);
  }
}

}  // namespace

namespace {

// A 3xx on the code exchange fails the sign-in, and on products it leaves them null while refresh
// still succeeds. For renewals, a redirect's body is read as an error answer: a string
// error_description is used, and anything else gives the fallback even when it holds an access
// token. The other server is never contacted and rt-1 stays.
TEST_F(AccountFlow, RedirectsAreNeverFollowedAndARenewalReadsOneAsAnErrorAnswer) {
  test_support::FakeHttpServer elsewhere;
  elsewhere.fallback([](const FakeRequest&) {
    return FakeSignIn::json(200, {{"access_token", "at-stolen"},
                                  {"refresh_token", "rt-stolen"},
                                  {"id_token", FakeSignIn::id_token({{"sub", "mallory"}})},
                                  {"products", {"stolen"}}});
  });
  // Points to the same target on the other server with 307.
  auto away = [&](const FakeRequest& r) { return FakeResponse::redirect(307, elsewhere.url(r.target)); };

  fake_.on_code(away);
  auto url = account_->begin_sign_in_with("http://127.0.0.1:1/engine/v1/auth/callback", false);
  auto verifier = account_->take_pending(state_of(url.value()));
  auto exchanged =
      run(account_->exchange_code("code-1", verifier.value(), "http://127.0.0.1:1/engine/v1/auth/callback"));
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error(),
            "Could not reach the sign-in service: 127.0.0.1 answered HTTP 307, a redirect, "
            "which is not followed.");
  EXPECT_FALSE(account_->signed_in());

  sign_in();
  fake_.on_products(away);
  ASSERT_TRUE(run(account_->refresh()));
  EXPECT_EQ(account_->snapshot()["products"], nullptr);
  clock_->advance(std::chrono::hours(2));
  // Each route keeps its own copy of status and body, so the table outlives the lambda's
  // arguments.
  auto away_with = [&](unsigned status, const nlohmann::json& body) {
    return [&, status, body](const FakeRequest& r) {
      return FakeSignIn::json(status, body).header("Location", elsewhere.url(r.target));
    };
  };
  const struct {
    test_support::FakeRoute answer;
    std::string failure;
  } renewals[] = {
      {away, "The answer from 127.0.0.1 is not JSON."},
      {away_with(307, {{"error_description", "Moved to the new tenant."}}), "Moved to the new tenant."},
      {away_with(308, {{"access_token", "at-moved"}}), "Sign-in refresh failed."},
      {away_with(302, {{"error_description", 7}}), "Sign-in refresh failed."},
  };
  for (const auto& r : renewals) {
    fake_.on_refresh(r.answer);
    auto t = run(account_->access_token());
    EXPECT_EQ(t.kind, Kind::failed) << r.failure;
    EXPECT_EQ(t.text, r.failure);
  }
  EXPECT_EQ(secret(), "rt-1") << "the refresh token stays";
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace

namespace {

// A terminal cancellation ends the caller at once, but the renewal keeps going. Once released, the
// renewal stores the rotated refresh token and caches the access token, so the next call makes no
// second request.
TEST_F(AccountFlow, ARenewalOutlivesTheCallerThatStartedItAndStoresTheRotatedToken) {
  sign_in();
  clock_->advance(std::chrono::hours(2));
  auto release = std::make_shared<test_support::FakeGate>();
  fake_.on_refresh([&](const FakeRequest&) {
    auto r = FakeSignIn::json(
        200, {{"access_token", "at-new"}, {"expires_in", 3600}, {"refresh_token", "rt-rotated"}});
    r.release = release;  // the tenant has rotated; its answer is on the way
    return r;
  });
  asio::io_context ctx;
  asio::cancellation_signal hang_up;
  std::atomic<bool> ended{false};
  asio::co_spawn(
      ctx, account_->access_token(),
      asio::bind_cancellation_slot(hang_up.slot(), [&](std::exception_ptr, AccessToken) { ended = true; }));
  std::thread worker([&] { ctx.run(); });
  ASSERT_TRUE(test_support::eventually([&] { return renewals() == 1; }));
  // Posting emits the signal on the thread running ctx rather than concurrently from the test
  // thread.
  asio::post(ctx, [&] { hang_up.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(test_support::eventually([&] { return ended.load(); })) << "the caller stops waiting at once";
  release->open();
  // run() returns only when ctx has no work left, that is, after the detached renewal has ended.
  worker.join();  // returns once the renewal has ended
  EXPECT_EQ(secret(), "rt-rotated");
  auto t = run(account_->access_token());
  EXPECT_EQ(t.text, "at-new") << "the renewal's token was kept";
  EXPECT_EQ(renewals(), 1u);
}

}  // namespace
