#include <io/child_exit.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/syscall.h>
#include <unistd.h>

namespace io {

namespace asio = boost::asio;

asio::awaitable<void> exited(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) co_return;
  // A pidfd turns readable when its process exits.
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  boost::system::error_code ec;
  co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace io
