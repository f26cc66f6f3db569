#pragma once
// One-shot reply. A dropped sender wakes the receiver with nothing; sending to a
// dropped receiver fails and hands the value back.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace io {

template <class T>
class OneShot {
  struct Core {
    std::mutex mu;
    detail::WaitList waiters;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Fails (returning the value) when the receiver is gone or a value was sent.
    std::optional<T> send(T v) {
      if (!core_) return std::optional<T>(std::move(v));
      {
        std::lock_guard g(core_->mu);
        if (core_->receiver_gone || core_->value) return std::optional<T>(std::move(v));
        core_->value = std::move(v);
        core_->sender_gone = true;
        core_->waiters.wake_all();
      }
      core_.reset();
      return std::nullopt;
    }

    bool receiver_alive() const {
      if (!core_) return false;
      std::lock_guard g(core_->mu);
      return !core_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    void drop() {
      if (!core_) return;
      {
        std::lock_guard g(core_->mu);
        core_->sender_gone = true;
        core_->waiters.wake_all();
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

    // The value, or nothing when the sender went away without sending. Cancellable.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto core = core_;
      if (!core) co_return std::nullopt;
      co_await detail::park(core, [c = core.get()] { return c->value.has_value() || c->sender_gone; });
      std::lock_guard g(core->mu);
      co_return std::exchange(core->value, std::nullopt);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    void drop() {
      if (!core_) return;
      {
        std::lock_guard g(core_->mu);
        core_->receiver_gone = true;
      }
      // After the unlock: when the sender is gone this frees the mutex too.
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make() {
    auto c = std::make_shared<Core>();
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace io
