#pragma once
// Waiters parked on a shared core (a `std::mutex mu` and a `WaitList waiters`).
//
// Each parked waiter waits on a timer of its own that never expires by itself: a waker
// marks it woken and cancels the timer under the core's mutex. A per-operation
// cancellation also ends the timer wait; the woken mark then tells the two apart, so
// a cancelled waiter leaves the queue with nothing, and one woken just before the
// cancel keeps what it was given (a permit, the lock, ...).
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

namespace io::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;  // guarded by the core's mutex
};

class WaitList {
 public:
  bool empty() const { return q_.empty(); }
  std::size_t size() const { return q_.size(); }
  void push(std::shared_ptr<Waiter> w) { q_.push_back(std::move(w)); }
  void remove(const std::shared_ptr<Waiter>& w) { q_.remove(w); }

  // Caller holds the core's mutex.
  bool wake_one() {
    if (q_.empty()) return false;
    wake(q_.front());
    q_.pop_front();
    return true;
  }
  void wake_all() {
    for (auto& w : q_) wake(w);
    q_.clear();
  }

 private:
  static void wake(const std::shared_ptr<Waiter>& w) {
    w->woken = true;
    w->timer.cancel();
  }
  std::list<std::shared_ptr<Waiter>> q_;
};

// Completes once `ready()` (run under the core's mutex) returns true, or when a waker
// wakes it: a wake-up hands over what was waited for (a permit, the lock) or follows a
// change that makes the waiter's condition true for good. False when `deadline` passes
// first; a wake-up and the deadline never both count (the woken mark, read under the
// mutex, decides), so nothing handed over is lost to a time-out. Throws operation_aborted
// when cancelled first.
template <class Core, class Ready>
asio::awaitable<bool> park_until(std::shared_ptr<Core> core, Ready ready,
                                 asio::steady_timer::time_point deadline) {
  {
    std::lock_guard g(core->mu);
    if (ready()) co_return true;
  }
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        std::lock_guard g(core->mu);
        if (ready()) {
          w->woken = true;
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
          return;
        }
        core->waiters.push(w);
        w->timer.expires_at(deadline);
        w->timer.async_wait(std::move(handler));
      },
      token);
  {
    std::lock_guard g(core->mu);
    if (w->woken) co_return true;
    core->waiters.remove(w);
  }
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

// park_until without a deadline.
template <class Core, class Ready>
asio::awaitable<void> park(std::shared_ptr<Core> core, Ready ready) {
  co_await park_until(std::move(core), std::move(ready), asio::steady_timer::time_point::max());
}

}  // namespace io::detail
