#pragma once
// Broadcast channel over a ring of N slots. Each receiver has its own cursor and sees
// only values sent after it subscribed. A receiver that falls more than N behind is
// told how many it lost and goes on with the oldest value still kept.
#include <io/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <variant>
#include <vector>

namespace io {

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

template <class T>
class Broadcast {
  struct Core {
    explicit Core(std::size_t cap) : ring(cap) {}
    std::mutex mu;
    detail::WaitList waiters;
    std::vector<std::optional<T>> ring;
    std::uint64_t head = 0;  // sequence number of the next value
    // Changed under `mu`; read without it by publishers asking whether anyone listens.
    std::atomic<std::size_t> receivers{0};
    bool closed = false;
  };

 public:
  using Item = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), cursor_(o.cursor_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
        cursor_ = o.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // Next value, a lag report, or Closed. Cancellable, but a value taken just before the
    // cancel goes with it: to wait with a time-out, use recv_until rather than a race.
    boost::asio::awaitable<Item> recv() {
      auto core = core_;
      if (!core) co_return Item(Closed{});
      for (;;) {
        if (auto item = try_recv()) co_return std::move(*item);
        co_await detail::park(core, [c = core.get(), cur = cursor_] { return c->head > cur || c->closed; });
      }
    }

    // As recv, but nothing once `deadline` passes first; a value sent meanwhile waits for
    // the next call. Unlike racing recv against a timer, a time-out never drops a value.
    boost::asio::awaitable<std::optional<Item>> recv_until(boost::asio::steady_timer::time_point deadline) {
      auto core = core_;
      if (!core) co_return Item(Closed{});
      for (;;) {
        if (auto item = try_recv()) co_return item;
        if (!co_await detail::park_until(
                core, [c = core.get(), cur = cursor_] { return c->head > cur || c->closed; }, deadline))
          co_return std::nullopt;
      }
    }

    // True once recv would answer at once (a value, a lag report or the close), false once
    // `deadline` passes first. Takes nothing, so it may race other waits in an `||`.
    boost::asio::awaitable<bool> ready_until(boost::asio::steady_timer::time_point deadline) {
      auto core = core_;
      if (!core) co_return true;
      bool ready = co_await detail::park_until(
          core, [c = core.get(), cur = cursor_] { return c->head > cur || c->closed; }, deadline);
      co_return ready;
    }

    std::optional<Item> try_recv() {
      if (!core_) return Item(Closed{});
      std::lock_guard g(core_->mu);
      auto cap = core_->ring.size();
      if (core_->head - cursor_ > cap) {
        auto oldest = core_->head - cap;
        auto missed = oldest - cursor_;
        cursor_ = oldest;
        return Item(Lagged{missed});
      }
      if (cursor_ < core_->head) {
        return Item(*core_->ring[cursor_++ % cap]);
      }
      if (core_->closed) return Item(Closed{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> c, std::uint64_t cursor) : core_(std::move(c)), cursor_(cursor) {}
    void drop() {
      // Held here until after the unlock: the last reference frees the mutex too.
      auto core = std::move(core_);
      if (!core) return;
      std::lock_guard g(core->mu);
      --core->receivers;
    }
    std::shared_ptr<Core> core_;
    std::uint64_t cursor_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Returns false (and drops the value) when nobody listens.
  bool send(T value) {
    std::lock_guard g(core_->mu);
    if (core_->receivers == 0 || core_->closed) return false;
    core_->ring[core_->head % core_->ring.size()] = std::move(value);
    ++core_->head;
    core_->waiters.wake_all();
    return true;
  }

  // As send, but the value is made (by `make()`) only when somebody will receive it.
  template <class Make>
  bool send_made(Make&& make) {
    std::lock_guard g(core_->mu);
    if (core_->receivers == 0 || core_->closed) return false;
    core_->ring[core_->head % core_->ring.size()] = make();
    ++core_->head;
    core_->waiters.wake_all();
    return true;
  }

  Receiver subscribe() {
    std::lock_guard g(core_->mu);
    ++core_->receivers;
    return Receiver(core_, core_->head);
  }

  std::size_t receiver_count() const { return core_->receivers.load(std::memory_order_acquire); }

  void close() {
    std::lock_guard g(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->waiters.wake_all();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace io
