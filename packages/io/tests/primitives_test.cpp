// The async toolkit under concurrency and cancellation: waits must honour per-operation
// cancellation without losing or leaking what they wait for.
#include <io/async_mutex.hpp>
#include <io/blocking.hpp>
#include <io/broadcast.hpp>
#include <io/latch.hpp>
#include <io/notify.hpp>
#include <io/oneshot.hpp>
#include <io/rounds.hpp>
#include <io/runtime.hpp>
#include <io/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Runs `coro` on a multi-threaded context and returns its result.
template <class T>
T run(asio::awaitable<T> coro, unsigned threads = 4) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(asio::make_strand(ctx), std::move(coro), asio::use_future);
  std::vector<std::thread> ts;
  auto guard = asio::make_work_guard(ctx);
  for (unsigned i = 0; i < threads; ++i) ts.emplace_back([&] { ctx.run(); });
  auto result = [&] {
    if constexpr (std::is_void_v<T>) {
      fut.get();
    } else {
      return fut.get();
    }
  };
  struct Join {
    asio::io_context& c;
    std::vector<std::thread>& t;
    decltype(guard)& g;
    ~Join() {
      g.reset();
      c.stop();
      for (auto& th : t) th.join();
    }
  } join{ctx, ts, guard};
  return result();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Tells when the last copy of whatever holds it is gone.
struct OnLastRelease {
  std::promise<void> gone;
  ~OnLastRelease() { gone.set_value(); }
};

// Counts coroutine frames as they are destroyed, whether they ran or were given up first.
struct FrameEnd {
  std::shared_ptr<std::atomic<int>> count;
  std::shared_ptr<io::Notify> notify;
  ~FrameEnd() {
    ++*count;
    notify->notify_one();
  }
};

}  // namespace

TEST(Notify, KeepsOnePermitWhenNobodyWaits) {
  run([]() -> asio::awaitable<void> {
    io::Notify n;
    n.notify_one();
    n.notify_one();  // still one permit
    co_await n.wait();
    auto second = co_await (n.wait() || sleep_for(50ms));
    EXPECT_EQ(second.index(), 1u) << "a second wait must not find another permit";
  }());
}

TEST(Notify, CancelledWaitLeavesThePermitForTheNext) {
  run([]() -> asio::awaitable<void> {
    io::Notify n;
    auto r = co_await (n.wait() || sleep_for(20ms));  // the wait loses and is cancelled
    EXPECT_EQ(r.index(), 1u);
    n.notify_one();  // no waiter left: becomes a permit, not a wake-up of the dead waiter
    auto r2 = co_await (n.wait() || sleep_for(2s));
    EXPECT_EQ(r2.index(), 0u);
  }());
}

TEST(Rounds, KeepsNoPermitButReachesAnArmedTicket) {
  run([]() -> asio::awaitable<void> {
    io::Rounds r;
    auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
    auto later = [] { return std::chrono::steady_clock::now() + 30s; };
    auto armed = r.ticket();
    r.wake_all();  // before the wait itself: the armed ticket still sees it
    EXPECT_TRUE(co_await r.wait_after(armed, later()));
    // A ticket taken after the round does not see it: nothing was kept for later waiters.
    EXPECT_FALSE(co_await r.wait_after(r.ticket(), soon()));
  }());
}

TEST(Rounds, WakesEveryArmedWaiter) {
  run([]() -> asio::awaitable<void> {
    auto r = std::make_shared<io::Rounds>();
    auto woken = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto all = std::make_shared<io::Latch>();
    auto ex = co_await asio::this_coro::executor;
    auto armed = r->ticket();
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          ex,
          [r, woken, finished, all, armed]() -> asio::awaitable<void> {
            if (co_await r->wait_after(armed, std::chrono::steady_clock::now() + 30s)) ++*woken;
            if (++*finished == 3) all->raise();
          },
          asio::detached);
    r->wake_all();
    co_await all->wait();
    EXPECT_EQ(woken->load(), 3);
  }());
}

