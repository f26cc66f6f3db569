#pragma once
// A shared single flight: callers that arrive while a call is running wait for its answer
// instead of starting their own; an arrival after it ended starts a new one. The call runs
// as a task of its own, so a waiter that is cancelled (a client leaving) leaves the call
// and the other waiters alone; every waiter gets the answer, failures included, exactly as
// the call gave it.
#include <io/detail/wait_list.hpp>
#include <io/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace io {

template <class T>
class SingleFlight {
 public:
  using Call = std::function<boost::asio::awaitable<T>()>;

  SingleFlight() : core_(std::make_shared<Core>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The answer of the call in flight, or of `call` started now on the caller's executor.
  // Cancellable: a cancelled waiter throws operation_aborted; the call goes on.
  boost::asio::awaitable<T> run(Call call) {
    auto core = core_;
    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      std::lock_guard g(core->mu);
      if (!core->current) {
        core->current = std::make_shared<Flight>();
        lead = true;
      }
      flight = core->current;
    }
    if (lead) {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, fly(core, flight, std::move(call)), boost::asio::detached);
    }
    co_await detail::park(flight, [f = flight.get()] { return f->value.has_value() || f->error; });
    std::lock_guard g(flight->mu);
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->value;
  }

  // Whether a call is running now (tests).
  bool in_flight() const {
    std::lock_guard g(core_->mu);
    return core_->current != nullptr;
  }

 private:
  struct Flight {
    std::mutex mu;
    detail::WaitList waiters;
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Core {
    mutable std::mutex mu;
    std::shared_ptr<Flight> current;
  };

  static boost::asio::awaitable<void> fly(std::shared_ptr<Core> core, std::shared_ptr<Flight> flight,
                                          Call call) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await call());
    } catch (...) {
      error = std::current_exception();
    }
    {
      // Ended: whoever comes next starts a new call.
      std::lock_guard g(core->mu);
      if (core->current == flight) core->current.reset();
    }
    std::lock_guard g(flight->mu);
    flight->value = std::move(value);
    flight->error = error;
    flight->waiters.wake_all();
  }

  std::shared_ptr<Core> core_;
};

}  // namespace io
