// The phone link against a scripted relay on loopback, in-process with short settings: the
// opening exchange, what each kind of frame gets, pairing through "home.wait", the retry
// pauses, and the close the engine sends when the link is switched off.
#include "host/account_routes.hpp"
#include "phone/link.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/phone/protocol.hpp>
#include <platform/secret_store.hpp>

#include <fake_relay.hpp>
#include <fake_sign_in.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the link task on `ctx_` in a worker thread against a fake relay. Sign-in goes through a
// fake sign-in server whose CA the HTTP client is told to trust. Tests watch the link from the
// main thread, so callbacks that record state take a mutex.
class PhoneLinkSession : public ::testing::Test {
 protected:
  PhoneLinkSession() {
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    // A secret store in memory, so sign-in tokens stay within the test. The destructor clears it.
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    // The backend is the relay's base with two extra slashes. The first test shows the link still
    // reaching the relay this way.
    make_state(relay_.base() + "//");
    // Short timings keep each test's retries, ticks and closing within its waits.
    settings_.second = 1ms;
    settings_.account_tick = 10ms;
    settings_.airdock_tick = 10ms;
    settings_.writer_grace = 2s;
    settings_.close_limit = 2s;
  }
  ~PhoneLinkSession() override {
    // The worker thread is stopped and joined before the state is released, so the link's tasks do
    // not run on a half-torn-down state.
    stop_link();
    // The link's tasks wait on the state's notifiers with timers of this context. The
    // state goes first, then the context takes the tasks and the state's last owner with
    // it, so no parked timer outlives the context's timer service.
    state_.reset();
    ctx_.reset();
    // Undoes both process-wide settings so later tests start without them.
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  // A signed-in engine state whose backend is `backend`.
  void make_state(const std::string& backend) {
    engine_core::account::AuthConfig auth{fake_.domain(), "cid", "https://api.test", backend,
                                          "https://portal.test"};
    // Replaces any earlier state. The TLS test calls this once per relay, and each new state signs
    // in afresh.
    state_ = std::make_shared<api::AppState>(
        home_.data_root() / "engine" / "clients", lifecycle::Lifecycle::create(std::nullopt),
        engine_core::now_ms(), 4321, auth,
        engine_core::account::Account::Options{home_.path() / "account.json", nullptr});
    sign_in();
  }

  template <class T>
  T run(asio::awaitable<T> coro) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
    ctx.run();
    return fut.get();
  }

  // Drives the sign-in flow as a browser would. The state value is cut out of the returned URL and
  // sent back with code "c1". If "&state=" is the last parameter, `find('&', at)` is npos and
  // `substr` takes the rest of the URL.
  void sign_in() {
    http::Request begin;
    begin.method = "POST";
    auto url = json::parse(run(api::sign_in(state_, begin)).body)["url"].get<std::string>();
    auto at = url.find("&state=") + 7;
    http::Request back;
    back.query = "code=c1&state=" + url.substr(at, url.find('&', at) - at);
    run(api::auth_callback(state_, back));
    ASSERT_TRUE(state_->account.signed_in());
    // Kept so tests can check the `auth` frame and that the token never reaches the log.
    token_ = run(state_->account.access_token()).text;
  }

  // Stops the link's thread when it goes: declared after what the test's callbacks use,
  // so no callback runs on a test's finished locals.
  struct RunningLink {
    PhoneLinkSession* test;
    ~RunningLink() { test->stop_link(); }
  };

  // Dropping the result would stop the link at once, so callers must hold it for the test's
  // length.
  [[nodiscard]] RunningLink start_link() {
    io::spawn(ctx_->get_executor(), phone_link::link_task(state_, settings_), "phone link");
    worker_ = std::thread([this] { ctx_->run(); });
    return RunningLink{this};
  }

  void stop_link() {
    // Runs from `RunningLink` and again from the destructor. At the second call the thread is no
    // longer joinable, so no second join happens.
    ctx_->stop();
    if (worker_.joinable()) worker_.join();
  }

  // The relay's usual side of the opening exchange.
  void usual_relay() {
    relay_.script_link_ok();
  }

  // What the relay received, apart from the Airdock pushes that come at their own pace.
  std::vector<std::string> exchange() const { return split(false); }
  std::vector<std::string> pushes() const { return split(true); }
  // Splits the relay's received messages on whether they contain the Airdock state type, keeping
  // their order.
  std::vector<std::string> split(bool airdock) const {
    std::vector<std::string> out;
    for (auto& m : relay_.received())
      if ((m.find(R"("type":"airdock:state")") != std::string::npos) == airdock) out.push_back(m);
    return out;
  }

