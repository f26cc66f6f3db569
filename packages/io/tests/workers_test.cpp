// The workers: connections spread over one context per thread, a throwing handler reported
// instead of ending the process, every context stopped and joined on stop(), and no context
// needing a descriptor of its own once it runs.
#include <io/runtime.hpp>
#include <io/sanitized.hpp>
#include <io/task.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

TEST(Workers, SpreadsInTurnAndEachContextRunsOnOneThread) {
  io::Workers workers(3);
  std::vector<asio::any_io_executor> given;
  for (int i = 0; i < 6; ++i) given.push_back(workers.next());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(given[i], given[i + 3]);
    EXPECT_TRUE(io::single_threaded(given[i]));
  }
  EXPECT_NE(given[0], given[1]);
  EXPECT_NE(given[1], given[2]);

  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(3);
  std::promise<void> all_ran;
  int left = 30;
  for (int i = 0; i < 30; ++i)
    asio::post(given[i % 3], [&, i] {
      std::lock_guard g(mu);
      seen[i % 3].insert(std::this_thread::get_id());
      if (--left == 0) all_ran.set_value();
    });
  std::thread runner([&] { workers.run(); });
  all_ran.get_future().wait();
  workers.stop();
  runner.join();
  std::set<std::thread::id> threads;
  for (const auto& s : seen) {
    EXPECT_EQ(s.size(), 1u);
    threads.insert(s.begin(), s.end());
  }
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Workers, AThrowingHandlerIsReportedAndTheWorkerGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  io::set_error_sink([&](std::string_view what) {
    std::lock_guard g(mu);
    reports.emplace_back(what);
  });
  io::Workers workers(2);
  auto ex = workers.next();
  std::promise<void> after;
  asio::post(ex, [] { throw std::runtime_error("field value too large"); });
  asio::post(ex, [&] { after.set_value(); });
  std::thread runner([&] { workers.run(); });
  after.get_future().wait();
  workers.stop();
  runner.join();
  io::set_error_sink({});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("field value too large"), std::string::npos);
}

TEST(Workers, ATaskOnAWorkerIsAbortedFromAnotherThread) {
  io::Workers workers(2);
  std::promise<void> started, unwound;
  struct Unwound {
    std::promise<void>* p;
    ~Unwound() { p->set_value(); }
  };
  auto task = io::spawn(
      workers.next(),
      [](std::promise<void>* s, std::promise<void>* u) -> asio::awaitable<void> {
        Unwound on_exit{u};
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        s->set_value();
        co_await forever.async_wait(asio::use_awaitable);
      }(&started, &unwound),
      "waiting task");
  std::thread runner([&] { workers.run(); });
  started.get_future().wait();
  task.abort();  // from this thread, not the worker's
  unwound.get_future().wait();
  workers.stop();
  runner.join();
}

// Out of descriptors but for the one an accepted connection takes, a context that has served
// nothing yet must still take it: the context's own descriptors were made with the workers.
const bool kSanitized = io::sanitized_process();

TEST(Workers, AFreshContextTakesASocketWithNoDescriptorToSpare) {
  if (kSanitized) GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
  io::Workers workers(4);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(hogs.back());
  hogs.pop_back();
  std::string failure;
  try {
    asio::ip::tcp::socket socket(workers.next());
    boost::system::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) failure = ec.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(failure, "");
}

// One worker per CPU the process may run on, as `taskset` or a container's mask allows,
// not one per CPU of the machine.
TEST(Workers, OnePerCpuOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(io::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(io::usable_cpus(), 1u);
  {
    io::Workers workers;
    EXPECT_EQ(workers.size(), 1u);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}