TEST(Notify, WaitUntilEndsAtTheDeadlineOrTakesThePermit) {
  run([]() -> asio::awaitable<void> {
    io::Notify n;
    auto after = [](auto d) { return asio::steady_timer::clock_type::now() + d; };
    const bool idle = co_await n.wait_until(after(20ms));
    EXPECT_FALSE(idle) << "nothing stored and nobody wakes it";
    n.notify_one();  // the timed-out wait is gone: this is kept for the next
    const bool stored = co_await n.wait_until(after(1h));
    EXPECT_TRUE(stored);
    const bool again = co_await n.wait_until(after(20ms));
    EXPECT_FALSE(again) << "the permit was taken once";
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&n] { n.notify_one(); });  // runs once the wait below is parked
    const bool woken = co_await n.wait_until(after(1h));
    EXPECT_TRUE(woken);
  }());
}

TEST(AsyncMutex, CancelledWaiterNeitherTakesNorLeaksTheLock) {
  run([]() -> asio::awaitable<void> {
    io::AsyncMutex m;
    auto held = co_await m.lock();
    // A waiter that gives up while queued.
    auto r = co_await ([&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }() || sleep_for(20ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(m.is_locked());
    held.release();
    EXPECT_FALSE(m.is_locked()) << "the cancelled waiter must not have been handed the lock";
    auto again = co_await (m.lock() || sleep_for(2s));
    EXPECT_EQ(again.index(), 0u);
  }());
}

TEST(AsyncMutex, FifoAndExclusiveUnderManyTasks) {
  auto order = run([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<io::AsyncMutex>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<std::vector<int>>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<io::Notify>();
    auto first = co_await m->lock();
    std::vector<io::Task> tasks;
    for (int i = 0; i < 20; ++i) {
      // Coroutine lambdas take their state as parameters: captures would die with the lambda.
      tasks.push_back(io::spawn(
          ex, [](auto m, auto inside, auto seen, int i, auto ended, auto done) -> asio::awaitable<void> {
            auto g = co_await m->lock();
            EXPECT_EQ(inside->fetch_add(1), 0);
            seen->push_back(i);
            // Let the others run while this one holds the lock.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            inside->fetch_sub(1);
            ++*ended;
            done->notify_one();
          }(m, inside, seen, i, ended, done)));
      // Queued in a known order: the next one starts once this one waits.
      while (m->waiting() < std::size_t(i) + 1) co_await asio::post(ex, asio::use_awaitable);
    }
    first.release();
    while (ended->load() < 20) co_await done->wait();
    co_return *seen;
  }());
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(Broadcast, ReceiversSeeOnlyLaterValuesAndSkipLag) {
  run([]() -> asio::awaitable<void> {
    io::Broadcast<int> bus(4);
    EXPECT_FALSE(bus.send(1)) << "nobody listens: dropped";
    auto early = bus.subscribe();
    EXPECT_TRUE(bus.send(2));
    auto late = bus.subscribe();
    for (int i = 3; i <= 8; ++i) bus.send(i);
    // `late` missed 2 only by subscribing after it; it lags 6-4=2 behind on the ring of 4.
    auto a = co_await late.recv();
    EXPECT_TRUE(std::holds_alternative<io::Lagged>(a));
    if (!std::holds_alternative<io::Lagged>(a)) co_return;
    EXPECT_EQ(std::get<io::Lagged>(a).missed, 2u);
    auto b = co_await late.recv();
    EXPECT_EQ(std::get<int>(b), 5);
    auto c = co_await early.recv();
    EXPECT_EQ(std::get<io::Lagged>(c).missed, 3u);  // 2,3,4 overwritten
    EXPECT_EQ(std::get<int>(co_await early.recv()), 5);
  }());
}

TEST(Broadcast, WaitingReceiverWakesAndCancelLosesNothing) {
  run([]() -> asio::awaitable<void> {
    auto bus = std::make_shared<io::Broadcast<int>>(8);
    auto rx = bus->subscribe();
    auto cancelled = co_await (rx.recv() || sleep_for(20ms));
    // The operators flatten the item variant: index 3 is the timer's branch.
    EXPECT_EQ(cancelled.index(), 3u);
    auto ex = co_await asio::this_coro::executor;
    // The send waits one turn of the loop, so it normally finds the receive parked; either
    // order must deliver the value.
    io::spawn(ex, [](auto bus) -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      bus->send(42);
    }(bus));
    auto got = co_await rx.recv();
    EXPECT_EQ(std::get<int>(got), 42);
    bus->close();
    EXPECT_TRUE(std::holds_alternative<io::Closed>(co_await rx.recv()));
  }());
}

// A receive with a deadline that passes just as values arrive: each value is received
// once, in order, whichever way each crossing goes; a time-out only means "not yet".
TEST(Broadcast, ReceiveUntilADeadlineNeverDropsAValue) {
  asio::io_context ctx;
  auto bus = std::make_shared<io::Broadcast<int>>(4096);
  auto rx = bus->subscribe();
  constexpr int kValues = 2000;
  std::vector<int> got;
  int timeouts = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (static_cast<int>(got.size()) < kValues) {
          // Already passed: the time-out and the next send land in the same turns.
          auto item = co_await rx.recv_until(std::chrono::steady_clock::now());
          if (!item) {
            ++timeouts;
            continue;
          }
          got.push_back(std::get<int>(*item));
        }
      },
      asio::detached);
  for (int i = 0; i < kValues; ++i) asio::post(ctx, [&bus, i] { bus->send(i); });
  ctx.run();
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
  // With nothing sent, a passed deadline answers at once.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await rx.recv_until(std::chrono::steady_clock::now()));
      },
      asio::detached);
  ctx.restart();
  ctx.run();
}

