#pragma once
// Unbounded first-in first-out channel with many senders and one receiver. The channel
// closes once every sender is gone; the receiver then drains what is left and gets nothing.
// Sending never waits, so a slow receiver never stalls a sender.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace io {

template <class T>
class Channel {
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
    Sender(const Sender& o) : core_(o.core_) {
      if (core_) {
        std::lock_guard g(core_->mu);
        ++core_->senders;
      }
    }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(core_, o.core_);
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T v) const {
      if (!core_) return false;
      std::lock_guard g(core_->mu);
      if (core_->receiver_gone) return false;
      core_->items.push_back(std::move(v));
      core_->waiters.wake_all();
      return true;
    }

    bool receiver_alive() const {
      if (!core_) return false;
      std::lock_guard g(core_->mu);
      return !core_->receiver_gone;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    void drop() {
      if (!core_) return;
      {
        std::lock_guard g(core_->mu);
        if (--core_->senders == 0) core_->waiters.wake_all();
      }
      core_.reset();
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

    // The next value, or nothing once the channel is closed and empty. Cancellable.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto core = core_;
      if (!core) co_return std::nullopt;
      co_await detail::park(core, [c = core.get()] { return !c->items.empty() || c->senders == 0; });
      std::lock_guard g(core->mu);
      if (core->items.empty()) co_return std::nullopt;
      T v = std::move(core->items.front());
      core->items.pop_front();
      co_return std::optional<T>(std::move(v));
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    void drop() {
      if (!core_) return;
      {
        std::lock_guard g(core_->mu);
        core_->receiver_gone = true;
        core_->items.clear();
      }
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make() {
    auto c = std::make_shared<Core>();
    c->senders = 1;
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace io
