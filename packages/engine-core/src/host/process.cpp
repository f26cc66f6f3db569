#include <engine_core/host/process.hpp>
#include <engine_core/common/text.hpp>

#include <io/process.hpp>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace engine_core::process {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<fs::path> exe_of(std::uint32_t pid) {
  char buf[4096];
  auto link = "/proc/" + std::to_string(pid) + "/exe";
  auto n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // Linux marks a program that was replaced (an update) or removed; the name still counts.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return fs::path(std::move(path));
}

std::vector<ProcessInfo> snapshot() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    auto pid = parse_u32(e->d_name);
    if (!pid || e->d_name[0] == '+') continue;
    ProcessInfo info;
    info.pid = *pid;
    auto base = fs::path("/proc") / e->d_name;
    std::ifstream stat(base / "stat");
    std::string line;
    if (std::getline(stat, line)) {
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      auto open = line.find('(');
      auto close = line.rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        info.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (auto p = parse_u32(ppid)) info.parent = *p;
      }
    }
    info.exe = exe_of(info.pid);
    out.push_back(std::move(info));
  }
  ::closedir(d);
  return out;
}

void kill_process_tree(std::uint32_t pid) {
  auto procs = snapshot();
  std::vector<std::uint32_t> order{pid};
  for (std::size_t i = 0; i < order.size(); ++i)
    for (const auto& p : procs)
      if (p.parent && *p.parent == order[i] && p.pid != order[i]) order.push_back(p.pid);
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    io::run_capture({"kill", "-9", std::to_string(*it)});
}

bool is_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

void kill_under(const fs::path& given) {
  // The process table shows resolved paths: compare with the folder as it resolves (HOME
  // may be reached through a symbolic link).
  std::error_code ec;
  auto folder = fs::weakly_canonical(given, ec);
  if (ec) folder = given;
  // Start-up runs this before it serves: one readlink per process, and the whole table
  // (names, parents) only once something must go.
  std::vector<std::uint32_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    auto pid = parse_u32(e->d_name);
    if (!pid || e->d_name[0] == '+') continue;
    if (auto exe = exe_of(*pid); exe && is_under(*exe, folder)) found.push_back(*pid);
  }
  ::closedir(d);
  for (auto pid : found) kill_process_tree(pid);
}

std::optional<std::uint32_t> listener_pid(std::uint16_t port) {
  auto r = io::run_capture({"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"});
  if (!r || r->out.empty()) return std::nullopt;
  auto line = std::string_view(r->out).substr(0, r->out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return parse_u32(text::trim(line));
}

}  // namespace engine_core::process
