/*
 * Runs coroutines detached, each behind a Task handle that can abort it. spawn gives the coroutine
 * a strand, or the executor itself when single_threaded reports one worker thread runs it, and
 * binds its cancellation slot to the state's signal. On completion done is set and any exception
 * except operation_aborted is passed to report_error under the given name. abort emits on the same
 * executor, so it never races the coroutine's own use of the slot.
 */
#include <io/runtime.hpp>
#include <io/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace io {

struct Task::State {
  explicit State(asio::any_io_executor s) : exec(std::move(s)) {}
  // A strand, unless the executor is a worker's: one thread runs it, which is enough.
  asio::any_io_executor exec;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

void Task::abort() const {
  if (!state_) return;
  // done is checked on the executor, so a coroutine that has already finished is not signalled.
  asio::dispatch(state_->exec, [s = state_] {
    if (!s->done.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const { return !state_ || state_->done.load(); }

Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> coro, std::string what) {
  Task t;
  t.state_ = std::make_shared<Task::State>(single_threaded(ex) ? ex : asio::make_strand(ex));
  auto s = t.state_;
  asio::co_spawn(
      s->exec, std::move(coro),
      asio::bind_cancellation_slot(s->signal.slot(), [s, what = std::move(what)](std::exception_ptr e) {
        s->done.store(true);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          // An aborted task ends quietly rather than as a failure.
          if (err.code() == asio::error::operation_aborted) return;  // aborted
          report_error(what + " failed: " + err.what());
        } catch (const std::exception& err) {
          report_error(what + " failed: " + err.what());
        } catch (...) {
          report_error(what + " failed");
        }
      }));
  return t;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace io
