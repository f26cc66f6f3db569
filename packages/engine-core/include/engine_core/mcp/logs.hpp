#pragma once
// Each MCP server's log in memory: a ring of the last 2000 lines per name, every line also
// published as "mcp.log".
#include <engine_core/host/events.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::mcp {

inline constexpr std::size_t kLogRing = 2000;
inline constexpr std::size_t kLogTextBytes = 4000;

struct LogEntry {
  std::uint64_t ts = 0;
  std::string stream;  // "system", "out", "in", "stdout", "stderr", "server"
  std::string text;

  bool operator==(const LogEntry&) const = default;
};

nlohmann::json to_json(const LogEntry& e);

// At most 4000 bytes, cut where a character starts, then " … [N bytes omitted]".
// `already_dropped` counts bytes left out before the text reached here.
std::string truncate(std::string text, std::size_t already_dropped = 0);

class LogTable {
 public:
  // Appends under the lock, emits "mcp.log" after it.
  void append(const events::EventBus& bus, std::string_view name, std::string_view stream, std::string text,
              std::size_t already_dropped = 0);
  std::vector<LogEntry> lines(std::string_view name) const;
  void clear(std::string_view name);
  // Moves the ring of `from` to `to`, replacing any ring there; nothing when `from` has none.
  void rename(std::string_view from, std::string_view to);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<LogEntry>, std::less<>> rings_;
};

}  // namespace engine_core::mcp
