#pragma once
// Ending processes with their descendants, and finding who listens on a port. These
// block until the system tools they run have finished: async callers use io::blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine_core::process {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::optional<std::filesystem::path> exe;
  std::string name;  // the program's short name as the system reports it
};

// The program a process runs, or nothing when it cannot be read. A program replaced or
// removed since it started still gives the path it was started from.
std::optional<std::filesystem::path> exe_of(std::uint32_t pid);

// A snapshot of every process the system lists.
std::vector<ProcessInfo> snapshot();

// Sends SIGKILL (through the system tool `kill -9`) to the process and all its
// descendants, the last found first, the process itself last.
void kill_process_tree(std::uint32_t pid);

// Ends, with its descendants, every process whose program lies in `folder`
// (compared component by component).
void kill_under(const std::filesystem::path& folder);

// The first process listening on 127.0.0.1's TCP `port`, as `lsof` reports it.
std::optional<std::uint32_t> listener_pid(std::uint16_t port);

// True when `path` lies in `folder`, component by component.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace engine_core::process