  bool received_at_least(std::size_t n) {
    return relay_.wait([&] { return exchange().size() >= n; });
  }

  FakeSignIn fake_;
  FakeRelay relay_;
  TempHome home_;
  std::shared_ptr<api::AppState> state_;
  phone_link::LinkSettings settings_;
  std::string token_;
  // An optional, so the destructor can destroy the context at the point its order needs.
  std::optional<asio::io_context> ctx_{std::in_place};
  std::thread worker_;
};

TEST_F(PhoneLinkSession, OpensAnswersEachFrameAsTheProtocolSaysAndClosesWhenSwitchedOff) {
  usual_relay();
  ASSERT_FALSE(state_->phone->set_enabled(true));
  auto link = start_link();
  // The opening exchange is two messages: the `auth` frame with the token, then `link:hello`.
  ASSERT_TRUE(received_at_least(2));
  // "link:ok" pushes the Airdock state at once: empty, as no phone is paired yet.
  ASSERT_TRUE(relay_.wait([&] { return !pushes().empty(); }));
  EXPECT_EQ(pushes()[0], R"({"state":{"flights":[],"launched":0,"questions":[]},"type":"airdock:state"})");
  auto got = exchange();
  EXPECT_EQ(got[0], json({{"token", token_}, {"type", "auth"}}).dump());
  EXPECT_EQ(got[1], json({{"linkId", state_->phone->link_id()},
                          {"name", state_->phone->display_name()},
                          {"type", "link:hello"},
                          {"version", "0.1.31"}})
                        .dump());

  // Nests 200,000 arrays. Like the numeric id, the empty id, the binary frame, the top-level array
  // and the bare string, it is expected to get no reply at all.
  const std::string deep = R"({"type":"rpc:request","id":"deep","method":"x","v":)" +
                           std::string(200'000, '[') + std::string(200'000, ']') + "}";
  for (auto frame :
       {RelayAction::text(R"({"type":"rpc:request","id":7,"method":"x"})"),
        RelayAction::text(R"({"type":"rpc:request","id":"","method":"x"})"),
        RelayAction::text(R"({"type":"rpc:request","id":"a","method":"Home.wait"})"),
        RelayAction::text(R"({"type":"rpc:request","id":"b","method":"home.wait "})"),
        RelayAction{RelayAction::Kind::ping, "p1"},
        RelayAction{RelayAction::Kind::binary, R"({"type":"rpc:request","id":"bin","method":"x"})"},
        RelayAction::text(R"([{"type":"rpc:request","id":"arr","method":"x"}])"),
        RelayAction::text(R"("rpc:request")"), RelayAction::text(deep),
        RelayAction::text(R"({"type":"rpc:request","id":"c"})")})
    relay_.act(frame);
  // Two opening messages plus three replies. Only "a", "b" and "c" are answered, because method
  // names are matched exactly ("Home.wait", "home.wait ") and "c" has no method.
  ASSERT_TRUE(received_at_least(5));
  got = exchange();
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()),
            (std::vector<std::string>{
                R"({"error":{"code":"E_UNSUPPORTED"},"id":"a","ok":false,"type":"rpc:response"})",
                R"({"error":{"code":"E_UNSUPPORTED"},"id":"b","ok":false,"type":"rpc:response"})",
                R"({"error":{"code":"E_UNSUPPORTED"},"id":"c","ok":false,"type":"rpc:response"})"}));
  // The ping is answered with a pong carrying the same payload.
  EXPECT_EQ(relay_.pongs(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(state_->phone->view(state_->account.user_sub()).connected);

  // Pairing: a new phone waits for approval; a malformed id never reaches the registry.
  relay_.act(RelayAction::text(
      R"({"type":"rpc:request","id":"w1","method":"home.wait","params":{"device":{"id":"phone-123","name":"Pixel"}}})"));
  relay_.act(RelayAction::text(
      R"({"type":"rpc:request","id":"w2","method":"home.wait","params":{"device":{"id":"phone_123"}}})"));
  // Seven: the five before plus one reply each for "w1" and "w2".
  ASSERT_TRUE(received_at_least(7));
  got = exchange();
  EXPECT_EQ(
      got[5],
      R"({"error":{"code":"E_DENIED","message":"awaiting_approval"},"id":"w1","ok":false,"type":"rpc:response"})");
  EXPECT_EQ(
      got[6],
      R"({"error":{"code":"E_DENIED","message":"phone_denied"},"id":"w2","ok":false,"type":"rpc:response"})");
  // Only the well-formed id raised a pairing request; "phone_123" left the list untouched.
  auto pending = state_->phone->view(state_->account.user_sub()).pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].device_id, "phone-123");

  ASSERT_EQ(state_->phone->decide(pending[0].request_id, true).outcome,
            engine_core::phone_link::Decided::Outcome::done);
  // After approval the same phone's `home.wait` succeeds, with a null `wait` in its result.
  relay_.act(RelayAction::text(
      R"({"type":"rpc:request","id":"w3","method":"home.wait","params":{"device":{"id":"phone-123"}}})"));
  ASSERT_TRUE(received_at_least(8));
  EXPECT_EQ(exchange()[7], R"({"id":"w3","ok":true,"result":{"wait":null},"type":"rpc:response"})");

  // Switching the link off must make the engine close the socket.
  ASSERT_FALSE(state_->phone->set_enabled(false));
  ASSERT_TRUE(relay_.wait([&] { return relay_.client_closed(); }));
}

