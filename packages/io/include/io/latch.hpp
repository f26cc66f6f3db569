#pragma once
// A watched flag that is raised once and stays raised: raising wakes every waiter, and a
// task that starts waiting later sees it at once.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace io {

class Latch {
 public:
  Latch() : core_(std::make_shared<Core>()) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void raise() {
    std::lock_guard g(core_->mu);
    core_->raised = true;
    core_->waiters.wake_all();
  }

  bool raised() const {
    std::lock_guard g(core_->mu);
    return core_->raised;
  }

  // Completes once raised. Cancellable.
  boost::asio::awaitable<void> wait() {
    auto core = core_;
    co_await detail::park(core, [c = core.get()] { return c->raised; });
  }

 private:
  struct Core {
    std::mutex mu;
    detail::WaitList waiters;
    bool raised = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace io
