// The shared single flight: joiners share one call's answer, failures included; an arrival
// after a call ended starts a new one; a waiter that leaves leaves the call running.
#include "run_to_end.hpp"

#include <io/notify.hpp>
#include <io/single_flight.hpp>
#include <io/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

namespace asio = boost::asio;

namespace {

using Answer = std::expected<int, std::string>;

// The call under test: counts its starts and holds each answer until the gate opens.
struct Upstream {
  int calls = 0;
  io::Notify gate;
  std::vector<Answer> answers;  // one per call, in order
  io::SingleFlight<Answer>::Call call() {
    return [this]() -> asio::awaitable<Answer> {
      auto n = calls++;
      co_await gate.wait();
      co_return answers.at(n);
    };
  }
};

// One caller: says it arrived (run() joins or starts a flight before it first waits), then
// keeps the answer and says it got one.
asio::awaitable<void> caller(io::SingleFlight<Answer>* flight, Upstream* up, io::Notify* arrived,
                             std::optional<Answer>* out, io::Notify* done) {
  arrived->notify_one();
  *out = co_await flight->run(up->call());
  done->notify_one();
}

using test_support::run_to_end;

struct Caller {
  io::Notify arrived, done;
  std::optional<Answer> answer;
  io::Task task;
};

void start(Caller& c, io::SingleFlight<Answer>& flight, Upstream& up, const asio::any_io_executor& ex) {
  c.task = io::spawn(ex, caller(&flight, &up, &c.arrived, &c.answer, &c.done), "caller");
}

}  // namespace

TEST(SingleFlight, AFailureReachesThoseWaitingAndNotThoseWhoComeAfter) {
  run_to_end([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    io::SingleFlight<Answer> flight;
    Upstream up;
    up.answers = {std::unexpected(std::string("The runtime is down.")), Answer(7)};
    Caller a, b, later;
    start(a, flight, up, ex);
    start(b, flight, up, ex);
    co_await a.arrived.wait();
    co_await b.arrived.wait();
    EXPECT_TRUE(flight.in_flight());
    up.gate.notify_one();
    co_await a.done.wait();
    co_await b.done.wait();
    EXPECT_EQ(up.calls, 1);
    const std::optional<Answer> failed = Answer(std::unexpected(std::string("The runtime is down.")));
    EXPECT_EQ(a.answer, failed);
    EXPECT_EQ(b.answer, failed);
    EXPECT_FALSE(flight.in_flight());

    // The failed call is over: a new arrival makes its own call and sees its own answer.
    start(later, flight, up, ex);
    co_await later.arrived.wait();
    up.gate.notify_one();
    co_await later.done.wait();
    EXPECT_EQ(up.calls, 2);
    EXPECT_EQ(later.answer, Answer(7));
  }());
}

TEST(SingleFlight, AWaiterThatLeavesLeavesTheCallToTheOthers) {
  run_to_end([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    io::SingleFlight<Answer> flight;
    Upstream up;
    up.answers = {Answer(3)};
    Caller leader, joiner;
    start(leader, flight, up, ex);
    start(joiner, flight, up, ex);
    co_await leader.arrived.wait();
    co_await joiner.arrived.wait();
    leader.task.abort();  // the one that started the call goes away
    up.gate.notify_one();
    co_await joiner.done.wait();
    EXPECT_EQ(up.calls, 1);
    EXPECT_EQ(joiner.answer, Answer(3));
    EXPECT_FALSE(leader.answer.has_value());
  }());
}
