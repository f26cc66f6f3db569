#pragma once
// An abortable task: a coroutine spawned on its own strand (or on a worker's context, which
// one thread runs) with a cancellation signal. abort() delivers terminal cancellation there,
// so it is safe from any thread.
// Exceptions that escape the coroutine are reported through io::report_error.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace io {

class Task {
 public:
  Task() = default;
  bool valid() const { return state_ != nullptr; }
  void abort() const;
  bool finished() const;

  struct State;

 private:
  friend Task spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, std::string);
  std::shared_ptr<State> state_;
};

// Starts `coro` at once; `what` names it in error reports.
Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> coro,
           std::string what = "task");

// Waits `d` on the calling coroutine's executor; cancellation ends the wait with an error.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace io
