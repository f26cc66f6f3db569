#include <io/child_exit.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <sys/wait.h>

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

constexpr std::chrono::milliseconds kLookAgain{250};

void look_until_exited(pid_t pid, std::shared_ptr<std::function<void()>> fn, std::shared_ptr<asio::steady_timer> timer) {
  siginfo_t info{};
  // WNOWAIT: the caller reaps. An error means it is not (or no longer) ours to wait for.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) {
    (*fn)();
    return;
  }
  timer->expires_after(kLookAgain);
  timer->async_wait([pid, fn, timer](const boost::system::error_code&) { look_until_exited(pid, fn, timer); });
}

}  // namespace

void when_exited(pid_t pid, std::function<void()> fn) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto& w = watcher();
  if (fd < 0) {
    // No pidfd (an old kernel, or no descriptor left): look again every little while, on the
    // watcher, never waiting for a process that may still run.
    asio::post(w.ctx, [&w, pid, fn = std::move(fn)]() mutable {
      look_until_exited(pid, std::make_shared<std::function<void()>>(std::move(fn)),
                        std::make_shared<asio::steady_timer>(w.ctx));
    });
    return;
  }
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

namespace {

void next_signal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<std::function<void()>> fn) {
  signals->async_wait([signals, fn](const boost::system::error_code& ec, int) {
    if (ec) return;
    (*fn)();
    next_signal(signals, fn);
  });
}

void next_round(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::function<void()>> fn,
                std::chrono::milliseconds round) {
  timer->expires_after(round);
  timer->async_wait([timer, fn, round](const boost::system::error_code& ec) {
    if (ec) return;
    (*fn)();
    next_round(timer, fn, round);
  });
}

}  // namespace

void watch_children(std::function<void()> on_signal, std::function<void()> on_round,
                    std::chrono::milliseconds round) {
  auto& w = watcher();
  asio::post(w.ctx, [&w, on_signal = std::move(on_signal), on_round = std::move(on_round), round]() mutable {
    auto signals = std::make_shared<asio::signal_set>(w.ctx);
    boost::system::error_code ec;
    signals->add(SIGCHLD, ec);
    if (!ec) {
      // Asio installs its handler without SA_RESTART: a child's exit would then break blocking
      // calls elsewhere (a lock on a file) with EINTR.
      struct sigaction action {};
      if (::sigaction(SIGCHLD, nullptr, &action) == 0) {
        action.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &action, nullptr);
      }
      next_signal(signals, std::make_shared<std::function<void()>>(std::move(on_signal)));
    }
    next_round(std::make_shared<asio::steady_timer>(w.ctx), std::make_shared<std::function<void()>>(std::move(on_round)),
               round);
  });
}

}  // namespace io
