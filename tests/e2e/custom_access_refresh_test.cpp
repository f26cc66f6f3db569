// The access refresh in-process on a fake monotonic clock, against the fake backend: when
// it asks, what it stores, and what signing out does.
#include "host/account_routes.hpp"
#include "model_choice/llm_api/custom_access.hpp"

#include <engine_core/common/time.hpp>
#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <fake_sign_in.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::FakeSignIn;

// Each test drives the engine's refresh code inside this process: `run` spins a fresh io_context
// until one coroutine finishes and rethrows anything it threw. The fixture points HTTP at the
// fake's CA and installs an in-memory secret store, undoing both in its destructor. Its access
// route returns `answer_`, which tests swap with `answer()`. One `FakeClock` is shared by the
// lifecycle, the account and the refresh, so `advance` moves every time check together. Tests that
// need a signed-in account call `sign_in()` first; `asked()` counts what reached the backend.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return fut.get();
}

class AccessRefresh : public ::testing::Test {
 protected:
  AccessRefresh() {
    // Both settings are process-wide, so they are set before any request and reset in the
    // destructor for the next test.
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    fake_.route("GET", "/custom-endpoint/access", [this](const FakeRequest&) {
      std::lock_guard g(mu_);
      return answer_;
    });
    engine_core::account::AuthConfig auth{fake_.domain(), "cid", "https://api.test", fake_.backend(),
                                          "https://portal.test"};
    state_ = std::make_shared<api::AppState>(
        home_.data_root() / "engine" / "clients", lifecycle::Lifecycle::create(std::nullopt, clock_),
        engine_core::now_ms(), 4321, auth,
        engine_core::account::Account::Options{home_.path() / "account.json", clock_});
    // Without this the refresh would keep its own clock and the 600-second spacing would not
    // follow `clock_->advance`.
    state_->custom_access_refresh.clock = clock_;
  }
  ~AccessRefresh() override {
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  void sign_in() {
    http::Request begin;
    begin.method = "POST";
    auto begun = run(api::sign_in(state_, begin));
    auto url = json::parse(begun.body)["url"].get<std::string>();
    // "&state=" is 7 characters, so `at` is the first character of the value; the substring runs
    // to the next '&', or to the end if find returns npos.
    auto at = url.find("&state=") + 7;
    http::Request back;
    back.method = "GET";
    // The callback echoes the state from the sign-in URL, which is what makes `auth_callback`
    // accept code "c".
    back.query = "code=c&state=" + url.substr(at, url.find('&', at) - at);
    run(api::auth_callback(state_, back));
    ASSERT_TRUE(state_->account.signed_in());
  }
  void answer(FakeResponse r) {
    std::lock_guard g(mu_);
    answer_ = std::move(r);
  }
  // Counts every request the fake recorded on the access path, whatever its method.
  std::size_t asked() const { return fake_.requests("/custom-endpoint/access").size(); }
  void refresh(bool forced = false) { run(llm_api::refresh_custom_access(state_, forced)); }

  test_support::TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<api::AppState> state_;
  std::mutex mu_;
  // Default answer: approved for any endpoint, read and replaced only under `mu_`.
  FakeResponse answer_ = FakeSignIn::json(200, {{"status", "approved"}, {"anyEndpoint", true}});
};

TEST_F(AccessRefresh, AskedAgainOnlyAfter600SecondsFromAStoredAnswer) {
  sign_in();
  refresh();
  ASSERT_EQ(asked(), 1u);
  EXPECT_EQ(state_->active_model->custom_access(), "approved");
  // rfind with position 0 is a prefix test; `value_or("")` makes a missing header fail the check.
  EXPECT_EQ(fake_.requests("/custom-endpoint/access")[0]
                .headers.get("Authorization")
                .value_or("")
                .rfind("Bearer ", 0),
            0u);

  clock_->advance(599s);
  refresh();
  EXPECT_EQ(asked(), 1u);
  refresh(true);  // forced: always asks
  EXPECT_EQ(asked(), 2u);
  // Spacing runs from the last stored answer: the forced one at 599 s, so 1198 s is not due and
  // 1199 s is.
  clock_->advance(599s);
  refresh();
  EXPECT_EQ(asked(), 2u);
  clock_->advance(1s);
  refresh();
  EXPECT_EQ(asked(), 3u);

  // An answer other than 200 stores nothing and keeps the refresh due.
  clock_->advance(600s);
  // With a 201, each refresh asks again (3 -> 5) and the stored status stays "approved".
  answer(FakeSignIn::json(201, {{"status", "revoked"}}));
  refresh();
  refresh();
  EXPECT_EQ(asked(), 5u);
  EXPECT_EQ(state_->active_model->custom_access(), "approved");
}

TEST_F(AccessRefresh, SignedOutForgetsTheAccessWithoutAsking) {
  // Not signed in yet: nothing is asked.
  refresh();
  EXPECT_EQ(asked(), 0u);
  sign_in();
  refresh();  // nothing recorded before: asks at once
  EXPECT_EQ(asked(), 1u);
  // Set by hand so that clearing it on the signed-out refresh is visible.
  state_->active_model->set_custom_access(json{{"status", "approved"}, {"anyEndpoint", true}});
  (void)state_->account.sign_out("https://portal.test");
  ASSERT_FALSE(state_->account.signed_in());
  // Even forced, a signed-out refresh asks nothing and drops the stored access.
  refresh(true);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(state_->active_model->custom_access(), std::nullopt);
}

TEST_F(AccessRefresh, TheProxyHookAsksOnlyForRequestsThatMayEndAtACustomEndpoint) {
  sign_in();
  // A local model choice needs no access, so nothing is asked; a custom one triggers the refresh.
  run(llm_api::refresh_before_inference(state_, "studio", engine_core::active_model::Choice::local("m")));
  EXPECT_EQ(asked(), 0u);
  run(llm_api::refresh_before_inference(state_, "studio", engine_core::active_model::Choice::custom("x")));
  EXPECT_EQ(asked(), 1u);
}

TEST_F(AccessRefresh, TheBackgroundTaskPublishesOnlyAChangedStatus) {
  sign_in();
  auto events = state_->events.subscribe();
  // The first run stores "approved" where nothing was before, so it publishes one `llm.changed`
  // event.
  run(api::access_refresh_task(state_));
  auto first = events.try_recv();
  ASSERT_TRUE(first);
  auto* event = engine_core::events::event_of(*first);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "llm.changed");
  EXPECT_EQ(event->data["customAccess"], "approved");
  // Due again after 600 s; the answer is unchanged, so no event follows.
  clock_->advance(600s);
  run(api::access_refresh_task(state_));
  EXPECT_FALSE(events.try_recv());
}

