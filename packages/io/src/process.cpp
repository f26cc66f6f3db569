#include "children.hpp"

#include <io/orphans.hpp>
#include <io/process.hpp>
#include <io/process_ref.hpp>

#include <algorithm>
#include <dirent.h>
#include <map>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include "pidfd.hpp"

extern char** environ;

namespace io {

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t attr;
  Attr() { posix_spawnattr_init(&attr); }
  ~Attr() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> build_env(const SpawnOptions& o) {
  std::map<std::string, std::string> vars;
  if (o.env) {
    vars = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : o.env_overrides) vars[k] = v;
  // The mark decides, once this child's descendants are orphaned, whether they are ended.
  // Owners' tokens are kept side by side, so that an engine started by another leaves the
  // other's mark in place.
  std::string owners;
  if (auto it = vars.find(detail::kOwnerVar); it != vars.end()) {
    for (const auto& token : detail::owner_tokens(it->second))
      if (token != detail::owner_token()) owners += (owners.empty() ? "" : ":") + std::string(token);
    vars.erase(it);
  }
  if (!o.on_its_own) owners += (owners.empty() ? "" : ":") + detail::owner_token();
  if (!owners.empty()) vars[detail::kOwnerVar] = owners;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::expected<Child, std::string> spawn_process(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected(std::string("no program given"));
  FileActions fa;
  Attr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  int pipe_fds[2] = {-1, -1};
  if (o.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa.fa, o.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.capture_stdout) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_adddup2(&fa.fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (o.stdout_fd >= 0 && o.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.fa, o.stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&fa.fa, o.stderr_fd, 2);
  } else if (o.output_file) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, o.cwd->c_str());

  auto env_strings = build_env(o);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  auto& started = detail::started();
  std::unique_lock noted(started.mu);
  int rc = ::posix_spawnp(&pid, argv[0], &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc == 0) started.pids.insert(pid);
  noted.unlock();
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return Child{pid, pipe_fds[0]};
}

int wait_process(pid_t pid) {
  int st = 0;
  for (;;) {
    auto r = reap_child(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::optional<int> try_wait_process(pid_t pid) {
  int st = 0;
  auto r = reap_child(pid, &st, WNOHANG);
  if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (r < 0) return -1;  // not our child (or already reaped): it is not running for us
  return std::nullopt;
}

std::optional<CapturedOutput> run_capture(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.capture_stdout = true;
  auto child = spawn_process(o);
  if (!child) return std::nullopt;
  CapturedOutput result;
  char buf[4096];
  for (;;) {
    auto n = ::read(child->stdout_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child->stdout_fd);
  result.status = wait_process(child->pid);
  return result;
}

std::expected<CapturedOutput, std::string> run_collect_errors(const std::vector<std::string>& argv) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    auto err = std::string(std::strerror(errno));
    ::close(null_fd);
    return std::unexpected(err);
  }
  SpawnOptions o;
  o.argv = argv;
  o.stdout_fd = null_fd;
  o.stderr_fd = pipe_fds[1];
  auto child = spawn_process(o);
  ::close(null_fd);
  ::close(pipe_fds[1]);
  if (!child) {
    ::close(pipe_fds[0]);
    return std::unexpected(child.error());
  }
  CapturedOutput result;
  char buf[4096];
  for (;;) {
    auto n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  result.status = wait_process(child->pid);
  return result;
}

namespace {

int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

std::optional<CapturedOutput> run_capture_within(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.argv = argv;
  o.capture_stdout = true;
  o.new_process_group = true;  // so the kill at the limit also takes what the tool started
  auto child = spawn_process(o);
  if (!child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd lets one poll wait for both the end of the output and the exit.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));

  CapturedOutput result;
  bool eof = false, exited = false, failed = false;
  char buf[4096];
  while (!failed && !(eof && exited)) {
    int wait_ms = ms_left(deadline);
    if (wait_ms == 0) break;
    if (eof && pidfd < 0) {
      // No pidfd (old kernel): the output is closed, so the exit is close; check in short steps.
      if (auto st = try_wait_process(child->pid)) {
        ::close(child->stdout_fd);
        result.status = *st;
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int out_at = -1, pid_at = -1;
    if (!eof) {
      out_at = static_cast<int>(n);
      fds[n++] = {child->stdout_fd, POLLIN, 0};
    }
    if (!exited && pidfd >= 0) {
      pid_at = static_cast<int>(n);
      fds[n++] = {pidfd, POLLIN, 0};
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      auto got = ::read(child->stdout_fd, buf, sizeof buf);
      if (got > 0) {
        result.out.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        eof = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        failed = true;
      }
    }
    if (pid_at >= 0 && fds[pid_at].revents != 0) exited = true;
  }
  ::close(child->stdout_fd);
  if (pidfd >= 0) ::close(pidfd);
  if (failed || !(eof && exited)) {
    // The group id is still ours: the leader is not reaped before this kill.
    ::kill(-child->pid, SIGKILL);
    ::kill(child->pid, SIGKILL);
    wait_process(child->pid);
    return std::nullopt;
  }
  result.status = wait_process(child->pid);
  return result;
}

namespace {

using detail::open_pidfd;

bool fd_exited(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, wait_ms);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // readable, or it cannot be watched any more
}

void send_kill(int fd) { ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); }

}  // namespace

std::optional<ProcessRef> ProcessRef::of_child(pid_t pid) {
  int fd = open_pidfd(pid);
  if (fd < 0) return std::nullopt;
  return ProcessRef(pid, fd);
}

ProcessRef& ProcessRef::operator=(ProcessRef&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ProcessRef::~ProcessRef() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessRef::exited() const { return fd_ < 0 || fd_exited(fd_, 0); }

bool ProcessRef::exited_within(std::chrono::milliseconds limit) const {
  return fd_ < 0 || fd_exited(fd_, static_cast<int>(std::min<long long>(limit.count(), 1 << 30)));
}

void ProcessRef::kill_tree() const {
  if (fd_ < 0) return;
  struct Held {
    pid_t pid;
    int fd;
  };
  std::vector<Held> tree{{pid_, fd_}};
  if (!exited()) {
    std::multimap<pid_t, pid_t> kids;
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        auto pid = static_cast<pid_t>(std::atoi(e->d_name));
        kids.emplace(detail::parent_of(pid), pid);
      }
      ::closedir(d);
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
      auto [from, to] = kids.equal_range(tree[i].pid);
      for (auto it = from; it != to; ++it) {
        int fd = open_pidfd(it->second);
        if (fd < 0) continue;
        // Its parent still alive after the check, and it still alive: the pidfd is the child's.
        if (detail::parent_of(it->second) != tree[i].pid || fd_exited(tree[i].fd, 0) || fd_exited(fd, 0)) {
          ::close(fd);
          continue;
        }
        tree.push_back({it->second, fd});
      }
    }
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    send_kill(it->fd);
    if (it->fd != fd_) ::close(it->fd);
  }
}

}  // namespace io
