/*
 * Drives Lifecycle against a fake clock that moves only when a test advances it, so idle deadlines
 * are checked to the second. The engine turns idle once its idle time has passed since the last
 * activity. Creation, touch(), the release of a stream or job guard and the end of a hold each
 * count as activity, while open guards and a hold keep it from going idle. wait_idle completes
 * once that happens, and give_back_due reports a quiet spell once per spell.
 */
#include "host/lifecycle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zorvelle_engine::lifecycle::Lifecycle;

namespace {

// One fake clock is shared by every Lifecycle a Fixture makes, so advancing it moves all of them
// together.
struct Fixture {
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  std::shared_ptr<Lifecycle> make(std::optional<std::chrono::seconds> idle) {
    return Lifecycle::create(idle, clock, {.tick = 1ms});
  }
};

}  // namespace

TEST(IdleTracker, CountdownStartsAtCreationAndRestartsOnTouch) {
  Fixture f;
  auto lc = f.make(10s);
  f.clock->advance(9s);
  EXPECT_FALSE(lc->idle_now());
  lc->touch();
  f.clock->advance(9s);
  EXPECT_FALSE(lc->idle_now());
  f.clock->advance(1s);
  // Idle at exactly 10 s after the touch: 9 s plus 1 s reaches the period, so the deadline counts
  // as met when it is reached, not only when it is passed.
  EXPECT_TRUE(lc->idle_now());
}

TEST(IdleTracker, GuardsHoldTheEngineAndTheirReleaseRestartsTheCountdown) {
  Fixture f;
  auto lc = f.make(10s);
  {
    auto stream = lc->open_stream();
    auto job = lc->start_job();
    EXPECT_EQ(lc->connections(), 1u);
    EXPECT_EQ(lc->jobs(), 1u);
    f.clock->advance(1h);
    EXPECT_FALSE(lc->idle_now());
    auto moved = std::move(job);  // a moved-from guard releases nothing
    job.release();
    EXPECT_EQ(lc->jobs(), 1u);
    moved.release();
    moved.release();  // exactly once
    EXPECT_EQ(lc->jobs(), 0u);
    EXPECT_FALSE(lc->idle_now()) << "the stream still holds it";
  }
  EXPECT_EQ(lc->connections(), 0u);
  EXPECT_FALSE(lc->idle_now()) << "the release stamped the last activity";
  f.clock->advance(10s);
  EXPECT_TRUE(lc->idle_now());
}

TEST(IdleTracker, HoldKeepsItAndItsEndStartsAFullPeriod) {
  Fixture f;
  auto lc = f.make(0s);
  // An idle time of 0 s is already spent at creation.
  EXPECT_TRUE(lc->idle_now());
  lc->set_held(true);
  EXPECT_FALSE(lc->idle_now());
  f.clock->advance(5s);
  lc->set_held(true);  // staying held stamps nothing
  EXPECT_FALSE(lc->idle_now());
  auto lc2 = f.make(10s);
  lc2->set_held(true);
  f.clock->advance(1h);
  lc2->set_held(false);
  EXPECT_FALSE(lc2->idle_now());
  f.clock->advance(10s);
  EXPECT_TRUE(lc2->idle_now());
}

TEST(IdleTracker, IdleTimesBeyondTheClocksRangeSaturate) {
  Fixture f;
  // 10,000,000,000 s and the largest seconds value both lie past what the clock can count. Even
  // after 100,000 h, about 11 years, neither is idle, so the deadline saturates instead of
  // wrapping to an early one.
  for (auto idle : {std::chrono::seconds(10'000'000'000), std::chrono::seconds::max()}) {
    auto lc = f.make(idle);
    f.clock->advance(2s);
    EXPECT_FALSE(lc->idle_now()) << idle.count();
    f.clock->advance(100'000h);
    EXPECT_FALSE(lc->idle_now()) << idle.count();
  }
}

TEST(IdleTracker, StayNeverGoesIdle) {
  Fixture f;
  auto lc = f.make(std::nullopt);
  f.clock->advance(1000h);
  EXPECT_FALSE(lc->idle_now());
}

TEST(IdleTracker, WaitIdleCompletesOnceIdle) {
  Fixture f;
  auto lc = f.make(10s);
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, lc->wait_idle(), boost::asio::use_future);
  ctx.run_for(20ms);
  // The fake clock has not moved, so after 20 ms of real time the wait is still pending.
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  f.clock->advance(10s);
  ctx.run_for(2s);  // returns as soon as the wait completes
  EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
}

// Freed memory goes back to the system once per quiet spell: after the quiet time with no job,
// not while one runs, and again only after new activity.
TEST(IdleTracker, MemoryGoesBackOnceAQuietSpellBegins) {
  Fixture f;
  auto lc = Lifecycle::create(std::nullopt, f.clock, {.tick = 1ms, .quiet = 5s});
  f.clock->advance(4s);
  EXPECT_FALSE(lc->give_back_due()) << "not quiet long enough";
  f.clock->advance(1s);
  EXPECT_TRUE(lc->give_back_due());
  f.clock->advance(1h);
  EXPECT_FALSE(lc->give_back_due()) << "once per quiet spell";
  {
    auto job = lc->start_job();
    f.clock->advance(10s);
    EXPECT_FALSE(lc->give_back_due()) << "a job runs";
  }  // its end is activity: a new spell starts
  // The spell is counted from the job's end: 4 s after it falls short of the 5 s quiet time, and 5
  // s reaches it.
  f.clock->advance(4s);
  EXPECT_FALSE(lc->give_back_due());
  f.clock->advance(1s);
  EXPECT_TRUE(lc->give_back_due());
}
