#pragma once
// Wake-up notifier: notify_one wakes one waiter, or keeps one permit when nobody waits.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace io {

class Notify {
 public:
  Notify() : core_(std::make_shared<Core>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::lock_guard g(core_->mu);
    if (!core_->waiters.wake_one()) core_->permit = true;
  }

  // Wakes every current waiter; keeps no permit.
  void notify_waiters() {
    std::lock_guard g(core_->mu);
    core_->waiters.wake_all();
  }

  // Completes when notified (or at once, taking the stored permit). Cancellable.
  boost::asio::awaitable<void> wait() {
    auto core = core_;
    co_await detail::park(core, [c = core.get()] { return std::exchange(c->permit, false); });
  }

  // As wait, but false once `deadline` passes first. A wake-up never goes to a wait that
  // timed out: it stays a permit for the next one (racing wait() against a timer could
  // drop it). Cancellable.
  boost::asio::awaitable<bool> wait_until(boost::asio::steady_timer::time_point deadline) {
    auto core = core_;
    auto parked =
        detail::park_until(core, [c = core.get()] { return std::exchange(c->permit, false); }, deadline);
    const bool woken = co_await std::move(parked);
    co_return woken;
  }

 private:
  struct Core {
    std::mutex mu;
    detail::WaitList waiters;
    bool permit = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace io
