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
#include <pthread.h>
#include <signal.h>
#include <cstdlib>
#include <linux/close_range.h>
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include "pidfd.hpp"

extern char** environ;

namespace io {

namespace {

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
  // An inherited token of this engine's own data folder is an earlier engine's, which the
  // next start would take for a leftover's: only this engine's own stands for the folder.
  std::string owners;
  const std::string_view own = detail::owner_token();
  const std::string_view own_scope = own.substr(0, own.find('-') + 1);
  if (auto it = vars.find(detail::kOwnerVar); it != vars.end()) {
    for (const auto& token : detail::owner_tokens(it->second))
      if (!token.starts_with(own_scope)) owners += (owners.empty() ? "" : ":") + std::string(token);
    vars.erase(it);
  }
  if (!o.on_its_own) owners += (owners.empty() ? "" : ":") + detail::owner_token();
  if (!owners.empty()) vars[detail::kOwnerVar] = owners;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Where posix_spawnp would find the program: argv[0] itself when it holds a "/", else the
// first executable regular file of that name on the engine's PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  for (;;) {
    auto end = dirs.find(':');
    std::string dir(dirs.substr(0, end));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(end + 1);
  }
}

// The highest descriptor open now; only for kernels without close_range.
int highest_open_fd() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  } else {
    highest = static_cast<int>(std::min(::sysconf(_SC_OPEN_MAX), 65536L));
  }
  return highest;
}

// Puts `from` at `to` in the child; a descriptor already in place keeps it past the exec.
bool place_fd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

bool open_at(const char* path, int flags, int to) {
  int fd = ::open(path, flags, 0600);
  if (fd < 0) return false;
  if (fd == to) return true;
  bool ok = ::dup2(fd, to) == to;
  ::close(fd);
  return ok;
}

// In the child, between fork and exec: system calls only (the engine's other threads may
// hold any lock, the allocator's included). Gives the errno that stopped it.
[[noreturn]] void become_child(const SpawnOptions& o, const char* program, char* const* argv,
                               char* const* envp, int capture_write, pid_t parent, int report, int highest_fd) {
  // Signals stay blocked (the parent blocked them around the fork) until every handler of
  // the engine's is gone: one caught here would run the engine's handler in the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool ok = true;
  if (o.new_process_group) ok = ::setpgid(0, 0) == 0;
  // A child the engine owns dies with it, even when the engine is killed and cannot end it;
  // the check after covers an engine that died before the signal was asked for.
  if (ok && !o.on_its_own) {
    ok = ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
    if (ok && ::getppid() != parent) {
      errno = ESRCH;
      ok = false;
    }
  }
  if (ok) ok = o.stdin_fd >= 0 ? place_fd(o.stdin_fd, 0) : open_at("/dev/null", O_RDONLY, 0);
  if (ok) {
    if (capture_write >= 0) {
      ok = place_fd(capture_write, 1) && open_at("/dev/null", O_WRONLY, 2);
    } else if (o.stdout_fd >= 0 && o.stderr_fd >= 0) {
      ok = place_fd(o.stdout_fd, 1) && place_fd(o.stderr_fd, 2);
    } else if (o.output_file) {
      ok = open_at(o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 1) && ::dup2(1, 2) == 2;
    } else {
      ok = open_at("/dev/null", O_WRONLY, 1) && open_at("/dev/null", O_WRONLY, 2);
    }
  }
  // Nothing else of the engine's crosses the exec (the report pipe closes with it). Older
  // kernels know close_range without its flag, or not at all: then everything but the report
  // pipe is closed now, up to the highest descriptor the engine had open before the fork.
  if (ok && ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    const auto below = static_cast<unsigned>(report);
    if ((below > 3 && ::syscall(SYS_close_range, 3u, below - 1, 0u) != 0) ||
        ::syscall(SYS_close_range, below + 1, ~0u, 0u) != 0) {
      for (int fd = 3; fd <= highest_fd; ++fd)
        if (fd != report) ::close(fd);
    }
  }
  if (ok && o.cwd) ok = ::chdir(o.cwd->c_str()) == 0;
  if (ok) ::execve(program, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::expected<Child, std::string> spawn_process(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected(std::string("no program given"));
  auto program = find_program(o.argv[0]);
  if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));

  auto env_strings = build_env(o);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (o.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // The child writes here why it could not run the program; the exec closes it unwritten.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::string e = std::strerror(errno);
    for (int fd : pipe_fds)
      if (fd >= 0) ::close(fd);
    return std::unexpected(std::move(e));
  }

  const pid_t parent = ::getpid();
  const int highest_fd = highest_open_fd();
  sigset_t all, before;
  sigfillset(&all);
  auto& started = detail::started();
  std::unique_lock noted(started.mu);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0)
    become_child(o, program->c_str(), argv.data(), envp.data(), pipe_fds[1], parent, report[1], highest_fd);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid > 0) started.pids.insert(pid);
  noted.unlock();
  ::close(report[1]);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  int child_errno = 0;
  if (pid > 0) {
    ssize_t n = 0;
    do {
      n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = 0;
  }
  ::close(report[0]);
  if (pid < 0 || child_errno != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pid > 0) (void)wait_process(pid);  // it has already ended
    return std::unexpected(std::string(std::strerror(pid < 0 ? fork_errno : child_errno)));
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
