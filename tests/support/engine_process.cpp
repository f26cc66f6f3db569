#include "engine_process.hpp"

#include "temp_home.hpp"

#include <engine_core/runtime/runtime_port.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

bool process_ends(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r == 1;
}

long status_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

namespace {

// Any port the system chose for us: only as good as the moment it was read.
unsigned short system_port() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The runtime's fixed port lies in the same range; an engine there would block it.
    if (ntohs(a.sin_port) != 48500) return ntohs(a.sin_port);
  }
}

bool bindable(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the engine binds
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the system gives to outgoing connections.
unsigned ephemeral_low() {
  unsigned low = 0, high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  return low;
}

// Another user may not be able to reach the build folder at all: root's clones lie under
// /root, mode 0700. That user runs the program from a folder of its own in the temporary
// folder, holding links to the program and to the build's shared libraries (copies where a
// link cannot cross filesystems). Nothing about the clone's folders is changed.
// Sanitizer reports name a folder in the build folder, which that user cannot reach either
// (the runtime then stops the program): they go to one in the staged folder instead, and are
// moved where the sanitizer pass looks once the program has ended. Gives that folder of the
// pass's, if any.
fs::path redirect_reports(const fs::path& staged, std::map<std::string, std::string>& vars, const RunAs& user) {
  fs::path original;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    auto it = vars.find(name);
    if (it == vars.end()) continue;
    auto& options = it->second;
    auto at = options.find("log_path=");
    if (at == std::string::npos) continue;
    const auto start = at + std::string_view("log_path=").size();
    const auto end = options.find(':', start);
    const fs::path path = options.substr(start, end == std::string::npos ? std::string::npos : end - start);
    original = path.parent_path();
    const fs::path reports = staged / "sanitizer-reports";
    fs::create_directories(reports);
    if (::chown(reports.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown failed: " + reports.string());
    options.replace(start, path.string().size(), (reports / path.filename()).string());
  }
  return original;
}

fs::path stage_for_another_user(const fs::path& binary, std::map<std::string, std::string>& vars) {
  std::string tmpl = (fs::temp_directory_path() / "zorvelle-engine-as-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = tmpl;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  auto place = [&](const fs::path& from) {
    std::error_code ec;
    fs::create_hard_link(from, dir / from.filename(), ec);
    if (ec) fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
  };
  place(binary);
  // Sanitized builds link the engine's own libraries as shared ones, found in the build folder.
  bool libraries = false;
  const fs::path root = build_file("");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && (name == "CMakeFiles" || it.depth() >= 3)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && name.starts_with("lib") && name.ends_with(".so")) {
      place(it->path());
      libraries = true;
    }
  }
  if (libraries) {
    auto& path = vars["LD_LIBRARY_PATH"];
    path = dir.string() + (path.empty() ? "" : ":" + path);
  }
  return dir;
}

}  // namespace

fs::path build_file(std::string_view below) {
  // The build folder is the nearest folder above the running program that holds CMake's cache.
  static const fs::path root = [] {
    std::error_code ec;
    auto dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty(); dir = dir.parent_path()) {
      if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
      if (dir == dir.root_path()) break;
    }
    throw std::runtime_error("no build folder above this test program");
  }();
  return root / below;
}

unsigned short free_port() {
  constexpr unsigned first = 20000, last = 32000;
  static std::mutex m;
  static unsigned next = first + static_cast<unsigned>(::getpid()) * 613u % (last - first);
  std::lock_guard lock(m);
  if (ephemeral_low() < last) return system_port();
  const char* dir = "/tmp/zorvelle-test-ports";
  ::mkdir(dir, 0700);
  for (unsigned tries = 0; tries < last - first; ++tries) {
    auto port = static_cast<unsigned short>(first + (next++ - first) % (last - first));
    auto path = std::string(dir) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the lock stays held until this process exits
  }
  return system_port();
}

namespace {
std::atomic<bool> runtime_port_fixed{false};
}  // namespace

