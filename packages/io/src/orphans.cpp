#include "children.hpp"

#include <io/child_exit.hpp>
#include <io/orphans.hpp>
#include <io/runtime.hpp>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace io {

namespace detail {

Started& started() {
  static auto* s = new Started;
  return *s;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;

std::atomic<bool> reaping{false};

// The parent pid from /proc/<pid>/stat (after the command name, which may hold anything).
pid_t parent_of(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return -1;
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  std::string_view s(buf, n);
  auto close = s.rfind(')');
  if (close == std::string_view::npos || close + 4 >= s.size()) return -1;
  // ") S <ppid> ..."
  return static_cast<pid_t>(std::strtol(buf + close + 4, nullptr, 10));
}

std::vector<pid_t> orphans() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      if (parent_of(e->d_name) == self) children.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  auto& s = detail::started();
  std::lock_guard g(s.mu);
  std::erase_if(children, [&](pid_t p) { return s.pids.contains(p); });
  return children;
}

void end_one(pid_t pid) {
  // Not reaped yet, so the pid (and a group it leads) is still this process's.
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  reaping.store(true);
  return true;
}

pid_t reap_child(pid_t pid, int* status, int options) {
  auto r = ::waitpid(pid, status, options);
  if (r == pid) {
    {
      auto& s = detail::started();
      std::lock_guard g(s.mu);
      s.pids.erase(pid);
    }
    // Orphans only come to a reaper; anywhere else a child not started here is someone's own.
    if (reaping.load()) asio::post(blocking_pool(), [] { (void)end_orphans(); });
  }
  return r;
}

int end_orphans() {
  if (!reaping.load()) return 0;
  auto found = orphans();
  for (pid_t pid : found) {
    end_one(pid);
    when_exited(pid, [pid] { reap(pid); });
  }
  return static_cast<int>(found.size());
}

bool exited_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1;
}

void end_orphans_within(std::chrono::milliseconds limit) {
  if (!reaping.load()) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = orphans();
    if (found.empty()) return;
    for (pid_t pid : found) end_one(pid);
    for (pid_t pid : found) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (exited_within(pid, left)) reap(pid);
    }
  }
}

}  // namespace io
