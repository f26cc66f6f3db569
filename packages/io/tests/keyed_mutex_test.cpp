// The per-key lock table: one holder per key, other keys unaffected, and no entry left
// behind by holders or by waiters that gave up.
#include "run_to_end.hpp"

#include <io/keyed_mutex.hpp>
#include <io/notify.hpp>
#include <io/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using test_support::run_to_end;

asio::awaitable<void> turns(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Takes the key's lock, notes its name in `log`, and holds the lock until `go` fires.
asio::awaitable<void> writer(io::KeyedMutex* m, std::string key, std::string name, std::vector<std::string>* log,
                             io::Notify* go, io::Notify* done) {
  auto g = co_await m->lock(std::move(key));
  log->push_back(name);
  co_await go->wait();
  done->notify_one();
}

}  // namespace

TEST(KeyedMutex, OneKeyHasOneHolderInArrivalOrderWhileOtherKeysGoOn) {
  run_to_end([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    io::KeyedMutex m;
    std::vector<std::string> log;
    io::Notify go1, go2, go3, done1, done2, done3;
    auto t1 = io::spawn(ex, writer(&m, "/s/a.png", "first", &log, &go1, &done1));
    co_await turns(3);
    auto t2 = io::spawn(ex, writer(&m, "/s/a.png", "second", &log, &go2, &done2));
    co_await turns(3);
    auto t3 = io::spawn(ex, writer(&m, "/s/b.png", "other", &log, &go3, &done3));
    co_await turns(3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "other"})) << "the second waits for the first";
    EXPECT_EQ(m.size(), 2u);
    go1.notify_one();
    co_await done1.wait();
    co_await turns(3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "other", "second"}));
    go2.notify_one();
    go3.notify_one();
    co_await done2.wait();
    co_await done3.wait();
    co_await turns(3);
    EXPECT_EQ(m.size(), 0u) << "no entry outlives its last user";
  }());
}

TEST(KeyedMutex, AWaiterThatGivesUpLeavesNeitherTheLockNorAnEntry) {
  run_to_end([]() -> asio::awaitable<void> {
    io::KeyedMutex m;
    auto held = co_await m.lock("/s/a.json");
    auto r = co_await ([&]() -> asio::awaitable<void> { auto g = co_await m.lock("/s/a.json"); }() || turns(5));
    EXPECT_EQ(r.index(), 1u);
    held.release();
    EXPECT_EQ(m.size(), 0u);
    // Free at once: the waiter that left was not handed the lock.
    auto again = co_await (m.lock("/s/a.json") || turns(5));
    EXPECT_EQ(again.index(), 0u);
    if (again.index() == 0) {
      EXPECT_TRUE(std::get<0>(again).owns_lock());
    }
  }());
}