unsigned short runtime_port() {
  if (runtime_port_fixed) return kRuntimePort;
  static const unsigned short own = free_port();
  return own;
}

FixedRuntimePort::FixedRuntimePort(Lock lock) {
  if (lock == Lock::take) {
    lock_fd_ = ::open("/tmp/zorvelle-runtime.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ < 0) throw std::runtime_error("cannot open /tmp/zorvelle-runtime.lock");
    while (::flock(lock_fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw std::runtime_error("cannot lock /tmp/zorvelle-runtime.lock");
  }
  runtime_port_fixed = true;
  engine_core::ollama::set_port(kRuntimePort);
}

FixedRuntimePort::~FixedRuntimePort() {
  runtime_port_fixed = false;
  engine_core::ollama::set_port(runtime_port());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool port_open(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::optional<RunAs> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) throw std::runtime_error("no user nobody to run the engine as");
  return RunAs{nobody->pw_uid, nobody->pw_gid};
}

EngineProcess::EngineProcess(const fs::path& binary, const std::vector<std::string>& args,
                             const fs::path& home, const std::map<std::string, std::string>& env,
                             std::optional<RunAs> user) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars.erase("USERPROFILE");
  vars.erase("ZORVELLE_ENGINE_PORT");
  vars.erase("ZORVELLE_ENGINE_IDLE_SECS");
  vars["HOME"] = home.string();
  // Tests never reach the maker's real backend: unless a test names its fake, the backend
  // is a loopback port where nothing listens.
  vars["ZORVELLE_BACKEND_URL"] = "http://127.0.0.1:9";
  // Nor the machine's runtime port, unless a test is about that port.
  vars.erase("ZORVELLE_TEST_RUNTIME_PORT");
  if (runtime_port() != kRuntimePort) vars["ZORVELLE_TEST_RUNTIME_PORT"] = std::to_string(runtime_port());
  for (const auto& [k, v] : env) vars[k] = v;
  fs::path program = binary;
  if (user) {
    staged_ = stage_for_another_user(binary, vars);
    reports_ = redirect_reports(staged_, vars, *user);
    program = staged_ / binary.filename();
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int rc = 0;
  if (user) {
    // posix_spawn cannot change the user: fork, and only system calls until the exec.
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) rc = errno;
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Reads after the exit must not hang on a descriptor a grandchild still holds.
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

EngineProcess::~EngineProcess() {
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  std::error_code ec;
  if (!reports_.empty())
    for (fs::directory_iterator it(staged_ / "sanitizer-reports", ec), end; !ec && it != end; it.increment(ec))
      fs::copy_file(it->path(), reports_ / it->path().filename(), fs::copy_options::overwrite_existing, ec);
  if (!staged_.empty()) fs::remove_all(staged_, ec);
}

void EngineProcess::signal(int sig) {
  if (!result_) ::kill(pid_, sig);
}

bool EngineProcess::running() {
  if (result_) return false;
  int st = 0;
  auto r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    RunResult res;
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    result_ = res;
    return false;
  }
  return true;
}

std::optional<RunResult> EngineProcess::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    ::usleep(10'000);
  }
  // The child is gone: drain what it printed.
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
  };
  if (out_fd_ >= 0) drain(out_fd_, result_->out);
  if (err_fd_ >= 0) drain(err_fd_, result_->err);
  return result_;
}

RunResult run_engine(const fs::path& binary, const std::vector<std::string>& args, const fs::path& home,
                     const std::map<std::string, std::string>& env, std::optional<RunAs> user) {
  EngineProcess p(binary, args, home, env, user);
  auto r = p.wait(std::chrono::seconds(30));
  if (!r) throw std::runtime_error("engine command did not finish");
  return *r;
}

std::string engine_log(const fs::path& home) {
  return read_file(home / ".zorvelle" / "engine" / "logs" / "engine.log");
}

std::vector<std::string> log_lines(const fs::path& home) {
  std::vector<std::string> lines;
  auto text = engine_log(home);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace test_support
