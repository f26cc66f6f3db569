#include "children.hpp"

#include <io/child_exit.hpp>
#include <io/orphans.hpp>
#include <io/runtime.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pidfd.hpp"

namespace io {

namespace detail {

Started& started() {
  static auto* s = new Started;
  return *s;
}

std::mutex scope_mu;
std::string scope = "0";

const std::string& owner_token() {
  // "<data folder>-<pid>-<start time>": the next engine of the same data folder tells an
  // earlier one's children by the first part, and whether that engine still runs by the
  // other two (a pid alone may have been taken again).
  static const std::string token = [] {
    std::lock_guard g(scope_mu);
    return scope + "-" + std::to_string(::getpid()) + "-" + std::to_string(start_time_of(::getpid()).value_or(0));
  }();
  return token;
}

bool zombie(pid_t pid) {
  std::string stat;
  if (!read_proc("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

std::optional<unsigned long long> start_time_of(pid_t pid) {
  std::string stat;
  if (!read_proc("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return std::nullopt;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 22; the fields after the command name start at the third.
  const char* at = stat.c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    at = std::strchr(at + 1, ' ');
    if (!at) return std::nullopt;
  }
  char* end = nullptr;
  auto value = std::strtoull(at + 1, &end, 10);
  if (end == at + 1) return std::nullopt;
  return value;
}

std::vector<std::string_view> owner_tokens(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    auto end = value.find(':');
    if (end != 0) out.push_back(value.substr(0, end));
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return out;
}

bool read_proc(const std::string& path, std::string& out, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  while (out.size() < limit) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

pid_t parent_of(pid_t pid) {
  std::string stat;
  if (!read_proc("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return -1;
  // ") S <ppid> ...": after the command name, which may hold anything.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

}  // namespace detail

namespace {

namespace asio = boost::asio;

std::atomic<bool> reaping{false};
constexpr std::chrono::milliseconds kOrphanRound{1000};
std::atomic<bool> scan_posted{false};

// Orphans seen, each watched until it exits and then reaped; true for the engine's own,
// which were ended when seen.
struct Orphans {
  // Held while orphans are listed and signalled, and around each one's reap: a listed pid
  // cannot be reaped (and taken by another process) before it is signalled.
  std::mutex mu;
  std::map<pid_t, bool> watched;
  std::set<pid_t> unwatched;  // watched without a pidfd: tried again at each scan
};

Orphans& orphan_table() {
  static auto* o = new Orphans;
  return *o;
}

using detail::open_pidfd;

// The engine's children. The kernel lists each thread's own, which costs a read per
// thread where a walk through /proc reads every process on the machine; the walk is
// only for kernels built without those lists.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  bool listed = false;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string list;
      if (!detail::read_proc(std::string("/proc/self/task/") + e->d_name + "/children", list, 1 << 20))
        continue;
      listed = true;
      const char* at = list.c_str();
      for (char* end = nullptr;; at = end) {
        long pid = std::strtol(at, &end, 10);
        if (end == at) break;
        out.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(d);
  }
  if (!listed) {
    const pid_t self = ::getpid();
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        auto pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (detail::parent_of(pid) == self) out.push_back(pid);
      }
      ::closedir(d);
    }
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether `pid` descends from a child the engine owns. The mark is an environment entry
// of the engine's own launches (see spawn_process): the environment is inherited through
// fork and exec, also across setsid and a new process group, where group and session ids
// are not, and an orphan's ancestry is gone by the time it arrives. An environment that
// cannot be read (a zombie's is empty, a set-uid program's is closed to us) is not ours.
bool owned(pid_t pid) {
  std::string env;
  if (!detail::read_proc("/proc/" + std::to_string(pid) + "/environ", env, 16u << 20)) return false;
  const std::string name = std::string(detail::kOwnerVar) + "=";
  std::string_view rest(env);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto entry = rest.substr(0, end);
    if (entry.starts_with(name)) {
      auto tokens = detail::owner_tokens(entry.substr(name.size()));
      return std::ranges::find(tokens, std::string_view(detail::owner_token())) != tokens.end();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void end_one(pid_t pid) {
  // Not reaped yet, so the pid (and a group it leads) is still this process's.
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void scan_soon() {
  if (!reaping.load() || scan_posted.exchange(true)) return;
  asio::post(blocking_pool(), [] {
    scan_posted.store(false);
    (void)end_orphans();
  });
}

// Never waits for a process that may still run: one that has not exited yet (no pidfd told
// us) stays watched, and a later scan tries again.
void reap_orphan(pid_t pid) {
  auto& table = orphan_table();
  bool reaped = false;
  {
    std::lock_guard g(table.mu);
    int st = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
      table.watched.erase(pid);
      table.unwatched.erase(pid);
      reaped = true;
    } else {
      table.unwatched.insert(pid);
    }
  }
  // What it started came to the engine as it ended.
  if (reaped) scan_soon();
}

bool anything_to_watch() {
  {
    auto& s = detail::started();
    std::lock_guard g(s.mu);
    if (!s.pids.empty()) return true;
  }
  auto& table = orphan_table();
  std::lock_guard g(table.mu);
  return !table.watched.empty();
}

}  // namespace

bool become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  reaping.store(true);
  // Orphans are seen as they come: an orphan that exits raises SIGCHLD here; one that
  // still runs raises nothing when it arrives, so a short round looks for those while the
  // engine has children at all.
  watch_children([] { scan_soon(); },
                 [] {
                   if (anything_to_watch()) scan_soon();
                 },
                 kOrphanRound);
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
    scan_soon();
  }
  return r;
}

int end_orphans() {
  if (!reaping.load()) return 0;
  auto& table = orphan_table();
  std::vector<pid_t> fresh;
  int ended = 0;
  {
    std::vector<pid_t> retry;
    {
      std::lock_guard g(table.mu);
      retry.assign(table.unwatched.begin(), table.unwatched.end());
    }
    for (pid_t pid : retry) reap_orphan(pid);
  }
  {
    std::lock_guard g(table.mu);
    auto found = children();
    {
      auto& s = detail::started();
      std::lock_guard started_lock(s.mu);
      std::erase_if(found, [&](pid_t p) { return s.pids.contains(p) || table.watched.contains(p); });
    }
    for (pid_t pid : found) {
      bool own = owned(pid);
      if (own) {
        end_one(pid);
        ++ended;
      }
      table.watched.emplace(pid, own);
      fresh.push_back(pid);
    }
  }
  // Outside the lock: a child that cannot be watched is reaped at once, here.
  for (pid_t pid : fresh) when_exited(pid, [pid] { reap_orphan(pid); });
  return ended;
}

void set_owner_scope(std::string_view data_folder) {
  // FNV-1a: the mark names the folder without showing its path to every process.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data_folder) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  std::lock_guard g(detail::scope_mu);
  detail::scope = hex;
}

int end_leftovers() {
  const std::string& own = detail::owner_token();
  const std::string_view own_scope = std::string_view(own).substr(0, own.find('-'));
  const std::string name = std::string(detail::kOwnerVar) + "=";
  const pid_t self = ::getpid();
  // This engine's ancestors and own children are never leftovers, whatever marks they carry
  // (an engine started by what an earlier one left has that one's mark in its environment,
  // and its children show it until they exec).
  std::set<pid_t> spared;
  for (pid_t p = ::getppid(); p > 1 && spared.insert(p).second;) p = detail::parent_of(p);
  int ended = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    auto pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid == self || spared.contains(pid)) continue;
    // Opened first: the signal then reaches the process whose mark was read, or nobody.
    int fd = open_pidfd(pid);
    if (fd < 0) continue;
    std::string env;
    bool earlier = false, live = false;
    if (detail::read_proc("/proc/" + std::to_string(pid) + "/environ", env, 1u << 20)) {
      std::string_view rest(env);
      while (!rest.empty()) {
        auto end = rest.find('\0');
        auto entry = rest.substr(0, end);
        if (entry.starts_with(name)) {
          for (auto token : detail::owner_tokens(entry.substr(name.size()))) {
            // "<scope>-<pid>-<start time>" of this data folder, and not this engine's own.
            auto dash = token.find('-');
            if (token.substr(0, dash) != own_scope || dash == std::string_view::npos) continue;
            if (token == own) {
              live = true;
              continue;
            }
            auto rest_of = token.substr(dash + 1);
            auto second = rest_of.find('-');
            if (second == std::string_view::npos) continue;
            auto owner = static_cast<pid_t>(std::strtol(std::string(rest_of.substr(0, second)).c_str(), nullptr, 10));
            auto started = std::strtoull(std::string(rest_of.substr(second + 1)).c_str(), nullptr, 10);
            // A killed engine its own parent has not reaped yet is still listed, as a zombie.
            auto now = owner > 0 && !detail::zombie(owner) ? detail::start_time_of(owner) : std::nullopt;
            if (now && *now == started)
              live = true;  // another engine of this folder, still running
            else
              earlier = true;
          }
          break;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    if (earlier && !live && detail::parent_of(pid) != self &&
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
      ++ended;
    ::close(fd);
  }
  ::closedir(d);
  return ended;
}

bool exited_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = open_pidfd(pid);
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
  auto& table = orphan_table();
  std::set<pid_t> waited;
  for (;;) {
    (void)end_orphans();
    // Opened under the lock, so each pidfd is the ended orphan's, not a later process's.
    std::vector<pollfd> ending;
    bool more = false;
    {
      std::lock_guard g(table.mu);
      for (const auto& [pid, own] : table.watched) {
        if (!own || !waited.insert(pid).second) continue;
        more = true;
        if (int fd = open_pidfd(pid); fd >= 0) ending.push_back({fd, POLLIN, 0});
      }
    }
    if (!more) return;
    bool in_time = true;
    for (auto& p : ending) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int r = 0;
      while (in_time) {
        r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r >= 0 || errno != EINTR) break;
      }
      if (r != 1) in_time = false;
      ::close(p.fd);
    }
    // Each ended orphan's own children have come back by now: the next round takes them.
    if (!in_time) return;
  }
}

}  // namespace io
