/*
 * Waits up to max for fd to turn readable, yielding true if it does first and false when the timer
 * ends first. The caller's descriptor is wrapped only for the wait and released on every way out,
 * so it is never closed here. The two waits race through the awaitable || operator, which cancels
 * the one still running.
 */
#include <io/readable.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace io {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> readable(int fd, std::chrono::milliseconds max) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watch(ex, fd);
  // Handed back before the end, whatever happens: the descriptor is the caller's.
  struct Release {
    asio::posix::stream_descriptor& d;
    ~Release() { d.release(); }
  } release{watch};
  asio::steady_timer timer(ex, max);
  auto ready = [&]() -> asio::awaitable<bool> {
    co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_return true;
  };
  auto expired = [&]() -> asio::awaitable<bool> {
    boost::system::error_code ec;
    // The error is ignored: this wait is cancelled whenever the descriptor wins.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  };
  auto result = co_await (ready() || expired());
  // Both branches yield bool, so whichever finished gives the result.
  co_return std::visit([](bool b) { return b; }, result);
}

}  // namespace io