TEST(OneShot, DroppedSenderWakesWithNothingAndDroppedReceiverFailsSend) {
  run([]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = io::OneShot<int>::make();
      auto ex = co_await asio::this_coro::executor;
      io::spawn(ex, [](io::OneShot<int>::Sender tx) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto dropped = std::move(tx);
      }(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = io::OneShot<std::string>::make();
      { auto gone = std::move(rx); }
      auto back = tx.send("hello");
      EXPECT_EQ(back, std::optional<std::string>("hello"));
    }
    {
      auto [tx, rx] = io::OneShot<int>::make();
      EXPECT_FALSE(tx.send(7).has_value());
      EXPECT_EQ(co_await rx.recv(), 7);
    }
  }());
}

// A receiver dropped after its sender holds the last reference to the shared state: it must
// not unlock the state's mutex after freeing it (a GPU grant's receiver did, and the engine
// aborted under load). A ThreadSanitizer build reports such an unlock as a use after free.
TEST(OneShot, ReceiverDroppedAfterItsSenderLeavesNothingFreedInUse) {
  for (int i = 0; i < 1000; ++i) {
    auto [tx, rx] = io::OneShot<int>::make();
    { auto gone = std::move(tx); }
    { auto gone = std::move(rx); }
  }
}

// The same for a broadcast receiver that outlives its channel: its drop must unlock the
// shared state's mutex before letting the state go.
TEST(Broadcast, ReceiverDroppedAfterItsChannelLeavesNothingFreedInUse) {
  for (int i = 0; i < 1000; ++i) {
    std::optional<io::Broadcast<int>::Receiver> rx;
    {
      io::Broadcast<int> channel(4);
      rx.emplace(channel.subscribe());
    }
    rx.reset();
  }
}

