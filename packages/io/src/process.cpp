#include <io/process.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.capture_stdout) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_adddup2(&fa.fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (o.stdout_fd >= 0 && o.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.fa, o.stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&fa.fa, o.stderr_fd, 2);
  } else if (o.output_file) {
    posix_spawn_file_actions_addopen(&fa.fa, 1, o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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
  int rc = ::posix_spawnp(&pid, argv[0], &fa.fa, &attr.attr, argv.data(), envp.data());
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
    auto r = ::waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::optional<int> try_wait_process(pid_t pid) {
  int st = 0;
  auto r = ::waitpid(pid, &st, WNOHANG);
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

}  // namespace io
