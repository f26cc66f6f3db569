// The flight queue in process: what grounding a bot does to the queue, the records and the
// running flights, and that a refused store leaves everything as it was.
#include "airdock/airdock_api.hpp"

#include <engine_core/common/time.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::FlightMode;
using ad::flights::FlightStatus;
using namespace zorvelle_engine;

// Finishes only once the notifier has been signalled, and records that in `*woke` so the caller
// can tell from outside the coroutine.
asio::awaitable<void> wait_on(io::Notify* notify, bool* woke) {
  co_await notify->wait();
  *woke = true;
}

// Whether the notifier holds a signal; it is left without one.
bool signalled(io::Notify& notify) {
  // A fresh context per call: nothing else runs on it, so a poll shows only whether this one
  // waiter could go on.
  asio::io_context ctx;
  bool woke = false;
  // Polling runs the waiter until it suspends; if a signal was already stored, the wait takes it
  // and the waiter finishes within this poll.
  asio::co_spawn(ctx, wait_on(&notify, &woke), asio::detached);
  ctx.poll();
  const bool was = woke;
  // With no stored signal the waiter is still parked, so one notify releases it: the coroutine
  // ends before the context is destroyed and the notifier is left without a signal, as it is when
  // `was` is true.
  if (!woke) {
    notify.notify_one();
    ctx.poll();
  }
  return was;
}

// One engine state per test in a temporary home, with an event receiver subscribed before anything
// is queued, so every flight event of the test is seen.
class FlightQueue : public ::testing::Test {
 protected:
  // The port is 0 here, unlike the runner tests; nothing in these tests reads it.
  FlightQueue()
      : state_(std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt),
                                               engine_core::now_ms(), 0)),
        events_(state_->events.subscribe()) {}
  // Closing the bus ends the subscription before the receiver and the state are destroyed.
  ~FlightQueue() override { state_->events.close(); }

  // Reuses the bot's stored plan when there is one, so queuing "gold" twice gives two flights of
  // one plan; `value()` throws, failing the test, if saving or queuing is refused.
  ad::flights::Flight queue(const std::string& bot) {
    auto plan = state_->airdock->plan(bot);
    if (!plan) plan = state_->airdock->save(test_support::sample_plan(bot)).value();
    return airdock_api::queue_flight(*state_, *plan, FlightMode::live, {"manual", nullptr, "hub"}).value();
  }
  std::vector<std::string> queued() {
    // The queue is read under its own mutex and copied out, so the result is the id order at this
    // moment.
    std::lock_guard lock(state_->airdock_runs.queue_mu);
    return {state_->airdock_runs.queue.begin(), state_->airdock_runs.queue.end()};
  }
  // "airdock.flight" data sent since the last call.
  std::vector<nlohmann::json> flight_events() {
    std::vector<nlohmann::json> out;
    // Reads without waiting and stops at the first empty receive; anything that is not an
    // "airdock.flight" event fails the expectation.
    while (auto got = events_.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) {
        EXPECT_EQ(e->kind, "airdock.flight");
        out.push_back(e->data);
      }
    return out;
  }

  test_support::TempHome home_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
};

// Queue order is silver, gold, copper, gold; four queued flights give four events but a single
// stored scheduler signal.
TEST_F(FlightQueue, StoppingABotGroundsItsQueuedFlightsAndSignalsItsRunningOne) {
  const auto a = queue("silver");
  const auto g1 = queue("gold");
  const auto b = queue("copper");
  const auto g2 = queue("gold");
  EXPECT_EQ(flight_events().size(), 4u);
  EXPECT_TRUE(signalled(state_->airdock_runs.scheduler));

  auto mine = std::make_shared<io::Notify>();
  auto theirs = std::make_shared<io::Notify>();
  {
    std::lock_guard lock(state_->airdock_runs.running_mu);
    // Running flights are listed by hand, one for each bot, each with its own notifier, to see
    // which one the stop signals.
    state_->airdock_runs.running.emplace("f-running-gold", airdock_api::RunningFlight{"gold", {}, mine});
    state_->airdock_runs.running.emplace("f-running-silver",
                                         airdock_api::RunningFlight{"silver", {}, theirs});
  }

  const std::uint64_t before = engine_core::now_ms();
  // `before` is taken first so each grounded record's end time can be checked against it.
  airdock_api::stop_bot_flights(*state_, "gold");
  // Silver's and copper's flights keep their relative order once both gold flights leave the
  // queue.
  EXPECT_EQ(queued(), (std::vector<std::string>{a.id, b.id}));
  auto sent = flight_events();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto* f : {&g1, &g2}) {
    auto record = state_->airdock->flight(f->id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, FlightStatus::grounded);
    ASSERT_TRUE(record->ended_at);
    EXPECT_GE(*record->ended_at, before);
  }
  // The two grounding events come in the order the flights were queued.
  EXPECT_EQ(sent[0]["id"], g1.id);
  EXPECT_EQ(sent[0]["status"], "grounded");
  EXPECT_EQ(sent[1]["id"], g2.id);
  EXPECT_FALSE(state_->airdock->is_active("gold"));
  EXPECT_TRUE(state_->airdock->is_active("silver"));
  // Only the running gold flight is signalled; silver's running flight and its queued flight are
  // left alone.
  EXPECT_TRUE(signalled(*mine));
  EXPECT_FALSE(signalled(*theirs));
}