TEST_F(PhoneLinkSession, FailuresDoubleThePauseUpToSixtyAndACleanEndResetsIt) {
  relay_.refuse(true);
  ASSERT_FALSE(state_->phone->set_enabled(true));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<unsigned> pauses;
  settings_.on_pause = [&](unsigned p) {
    std::lock_guard g(mu);
    pauses.push_back(p);
    // On the sixth pause the relay is rescripted to let the next session in and send
    // `auth:expired`, which ends it cleanly.
    if (pauses.size() == 6) {
      // From the next session on the relay lets the engine in, then sends it away cleanly.
      relay_.script([] { return std::vector{RelayAction::text(R"({"type":"auth:expired"})")}; }, {});
      relay_.refuse(false);
    }
    cv.notify_all();
  };
  auto link = start_link();
  std::unique_lock g(mu);
  ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return pauses.size() >= 7; }));
  // The pause doubles from 4 on each failure: 4, 8, 16, 32, then 64 is capped to 60, and 60 again.
  // The clean end that follows resets it to 2.
  EXPECT_EQ(std::vector<unsigned>(pauses.begin(), pauses.begin() + 7),
            (std::vector<unsigned>{4, 8, 16, 32, 60, 60, 2}));
  auto view = state_->phone->view(state_->account.user_sub());
  EXPECT_FALSE(view.connected);
}

TEST_F(PhoneLinkSession, ARelayThatNeverAnswersTheUpgradeEndsTheSessionAtTheOpenLimit) {
  // Apart from the other ways a session ends: a limit this short would also end a slow but
  // answering relay's session on a busy machine.
  settings_.open_limit = 1s;
  relay_.silent(true);
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional is set at the first pause; the inner one holds the status error, which may
  // be absent.
  std::optional<std::optional<std::string>> error;
  settings_.on_pause = [&](unsigned) {
    std::lock_guard g(mu);
    if (!error) error = state_->phone->view(state_->account.user_sub()).error;
    cv.notify_all();
  };
  ASSERT_FALSE(state_->phone->set_enabled(true));
  auto link = start_link();
  std::unique_lock g(mu);
  ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return error.has_value(); }));
  // The upgrade never answered, so the open limit is reported as a connect timeout.
  EXPECT_EQ(*error, "Could not reach Zorvelle: Connecting to 127.0.0.1 timed out.");
}

