#pragma once
// FIFO asynchronous mutex, held across awaits. The lock is handed directly to the
// first waiter on unlock, so no waiter can be overtaken. A waiter cancelled while
// queued leaves the queue without the lock; one woken before the cancel got the lock
// and releases it through its guard.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace io {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    void release() {
      if (auto m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : core_(std::make_shared<Core>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto core = core_;
    co_await detail::park(core, [c = core.get()] {
      if (c->locked) return false;
      c->locked = true;
      return true;
    });
    co_return Guard(this);
  }

  // Takes the lock only when it is free and nobody queues for it.
  Guard try_lock() {
    std::lock_guard g(core_->mu);
    if (core_->locked) return Guard();
    core_->locked = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard g(core_->mu);
    return core_->locked;
  }

  // Tasks queued for the lock.
  std::size_t waiting() const {
    std::lock_guard g(core_->mu);
    return core_->waiters.size();
  }

 private:
  void unlock() {
    std::lock_guard g(core_->mu);
    // With a waiter the mutex stays locked: ownership passes straight to it.
    if (!core_->waiters.wake_one()) core_->locked = false;
  }

  struct Core {
    std::mutex mu;
    detail::WaitList waiters;
    bool locked = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace io