// Silver's bot is removed so its queued flight has no record any more; grounding gold must still
// leave silver's id in the queue.
TEST_F(FlightQueue, AnIdWhoseRecordIsGoneKeepsItsPlace) {
  const auto g = queue("gold");
  const auto s = queue("silver");
  ASSERT_TRUE(state_->airdock->remove("silver"));
  airdock_api::stop_bot_flights(*state_, "gold");
  EXPECT_EQ(queued(), std::vector<std::string>{s.id});
  EXPECT_EQ(state_->airdock->flight(g.id)->status, FlightStatus::grounded);
}

// A plain file where the flights folder belongs makes storing the new flight fail.
TEST_F(FlightQueue, ARefusedStoreLeavesQueueNotifierAndEventsUntouched) {
  auto plan = state_->airdock->save(test_support::sample_plan("gold")).value();
  const fs::path flights = engine_core::paths::airdock_dir() / "flights";
  test_support::write_file(flights, "a file where the folder would go");
  // Nothing may have happened before the store: the queue, the events, the scheduler signal and
  // the bot's active mark all stay as they were.
  auto refused = airdock_api::queue_flight(*state_, plan, FlightMode::test, {"test", nullptr, "hub"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not save ")) << refused.error();
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(flight_events().empty());
  EXPECT_FALSE(signalled(state_->airdock_runs.scheduler));
  EXPECT_FALSE(state_->airdock->is_active("gold"));
}

// After a successful queue the flights folder is replaced by a file, so the next save fails while
// the in-memory flight says flying.
TEST_F(FlightQueue, AFailedSaveIsAnnouncedAllTheSame) {
  auto f = queue("gold");
  // Clears the queuing event, so only the save's own event is counted below.
  flight_events();
  fs::remove_all(engine_core::paths::airdock_dir() / "flights");
  test_support::write_file(engine_core::paths::airdock_dir() / "flights", "in the way");
  f.status = FlightStatus::flying;
  airdock_api::save_flight(*state_, f);
  auto sent = flight_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["status"], "flying");
  // The stored record keeps its last saved status, queued, even though flying was announced.
  EXPECT_EQ(state_->airdock->flights("gold", 1).at(0).status, FlightStatus::queued);
  const std::string log = test_support::read_file(home_.data_root() / "engine" / "logs" / "engine.log");
  EXPECT_NE(log.find(" airdock: could not save flight " + f.id + ": Could not save "), std::string::npos)
      << log;
}

}  // namespace

// `n` counts UTF-8 characters, not bytes; the ellipsis is added only when text was cut, so
// "abcdef" at 6 and empty text at 0 come back unchanged, while "ab" at 0 becomes the ellipsis
// alone.
TEST(ClipChars, CutsByCharactersAndMarksOnlyACut) {
  using zorvelle_engine::airdock_api::clip_chars;
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"abcdef", 3, "abc\u2026"},
      {"abcdef", 6, "abcdef"},
      {"", 0, ""},
      {"ab", 0, "\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},              // two-byte characters count once
      {"\xf0\x9f\xa6\x8a\xf0\x9f\xa6\x8a", 1, "\xf0\x9f\xa6\x8a\u2026"},  // never half a fox
  };
  // The case's text and bound are printed with a failure so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(clip_chars(c.text, c.n), c.expected) << c.text << " " << c.n;
}