TEST_F(PhoneLinkSession, EachWayASessionEndsIsReportedLoggedAndRetried) {
  struct Case {
    std::string name;
    std::function<void()> relay;
    std::string error;  // the start of the status error; empty for a clean end
  };
  auto opening = [this](std::vector<RelayAction> actions) {
    relay_.script([actions] { return actions; }, {});
  };
  // Each case scripts the relay for one session. Case 0 is set before the link starts, and each
  // pause sets the next one. Among the cases, a numeric refusal reason is reported as "unknown",
  // and a text frame one byte over the read limit counts as a lost connection.
  std::vector<Case> cases = {
      {"close frame",
       [&] {
         opening({{RelayAction::Kind::close, ""}});
       },
       "Zorvelle closed the connection."},
      {"refused without reason", [&] { opening({RelayAction::text(R"({"type":"link:refused"})")}); },
       "Zorvelle refused this computer (unknown)."},
      {"refused with a number",
       [&] { opening({RelayAction::text(R"({"type":"link:refused","reason":7})")}); },
       "Zorvelle refused this computer (unknown)."},
      {"refused with a reason",
       [&] { opening({RelayAction::text(R"({"type":"link:refused","reason":"banned"})")}); },
       "Zorvelle refused this computer (banned)."},
      {"token rejected", [&] { opening({RelayAction::text(R"({"type":"auth:failed"})")}); },
       "Sign in to Zorvelle Hub again."},
      {"dropped",
       [&] {
         opening({{RelayAction::Kind::drop, ""}});
       },
       "Connection to Zorvelle closed."},
      {"over the read limit",
       [&] { opening({RelayAction::text(std::string(http::ws_read_limit + 1, 'x'))}); },
       "Connection to Zorvelle lost: "},
      {"upgrade refused", [&] { relay_.refuse(true); }, "Could not reach Zorvelle: "},
      {"expired token",
       [&] {
         // The case before this one left the relay refusing upgrades, so that has to be undone
         // here.
         relay_.refuse(false);
         opening({RelayAction::text(R"({"type":"auth:expired"})")});
       },
       ""},
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> errors;
  settings_.on_pause = [&](unsigned) {
    std::lock_guard g(mu);
    errors.push_back(state_->phone->view(state_->account.user_sub()).error);
    // At pause i, session i's error is recorded and case i+1 is scripted before the next session.
    // For example, pause 1 records "Zorvelle closed the connection." and sets up the refusal
    // without a reason.
    if (errors.size() < cases.size()) cases[errors.size()].relay();
    cv.notify_all();
  };
  cases[0].relay();
  ASSERT_FALSE(state_->phone->set_enabled(true));
  auto link = start_link();
  std::unique_lock g(mu);
  ASSERT_TRUE(cv.wait_for(g, 60s, [&] { return errors.size() >= cases.size(); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].error.empty()) {
      EXPECT_EQ(errors[i], std::nullopt) << cases[i].name;
    } else {
      ASSERT_TRUE(errors[i]) << cases[i].name;
      EXPECT_TRUE(errors[i]->starts_with(cases[i].error)) << cases[i].name << ": " << *errors[i];
    }
  }
  auto log = read_file(home_.data_root() / "engine" / "logs" / "engine.log");
  std::size_t lines = 0;
  for (auto at = log.find(" phone link: "); at != std::string::npos; at = log.find(" phone link: ", at + 1))
    ++lines;
  // At least one log line per case that ends in an error: eight of the nine cases.
  EXPECT_GE(lines, cases.size() - 1);
  // The access token must appear nowhere in the log.
  EXPECT_EQ(log.find(token_), std::string::npos);
}

TEST_F(PhoneLinkSession, AnotherUserOrASignOutEndsTheSessionCleanlyAtTheAccountTick) {
  usual_relay();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<unsigned, std::optional<std::string>>> pauses;
  settings_.on_pause = [&](unsigned p) {
    std::lock_guard g(mu);
    pauses.emplace_back(p, state_->phone->view(std::nullopt).error);
    cv.notify_all();
  };
  auto pauses_reach = [&](std::size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 30s, [&] { return pauses.size() >= n; });
  };
  ASSERT_FALSE(state_->phone->set_enabled(true));
  auto link = start_link();
  ASSERT_TRUE(received_at_least(2));

  // Another account signs in: the session ends cleanly, and the next one is the new user's.
  auto grace = FakeSignIn::signed_in_answer();
  // A second account whose `sub` differs from the first, so the link sees the user change at its
  // next account tick.
  grace["access_token"] = "at-grace";
  grace["id_token"] = FakeSignIn::id_token({{"sub", "auth0|grace"}, {"name", "Grace Hopper"}});
  // The fake sign-in server now answers the code with Grace's tokens, so `sign_in()` switches
  // accounts.
  fake_.on_code([grace](const FakeRequest&) { return FakeSignIn::json(200, grace); });
  sign_in();
  ASSERT_EQ(state_->account.user_sub(), std::optional<std::string>("auth0|grace"));
  ASSERT_TRUE(pauses_reach(1));
  const auto auth_grace = json({{"token", "at-grace"}, {"type", "auth"}}).dump();
  // The next session authenticates with the new user's token.
  ASSERT_TRUE(relay_.wait([&] {
    auto got = relay_.received();
    return std::find(got.begin(), got.end(), auth_grace) != got.end();
  }));

  http::Request out;
  out.method = "POST";
  run(api::sign_out(state_, out));
  // Signing out ends the session a second time, and the relay then sees the engine close.
  ASSERT_TRUE(pauses_reach(2));
  ASSERT_TRUE(relay_.wait([&] { return relay_.client_closed(); }));
  std::lock_guard g(mu);
  using Pause = std::pair<unsigned, std::optional<std::string>>;
  // Both clean ends are reported as a pause of 2 with no error, the same pause as after
  // `auth:expired` in the pause test.
  EXPECT_EQ(pauses, (std::vector<Pause>{{2u, std::nullopt}, {2u, std::nullopt}}));
}

