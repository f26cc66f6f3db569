// The analytics sender in process, with a fake clock and short settings, against a fake
// ingestion service and a fake backend over TLS: when batches leave, what each answer does
// to the queue, the retry delays, and the identity lookup's gates.
#include "analytics/sender.hpp"

#include <engine_core/common/time.hpp>
#include <http/client.hpp>
#include <io/task.hpp>
#include <platform/secret_store.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace core = engine_core::analytics;
namespace sender = zorvelle_engine::analytics::sender;
using namespace zorvelle_engine;
using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives the coroutine to its end and returns its value.
template <class T>
T run(asio::awaitable<T> coro) {
  return run_to_end(std::move(coro));
}

// Each test gets a fresh home, a fake sign-in backend, a fake ingestion service over TLS trusted
// through an extra CA file, a signed-in account, and analytics with consent granted and a device
// id.
class AnalyticsSender : public ::testing::Test {
 protected:
  AnalyticsSender() : ingest_(fake_.ca().issue({"127.0.0.1"})) {
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    state_ = state_with_account_at(fake_, home_);
    settings_.base = ingest_.url("");
    settings_.clock = clock_;
    // Until a test changes it, every batch gets status 1, which the cases below show to be an
    // acceptance.
    answer(FakeSignIn::json(200, {{"status", 1}}));
    // The fake server calls this from its own thread while tests swap the answer, hence the lock.
    ingest_.route("POST", "/track", [this](const FakeRequest&) {
      std::lock_guard g(mu_);
      return answer_;
    });
    // The analytics data is guarded by its mutex.
    std::lock_guard g(a().mu);
    a().data.consent = "granted";
    a().data.device_id = "dev-1";
  }
  // Clears the extra CA and the process-wide secret store so later tests start without them.
  ~AnalyticsSender() override {
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  core::AnalyticsState& a() { return *state_->analytics; }
  void answer(FakeResponse r) {
    std::lock_guard g(mu_);
    answer_ = std::move(r);
  }
  // Records n "hub_opened" events; each one must be accepted.
  void record(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(core::record(a(), "hub", "hub_opened", nullptr, std::nullopt, true));
  }
  std::size_t queued() {
    std::lock_guard g(a().mu);
    return a().data.queue.size();
  }
  std::size_t recently_sent() {
    std::lock_guard g(a().mu);
    return a().data.recently_sent.size();
  }
  // value() ends the test if the sender cannot be created.
  sender::Sender make() { return sender::Sender::create(state_, settings_).value(); }
  // Each request body is parsed as one batch; a body that is not JSON throws.
  std::vector<json> batches() const {
    std::vector<json> out;
    for (const auto& r : ingest_.requests()) out.push_back(json::parse(r.body));
    return out;
  }
  void sign_in(json code_answer = FakeSignIn::signed_in_answer()) {
    fake_.on_code([code_answer](const FakeRequest&) { return FakeSignIn::json(200, code_answer); });
    ASSERT_TRUE(sign_in_in_process(state_));
  }
  // Number of identity lookups the fake backend has received.
  std::size_t lookups() const { return fake_.requests("/auth/analytics-id").size(); }

  TempHome home_;
  FakeSignIn fake_;
  FakeHttpServer ingest_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  sender::Settings settings_;
  std::shared_ptr<api::AppState> state_;
  std::mutex mu_;
  FakeResponse answer_;
};

TEST_F(AnalyticsSender, BatchesLeaveAfterAQuietWaitOrAtOnceWhenTwentyWait) {
  struct Case {
    std::chrono::milliseconds wait;
    int events;
  };
  // A wait that never ends in a test: only the 20th event's wake-up, kept until the sender
  // waits, can start the send.
  for (const Case c : {Case{20ms, 19}, Case{24h, 20}}) {
    SCOPED_TRACE(c.events);
    settings_.wait = c.wait;
    auto before = ingest_.request_count();
    record(c.events);
    asio::io_context ctx;
    auto task = io::spawn(ctx.get_executor(), sender::run(state_, settings_), "analytics sender");
    std::thread t([&ctx] { ctx.run(); });
    // The queue empties only once the ingestion service has accepted the batch.
    EXPECT_TRUE(eventually([&] { return queued() == 0; }));
    task.abort();  // its wait leaves the notifier as it ends; the context then runs out of work
    t.join();
    // Each case sends exactly one batch holding all its events.
    ASSERT_EQ(ingest_.request_count(), before + 1);
    EXPECT_EQ(batches().back().size(), std::size_t(c.events));
  }
}

TEST_F(AnalyticsSender, AnEmptyTokenSendsNothingWhileTheQueueGrowsToItsCap) {
  // A token of blanks only counts as no token.
  settings_.token = " \t ";
  auto s = make();
  // One event more than the cap: the queue keeps kMaxQueued and sends nothing, on a timed wake-up
  // or otherwise.
  record(core::kMaxQueued + 1);
  run(s.cycle(true));
  run(s.cycle(false));
  EXPECT_EQ(ingest_.request_count(), 0u);
  EXPECT_EQ(queued(), core::kMaxQueued);
}

TEST_F(AnalyticsSender, WhatEachAnswerDoesToTheBatch) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::size_t left, sent;
    std::string log;
  };
  // Seventeen repeats of a chunk over 64 KiB come to more than 1,088 KiB of body.
  auto huge = FakeResponse::text(200, std::string(64 * 1024, ' '));
  huge.chunks = {R"({"status":0})" + std::string(64 * 1024, ' ')};
  huge.repeat = 17;  // over 1 MiB: not read as JSON, so not a refusal
  // Status 1, as an integer or as 1.0, accepts all 20; status -2 and a redirect drop them with a
  // log line; a body over the cap counts as sent; a 503, a closed connection and a hung request
  // keep all 20 queued.
  const std::vector<Case> cases = {
      {"status 1", FakeSignIn::json(200, {{"status", 1}}), 0, 20, ""},
      {"status 1.0", FakeResponse::text(200, R"({"status":1.0})"), 0, 20, ""},
      {"status -2", FakeResponse::text(200, R"({"status":-2})"), 0, 0,
       "analytics: Mixpanel refused 20 events"},
      {"over the cap", huge, 0, 20, ""},
      {"a redirect", FakeResponse::redirect(302, "https://127.0.0.1:1/"), 0, 0,
       "analytics: dropped 20 events (HTTP 302)"},
      {"503", FakeResponse::text(503, "busy"), 20, 0, ""},
      {"no answer", FakeResponse::close_without_answer(), 20, 0, ""},
      {"hung", FakeResponse::never_answer(), 20, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts from an empty queue and an empty list of recently sent events.
      std::lock_guard g(a().mu);
      a().data.queue.clear();
      a().data.recently_sent.clear();
    }
    answer(c.answer);
    record(20);
    // Log lines are counted from here, so only the line this case writes is checked.
    auto lines = log_lines(home_.path()).size();
    // Ample for every answer that comes, however loaded the machine; short where none does.
    settings_.request_timeout = c.name == "hung" ? 300ms : 60s;
    auto s = make();
    run(s.cycle(false));
    EXPECT_EQ(queued(), c.left);
    EXPECT_EQ(recently_sent(), c.sent);
    auto now = log_lines(home_.path());
    ASSERT_EQ(now.size(), lines + (c.log.empty() ? 0 : 1));
    if (!c.log.empty()) {
      // The text after the first space, without the timestamp.
      EXPECT_EQ(now.back().substr(now.back().find(' ') + 1), c.log);
    }
  }
}