TEST_F(AccessRefresh, ARedirectedBackendAnswerIsAnAnswerOfItsStatusAndTheOtherOriginSeesNothing) {
  test_support::FakeHttpServer elsewhere;
  elsewhere.fallback([](const FakeRequest&) { return FakeSignIn::json(200, {{"status", "approved"}}); });
  sign_in();
  // Sends any path on to the same target on the other server.
  auto away = [&](const FakeRequest& r) { return FakeResponse::redirect(307, elsewhere.url(r.target)); };
  answer(FakeResponse::redirect(307, elsewhere.url("/custom-endpoint/access")));
  refresh(true);
  // The access answer was a 307 to another origin: it is not followed and nothing is stored.
  EXPECT_EQ(state_->active_model->custom_access(), std::nullopt) << "a redirected answer is not stored";
  // The account copy of an endpoint carries its API key in the body.
  fake_.route("PUT", "/custom-endpoint/stored/ep-1", away);
  auto copied = run(
      llm_api::backend_call(state_, "PUT", "/custom-endpoint/stored/ep-1", json{{"apiKey", "sk-secret"}}));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->status, 307u);
  // The call succeeds with the 307 itself and no body, and the other server got no request, so the
  // key in the body never left the backend.
  EXPECT_EQ(copied->body, nullptr);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
