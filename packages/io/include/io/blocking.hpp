#pragma once
// co_await io::blocking(fn): runs fn on the blocking pool and resumes the caller on its
// own executor with fn's result (or exception).
//
// Cancellation never crosses to the pool: the job always runs to its end unaware of it.
// A caller cancelled meanwhile is resumed when the job ends, on its own executor, with
// operation_aborted; the job's result is dropped. Resuming it earlier would free the
// caller's frame under a job that may point into it. (Boost 1.81's co_spawn onto the pool
// forwards cancellation there with a pointer that may already be freed.)
#include <io/runtime.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace io {

namespace detail {

// The jobs one execution context has on the pool. Its teardown waits for them to hand their
// results over: a job's end posts to the caller's executor and lets go of its copies of it,
// which must not happen to a context already freed (a test's context, torn down mid-job).
class BlockingJobs : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& ctx);
  void started();
  void ended();

 private:
  void shutdown() override;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
  R get() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  void get() {
    if (error) std::rethrow_exception(error);
  }
};

// One waiter for one pool job. A cancellation only marks the waiter; the job's end sends
// the handler home with the result, or with operation_aborted when it was marked.
template <class R, class Handler>
class BlockingWait : public std::enable_shared_from_this<BlockingWait<R, Handler>> {
 public:
  explicit BlockingWait(Handler h)
      : handler_(std::move(h)),
        home_(
            asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  const Handler& handler() const { return handler_; }

  // On the waiter's executor, before the job is queued.
  void listen_for_cancel() {
    if (!slot_.is_connected()) return;
    // Weak: a waiter whose result never gets home (its context torn down) must not keep
    // itself, and through its handler the caller's frames, alive in a cycle.
    slot_.assign([weak = this->weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) {
        std::lock_guard g(self->mu_);
        self->cancelled_ = true;
      }
    });
  }

  // On the pool, once the job ended.
  void finish(Outcome<R> outcome) {
    {
      std::lock_guard g(mu_);
      if (cancelled_) {
        if constexpr (!std::is_void_v<R>) outcome.value.reset();  // dropped here, on the pool
        outcome.error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      }
    }
    auto home = std::move(home_);
    // The slot belongs to the waiter's executor: cleared there, never from the pool.
    asio::post(home, [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      std::move(self->handler_)(std::move(outcome));
    });
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  Handler handler_;
  asio::any_io_executor home_;
  asio::cancellation_slot slot_;
};

template <class R>
struct StartBlocking {
  template <class Handler, class Fn>
  void operator()(Handler&& handler, Fn fn) const {
    auto wait = std::make_shared<BlockingWait<R, std::decay_t<Handler>>>(std::forward<Handler>(handler));
    wait->listen_for_cancel();
    auto& jobs = asio::use_service<BlockingJobs>(
        asio::query(asio::get_associated_executor(wait->handler()), asio::execution::context));
    auto& pool = blocking_pool();
    jobs.started();
    try {
      asio::post(pool, [wait, fn = std::optional<Fn>(std::move(fn)), jobs = &jobs]() mutable {
        {
          // Whatever the job owns is gone before its caller resumes, and everything of the
          // caller's before its context may be torn down.
          Outcome<R> outcome;
          {
            Fn job = std::move(*fn);
            fn.reset();
            try {
              if constexpr (std::is_void_v<R>)
                job();
              else
                outcome.value.emplace(job());
            } catch (...) {
              outcome.error = std::current_exception();
            }
          }
          wait->finish(std::move(outcome));
        }
        wait.reset();
        jobs->ended();
      });
    } catch (...) {
      jobs.ended();
      throw;
    }
  }
};

template <class R, class Fn>
asio::awaitable<R> run_blocking(Fn fn) {
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome<R>)>(
      StartBlocking<R>{}, asio::use_awaitable, std::move(fn));
  co_return outcome.get();
}

}  // namespace detail

// g++ 12 destroys an object with a destructor made inside a co_await expression twice
// (a lambda holding a path or a shared_ptr was freed twice). So fn is either a named
// callable passed as an lvalue (copied here, outside the caller's expression) or one that
// owns nothing (captures pointers and numbers only).
template <class F>
auto blocking(F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<Fn>,
                "io::blocking: pass a named callable, or capture pointers and numbers only");
  using R = std::invoke_result_t<Fn&>;
  return detail::run_blocking<R>(Fn(std::forward<F>(fn)));
}

}  // namespace io