// A 429 keeps the batch and the retry delay doubles from 30 s up to a cap of 1800 s; each check
// shows nothing is sent 1 ms before the delay ends and one request at its end.
TEST_F(AnalyticsSender, RetriesWaitLongerEachTimeUntilABatchGoesThrough) {
  answer(FakeResponse::text(429, ""));
  record(20);
  auto s = make();
  run(s.cycle(false));
  ASSERT_EQ(ingest_.request_count(), 1u);
  auto expect_retry_after = [&](std::chrono::seconds delay) {
    SCOPED_TRACE(delay.count());
    auto before = ingest_.request_count();
    clock_->advance(delay - 1ms);
    run(s.cycle(true));
    EXPECT_EQ(ingest_.request_count(), before) << "too early";
    clock_->advance(1ms);
    run(s.cycle(true));
    EXPECT_EQ(ingest_.request_count(), before + 1);
  };
  for (int d : {30, 60, 120, 240, 480, 960, 1800, 1800}) expect_retry_after(std::chrono::seconds(d));
  EXPECT_EQ(queued(), 20u) << "a refused-for-now batch stays";

  // Once a retry succeeds the queue empties, and the next refusal starts over at 30 s.
  answer(FakeSignIn::json(200, {{"status", 1}}));
  expect_retry_after(1800s);
  EXPECT_EQ(queued(), 0u);
  answer(FakeResponse::text(429, ""));
  record(20);
  run(s.cycle(false));
  expect_retry_after(30s);
}

