#include <io/child_exit.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace io {

namespace asio = boost::asio;

namespace {

// One thread for the whole process, never torn down: children may outlive any owner.
struct Watcher {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  Watcher() {
    std::thread([this] {
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (...) {
          // A callback that threw: keep watching the others.
        }
      }
    }).detach();
  }
};

Watcher& watcher() {
  static auto* w = new Watcher;
  return *w;
}

}  // namespace

void when_exited(pid_t pid, std::function<void()> fn) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    fn();
    return;
  }
  auto& w = watcher();
  asio::post(w.ctx, [&w, fd, fn = std::move(fn)]() mutable {
    // A pidfd turns readable when its process exits.
    std::shared_ptr<asio::posix::stream_descriptor> watch;
    try {
      watch = std::make_shared<asio::posix::stream_descriptor>(w.ctx, fd);
    } catch (...) {
      // Not watched (the event loop refused the descriptor): the caller still hears once, at
      // once, as when there is no pidfd.
      ::close(fd);
      fn();
      return;
    }
    watch->async_wait(asio::posix::descriptor_base::wait_read,
                      [watch, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
  });
}

}  // namespace io