TEST_F(PhoneLinkSession, OverTlsOnlyARelayWithTheRightCertificateGetsTheToken) {
  struct Case {
    std::string name;
    IssuedCert cert;
    std::optional<std::string> error;  // its start
  };
  const std::string refused = "Could not reach Zorvelle: The certificate of 127.0.0.1 was not accepted: ";
  // The relay's name, an unknown name and an untrusted issuer. Only the first is accepted.
  const std::vector<Case> cases = {
      {"the right name", fake_.ca().issue({"127.0.0.1"}), std::nullopt},
      {"another name", fake_.ca().issue({"relay.zorvelle.test"}), refused},
      {"self-signed", TestCa::self_signed({"127.0.0.1"}), refused},
  };
  for (const auto& c : cases) {
    FakeRelay relay(c.cert);
    // `auth:required` on opening, then `auth:expired` in reply to any message, so an accepted
    // session ends cleanly with `nullopt`.
    relay.script([] { return std::vector{RelayAction::text(R"({"type":"auth:required"})")}; },
                 [](const std::string&) { return std::vector{RelayAction::text(R"({"type":"auth:expired"})")}; });
    make_state(relay.base());
    ASSERT_FALSE(state_->phone->set_enabled(true));
    // Runs a single session directly, with no retries; its result is the status error or
    // `nullopt`.
    auto outcome = run(phone_link::run_session(state_, settings_));
    if (c.error) {
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_TRUE(outcome->starts_with(*c.error)) << c.name << ": " << *outcome;
      // A refused certificate means the relay counts no connection and receives nothing, so the
      // token is never sent.
      EXPECT_EQ(relay.connections(), 0u) << c.name;
      EXPECT_TRUE(relay.received().empty()) << c.name;
    } else {
      EXPECT_EQ(outcome, std::nullopt) << c.name;
      EXPECT_EQ(relay.received(), std::vector<std::string>{json({{"token", token_}, {"type", "auth"}}).dump()});
    }
  }
}

TEST_F(PhoneLinkSession, TheWriterDrainsWhatWasQueuedAfterTheLastSenderThenCloses) {
  // A relay that sends nothing and only records what it receives.
  relay_.script({}, {});
  auto written = run([](std::string url) -> asio::awaitable<bool> {
    auto socket = co_await http::WebSocket::connect(url, 5s);
    if (!socket) co_return false;
    auto queue = io::Mpsc<std::string>::make();
    auto chat = queue.first;  // a second sender, as a running call holds one
    // All three are pushed before both senders are dropped. The writer must still send them in
    // push order before it closes.
    queue.first.push("s1");
    chat.push("c1");
    queue.first.push("s2");
    queue.first.reset();
    chat.reset();
    auto done = io::OneShot<bool>::make();
    auto writer = phone_link::writer_task(std::move(queue.second), std::move(*socket), 2s, std::move(done.first));
    co_await std::move(writer);
    auto finished = co_await done.second.recv();
    // True once the writer has sent its completion through the one-shot.
    co_return finished.has_value();
  }(engine_core::phone_link::relay_url(relay_.base())));
  ASSERT_TRUE(written);
  ASSERT_TRUE(relay_.wait([&] { return relay_.client_closed(); }));
  EXPECT_EQ(relay_.received(), (std::vector<std::string>{"s1", "c1", "s2"}));
}

}  // namespace