TEST_F(AnalyticsSender, BatchesOfFiftyGoBackToBackOldestFirst) {
  // 120 events go out in three requests of 50, 50 and 20, in the order they were queued.
  record(120);
  std::vector<std::string> ids;
  {
    std::lock_guard g(a().mu);
    for (const auto& e : a().data.queue) ids.push_back(core::insert_id(e));
  }
  auto s = make();
  run(s.cycle(false));
  auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> got;
  for (const auto& b : sent)
    for (const auto& e : b) got.push_back(e["properties"]["$insert_id"]);
  EXPECT_EQ(sent[0].size(), 50u);
  EXPECT_EQ(sent[1].size(), 50u);
  EXPECT_EQ(got, ids);
  // The query asks for no IP address and a verbose answer.
  EXPECT_EQ(ingest_.requests()[0].target, "/track?ip=0&verbose=1");
}

// The answer is held back until the gate opens; meanwhile the test either records 3 more events or
// denies consent and clears the queue.
TEST_F(AnalyticsSender, EventsRecordedOrADenialDuringARequestStayCorrect) {
  for (bool deny : {false, true}) {
    SCOPED_TRACE(deny);
    auto gate = std::make_shared<FakeGate>();
    auto held = FakeSignIn::json(200, {{"status", 1}});
    held.release = gate;
    held.hold_head = true;
    answer(held);
    record(20);
    auto before = ingest_.request_count();
    auto s = make();
    auto cycle = std::async(std::launch::async, [&] { run(s.cycle(false)); });
    // The changes below are made only after the request has reached the server, so they fall while
    // it is in flight.
    ASSERT_TRUE(eventually([&] { return ingest_.request_count() == before + 1; }));
    std::vector<std::string> newer;
    {
      std::lock_guard g(a().mu);
      if (deny) {
        a().data.consent = "denied";
        a().data.queue.clear();
        a().data.recently_sent.clear();
      }
    }
    if (!deny) {
      record(3);
      std::lock_guard g(a().mu);
      // The insert ids of the 3 events just recorded, at the end of the queue.
      for (auto i = a().data.queue.size() - 3; i < a().data.queue.size(); ++i)
        newer.push_back(core::insert_id(a().data.queue[i]));
    }
    gate->open();
    cycle.get();
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(read_file(home_.data_root() / "engine/analytics/queue.jsonl"), "");
    // After a denial no second request goes out, and the late answer does not refill the cleared
    // list of sent events.
    if (deny) {
      EXPECT_EQ(ingest_.request_count(), before + 1);
      EXPECT_EQ(recently_sent(), 0u);
    } else {
      // The answer took out the 20 it was about; the 3 newer ones followed at once.
      ASSERT_EQ(ingest_.request_count(), before + 2);
      std::vector<std::string> second;
      auto all = batches();
      for (const auto& e : all.back()) second.push_back(e["properties"]["$insert_id"]);
      EXPECT_EQ(second, newer);
      EXPECT_EQ(recently_sent(), 23u);
    }
  }
}