TEST(Task, AbortCancelsAWaitingTaskFromAnotherThread) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto n = std::make_shared<io::Notify>();
    auto started = std::make_shared<io::Notify>();
    auto reached_end = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto frame_gone = std::make_shared<io::Notify>();
    auto t = io::spawn(ex, [](auto n, auto started, auto reached_end, auto end) -> asio::awaitable<void> {
      started->notify_one();
      co_await n->wait();
      *reached_end = true;
    }(n, started, reached_end, std::make_shared<FrameEnd>(ended, frame_gone)));
    // An abort that lands before the task parks still ends it: its next wait is cancelled.
    co_await started->wait();
    std::thread([t] { t.abort(); }).join();
    while (ended->load() == 0) co_await frame_gone->wait();
    // The task is marked finished by its completion, just after its frame goes.
    while (!t.finished()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(*reached_end);
    n->notify_one();  // no waiter left: kept as a permit, nothing crashes
  }());
}

TEST(Blocking, RunsOffTheWorkersAndCarriesResultsAndErrors) {
  run([]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto other = co_await io::blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(other, caller);
    EXPECT_EQ(co_await io::blocking([] { return 6 * 7; }), 42);
    bool threw = false;
    try {
      co_await io::blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Blocking, AJobThatOwnsItsStateReleasesItOnce) {
  auto owned = std::make_shared<std::string>(100, 'x');
  run([](std::shared_ptr<std::string> owned) -> asio::awaitable<void> {
    auto job = [owned, copy = *owned] { return owned->size() + copy.size(); };
    EXPECT_EQ(co_await io::blocking(job), 200u);
  }(owned));
  EXPECT_EQ(owned.use_count(), 1);
}

// A caller cancelled while its job runs is resumed only once the job ended (the job may
// point into the caller's frame). Cancellation never reaches the pool.
TEST(Blocking, ACancelledCallerIsResumedOnlyAfterItsJobEnded) {
  auto result = std::make_shared<int>(7);
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  std::atomic<bool> job_ended{false}, ended_before_resume{false};
  std::string outcome;
  asio::io_context ctx;  // one thread: what is posted after the abort runs after it
  auto work = asio::make_work_guard(ctx);
  auto last = std::make_shared<OnLastRelease>();
  auto gone = last->gone.get_future();
  std::promise<void> finished;
  auto task = io::spawn(
      ctx.get_executor(),
      [](std::shared_ptr<OnLastRelease> last, std::shared_ptr<int> result, std::shared_future<void> gate,
         std::promise<void>* started, std::atomic<bool>* job_ended, std::atomic<bool>* ended_before_resume,
         std::string* outcome, std::promise<void>* finished) -> asio::awaitable<void> {
        // `last` first: the job's last copy lets go of it after the result.
        auto job = [last, result, gate, started, job_ended] {
          started->set_value();
          gate.wait();
          *job_ended = true;
          return result;
        };
        try {
          co_await io::blocking(job);
          *outcome = "result";
        } catch (const boost::system::system_error& e) {
          *outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
        *ended_before_resume = job_ended->load();
        finished->set_value();
      }(std::move(last), result, gate, &started, &job_ended, &ended_before_resume, &outcome, &finished));
  std::thread worker([&] { ctx.run(); });
  started.get_future().wait();
  task.abort();
  std::promise<void> aborted;
  asio::post(ctx, [&] { aborted.set_value(); });
  aborted.get_future().wait();
  release.set_value();
  finished.get_future().wait();
  work.reset();
  worker.join();
  EXPECT_TRUE(outcome == "aborted" || outcome == "result") << outcome;
  EXPECT_TRUE(ended_before_resume.load()) << "the caller was resumed before its job ended";
  // The job's copy of the result and the result itself are gone once the job ended.
  gone.wait();
  EXPECT_EQ(result.use_count(), 1);
}

namespace {
// Says when its context's teardown begins: services are shut down newest first.
struct TeardownProbe : asio::execution_context::service {
  using key_type = TeardownProbe;
  static inline asio::execution_context::id id;
  explicit TeardownProbe(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override { began.set_value(); }
  std::promise<void> began;
};
}  // namespace

// A context torn down while a job it started still runs (a test's own context, stopped
// mid-call) waits for that job to hand its result over: the job's end never posts to or
// lets go of a freed context (a sanitizer build watches), the teardown ends after it, and
// the caller's frames are freed with the context (the leak check watches).
TEST(Blocking, AContextTornDownMidJobWaitsForTheJob) {
  using Start = std::function<void(asio::io_context&, asio::awaitable<void>)>;
  const std::pair<const char*, Start> cases[] = {
      {"co_spawn on the context",
       [](asio::io_context& ctx, asio::awaitable<void> coro) { asio::co_spawn(ctx, std::move(coro), asio::detached); }},
      {"a task: on a strand, with a cancellation slot",
       [](asio::io_context& ctx, asio::awaitable<void> coro) { (void)io::spawn(ctx.get_executor(), std::move(coro)); }},
  };
  for (const auto& [name, start] : cases) {
    SCOPED_TRACE(name);
    auto ctx = std::make_unique<asio::io_context>();
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    std::atomic<bool> job_ended{false}, ended_before_teardown{false};
    start(*ctx, [](std::promise<void>* started, std::shared_future<void> gate,
                   std::atomic<bool>* job_ended) -> asio::awaitable<void> {
      auto job = [started, gate, job_ended] {
        started->set_value();
        gate.wait();
        *job_ended = true;
      };
      co_await io::blocking(job);
    }(&started, gate, &job_ended));
    std::thread runner([&] { ctx->run(); });
    started.get_future().wait();
    ctx->stop();
    runner.join();
    auto teardown_began = asio::use_service<TeardownProbe>(*ctx).began.get_future();
    std::thread teardown([&] {
      ctx.reset();
      ended_before_teardown = job_ended.load();
    });
    teardown_began.wait();
    release.set_value();
    teardown.join();
    EXPECT_TRUE(ended_before_teardown.load()) << "the context was gone before its job ended";
  }
}

// Many callers given up at random moments of their jobs, from several workers at once:
// nothing is used after it is freed (a sanitizer build watches) and every job ends.
TEST(Blocking, CallersGivenUpInFlightLeaveNothingBehind) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  constexpr int kCallers = 2000;
  run([](std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto frames = std::make_shared<std::atomic<int>>(0);
    auto notify = std::make_shared<io::Notify>();
    std::vector<io::Task> tasks;
    for (int i = 0; i < kCallers; ++i) {
      tasks.push_back(io::spawn(ex,
                                [](std::shared_ptr<FrameEnd> end, std::shared_ptr<std::atomic<int>> ended,
                                   int i) -> asio::awaitable<void> {
                                  auto job = [ended, i] {
                                    volatile int spin = 0;
                                    for (int k = 0; k < (i % 7) * 1000; ++k) spin = spin + 1;
                                    ++*ended;
                                    return i;
                                  };
                                  co_await io::blocking(job);
                                }(std::make_shared<FrameEnd>(frames, notify), ended, i)));
      if (i % 2 == 0) tasks.back().abort();
    }
    for (auto& t : tasks) t.abort();
    // A caller given up resumes only after its job ended: once every frame is gone, so is
    // every job.
    while (frames->load() < kCallers) co_await notify->wait();
  }(ended));
  EXPECT_EQ(ended->load(), kCallers);
}

// An exception that escapes a handler (Beast's parser throws from inside its reads) is
// reported, and the worker goes on with the next handler instead of ending the process.
TEST(Workers, AHandlerThatThrowsIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> reported;
  io::set_error_sink([&](std::string_view what) { reported.emplace_back(what); });
  asio::io_context ctx;
  bool after = false;
  asio::post(ctx, [] { throw std::length_error("field value too large"); });
  asio::post(ctx, [&] { after = true; });
  io::run_guarded(ctx);
  io::set_error_sink(nullptr);
  EXPECT_TRUE(after);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("field value too large"), std::string::npos);
}
