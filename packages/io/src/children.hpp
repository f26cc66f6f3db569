#pragma once
// The children the engine started: an orphan is a child that is not among them.
#include <mutex>
#include <optional>
#include <set>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace io::detail {

struct Started {
  std::mutex mu;  // held across a spawn, so a new child is never taken for an orphan
  std::set<pid_t> pids;
};
Started& started();

// The environment entry every child the engine owns gets, and its descendants inherit;
// its value is this process's own, so no other engine's children carry it.
// Several owners' tokens stand side by side, separated by ":".
inline constexpr const char* kOwnerVar = "ZORVELLE_ENGINE_OWNER";
const std::string& owner_token();
extern std::mutex scope_mu;
extern std::string scope;  // set_owner_scope's value, read once by owner_token
std::vector<std::string_view> owner_tokens(std::string_view value);

// The whole of a small /proc file (up to `limit` bytes); false when it cannot be opened.
bool read_proc(const std::string& path, std::string& out, std::size_t limit);
// The parent pid from /proc/<pid>/stat; -1 when it cannot be read.
pid_t parent_of(pid_t pid);
// Whether the process has ended and waits to be reaped.
bool zombie(pid_t pid);
// When the process started, in clock ticks since boot; nothing when it cannot be read.
std::optional<unsigned long long> start_time_of(pid_t pid);

}  // namespace io::detail
