#pragma once
// Unbounded queue with many senders and one receiver. The receiver drains what was sent,
// then learns that the last sender is gone; a push fails once the receiver is gone.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <utility>

namespace io {

template <class T>
class Mpsc {
  struct Core {
    std::mutex mu;
    detail::WaitList waiters;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        drop();
        core_ = o.core_;
        attach();
      }
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Never waits. False (the value dropped) when the receiver is gone.
    bool push(T v) {
      if (!core_) return false;
      std::lock_guard g(core_->mu);
      if (core_->receiver_gone) return false;
      core_->items.push_back(std::move(v));
      core_->waiters.wake_all();
      return true;
    }

    // Gives up this handle at once.
    void reset() { drop(); }

   private:
    friend class Mpsc;
    explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) { attach(); }
    void attach() {
      if (!core_) return;
      std::lock_guard g(core_->mu);
      ++core_->senders;
    }
    void drop() {
      auto core = std::move(core_);
      if (!core) return;
      std::lock_guard g(core->mu);
      if (--core->senders == 0) core->waiters.wake_all();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // The next value; nothing once the queue is empty and every sender is gone. Cancellable,
    // but a value taken just before the cancel goes with it: do not race it in a select.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto core = core_;
      if (!core) co_return std::nullopt;
      for (;;) {
        co_await detail::park(core, [c = core.get()] { return !c->items.empty() || c->senders == 0; });
        std::lock_guard g(core->mu);
        if (!core->items.empty()) {
          T v = std::move(core->items.front());
          core->items.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (core->senders == 0) co_return std::nullopt;
      }
    }

   private:
    friend class Mpsc;
    explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    void drop() {
      auto core = std::move(core_);
      if (!core) return;
      std::lock_guard g(core->mu);
      core->receiver_gone = true;
      core->items.clear();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make() {
    auto c = std::make_shared<Core>();
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace io