// Each case runs two cycles with a fresh identity: an id of lowercase hex is used and asked for
// once; a 404, a redirect and a non-text id are asked for once and not used; an uppercase id is
// not used and is asked for again on the next cycle.
TEST_F(AnalyticsSender, TheIdentityLookupIsAskedOncePerKeyUnlessItsAnswerIsUnusable) {
  sign_in();
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    FakeResponse answer;
    std::size_t lookups;  // after two cycles
    bool identified;
  };
  const std::vector<Case> cases = {
      {"an id", FakeSignIn::json(200, {{"id", id}}), 1, true},
      {"404", FakeResponse::text(404, "no"), 1, false},
      {"a redirect", FakeResponse::redirect(307, "https://127.0.0.1:1/auth/analytics-id"), 1, false},
      {"no text id", FakeSignIn::json(200, {{"id", 5}}), 1, false},
      {"upper case", FakeSignIn::json(200, {{"id", "0123456789ABCDEF0123456789ABCDEF"}}), 2, false},
  };
  const auto key = core::user_key("auth0|ada");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clears the identity and the record of the last lookup, so each case starts unidentified.
      std::lock_guard g(a().mu);
      a().data.user_id.reset();
      a().data.user_key.reset();
      a().data.queue.clear();
    }
    {
      std::lock_guard g(a().identity_mu);
      a().identity_attempt.reset();
    }
    fake_.route("GET", "/auth/analytics-id", [r = c.answer](const FakeRequest&) { return r; });
    auto before = lookups();
    auto s = make();
    run(s.cycle(false));
    run(s.cycle(false));
    EXPECT_EQ(lookups() - before, c.lookups);
    // The lookup carries the signed-in access token as a bearer token.
    EXPECT_EQ(fake_.requests("/auth/analytics-id").back().headers.get("Authorization"),
              "Bearer at-signed-in");
    std::lock_guard g(a().mu);
    EXPECT_EQ(a().data.user_id.has_value(), c.identified);
    EXPECT_EQ(a().data.queue.size(), c.identified ? 1u : 0u);
    // Once identified, the key matches the account's user key and one "signed_in" event is queued
    // with the looked-up id as its distinct id.
    if (c.identified) {
      EXPECT_EQ(a().data.user_key, key);
      EXPECT_EQ(a().data.queue.front().event, "signed_in");
      EXPECT_EQ(a().data.queue.front().properties["distinct_id"], id);
    }
  }

  // A failed lookup is asked again once the gate has passed, not before.
  fake_.route("GET", "/auth/analytics-id", [](const FakeRequest&) { return FakeResponse::text(404, ""); });
  auto s = make();
  run(s.cycle(false));
  auto before = lookups();
  // The failed lookup is not repeated 1 ms before 1800 s have passed, and is repeated once they
  // have.
  clock_->advance(1800s - 1ms);
  run(s.cycle(false));
  EXPECT_EQ(lookups(), before);
  clock_->advance(1ms);
  run(s.cycle(false));
  EXPECT_EQ(lookups(), before + 1);
}

// The access token expires at once, so every cycle must renew it; while renewal answers 500, each
// cycle tries once and no lookup is made.
TEST_F(AnalyticsSender, AFailedTokenIsAskedForAgainAtTheNextCycle) {
  auto answer = FakeSignIn::signed_in_answer();
  answer["expires_in"] = 0;  // never fresh: every use renews it
  fake_.on_refresh([](const FakeRequest&) { return FakeResponse::text(500, "down"); });
  sign_in(answer);
  fake_.route("GET", "/auth/analytics-id", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"id", "0123456789abcdef0123456789abcdef"}});
  });
  auto s = make();
  auto renewals = fake_.token_bodies("refresh_token").size();
  run(s.cycle(false));
  run(s.cycle(false));
  EXPECT_EQ(fake_.token_bodies("refresh_token").size(), renewals + 2);
  EXPECT_EQ(lookups(), 0u);
  fake_.on_refresh([](const FakeRequest&) {
    return FakeSignIn::json(200, {{"access_token", "at-renewed"}, {"expires_in", 0}});
  });
  // Once renewal succeeds, the next cycle makes the lookup and the user is identified.
  run(s.cycle(false));
  EXPECT_EQ(lookups(), 1u);
  std::lock_guard g(a().mu);
  EXPECT_TRUE(a().data.user_id.has_value());
}

}  // namespace
