#pragma once
// A wake-up notifier that counts its rounds: wake_all wakes whoever waits now and keeps no
// permit. A waiter that must not miss a round falling between its last check and its wait
// takes a ticket before the check and waits from that ticket.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace io {

class Rounds {
 public:
  Rounds() : core_(std::make_shared<Core>()) {}
  Rounds(const Rounds&) = delete;
  Rounds& operator=(const Rounds&) = delete;

  // Ends every wait, and every wait_after whose ticket was taken before this call.
  void wake_all() {
    std::lock_guard g(core_->mu);
    ++core_->rounds;
    core_->waiters.wake_all();
  }

  // Arms a wait: a wake_all from now on ends wait_after(ticket, ...).
  std::uint64_t ticket() const {
    std::lock_guard g(core_->mu);
    return core_->rounds;
  }

  // True once wake_all ran after `ticket` was taken, false at `deadline`. Cancellable.
  boost::asio::awaitable<bool> wait_after(std::uint64_t ticket, boost::asio::steady_timer::time_point deadline) {
    auto core = core_;
    co_return co_await detail::park_until(core, [c = core.get(), ticket] { return c->rounds != ticket; },
                                          deadline);
  }

 private:
  struct Core {
    std::mutex mu;
    detail::WaitList waiters;
    std::uint64_t rounds = 0;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace io
