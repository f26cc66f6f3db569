/*
 * Keeps a bounded ring of recent log entries for each server name behind one mutex, and announces
 * every appended entry on the event bus as "mcp.log". Text is cut to kLogTextBytes at a UTF-8
 * character boundary, with a note of the bytes left out; lines, clear and rename read, drop or
 * move whole rings by name.
 */
#include <engine_core/common/time.hpp>
#include <engine_core/mcp/logs.hpp>

#include <fmt/format.h>

namespace engine_core::mcp {

nlohmann::json to_json(const LogEntry& e) { return {{"ts", e.ts}, {"stream", e.stream}, {"text", e.text}}; }

std::string truncate(std::string text, std::size_t already_dropped) {
  // A nonzero already_dropped means the caller cut bytes earlier, so even a short text gets the
  // note.
  if (text.size() <= kLogTextBytes && already_dropped == 0) return text;
  std::size_t keep = 0;
  if (text.size() <= kLogTextBytes) {
    keep = text.size();
  } else {
    // k is the first byte dropped; walking back skips UTF-8 continuation bytes (10xxxxxx).
    // Example: with a limit of 4 and "abc€" (€ at 3..5), text[4] continues a character and text[3]
    // starts one, so keep = 3 and omitted = 3 + already_dropped.
    for (std::size_t k = kLogTextBytes; k >= 1; --k)
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
        keep = k;
        break;
      }
  }
  std::size_t omitted = text.size() - keep + already_dropped;
  text.resize(keep);
  text += fmt::format(" \u2026 [{} bytes omitted]", omitted);
  return text;
}

void LogTable::append(const events::EventBus& bus, std::string_view name, std::string_view stream,
                      std::string text, std::size_t already_dropped) {
  // The entry is built and cut before the lock is taken.
  LogEntry entry{now_ms(), std::string(stream), truncate(std::move(text), already_dropped)};
  {
    std::lock_guard g(mu_);
    auto it = rings_.find(name);
    if (it == rings_.end()) it = rings_.emplace(std::string(name), std::deque<LogEntry>{}).first;
    // Each ring holds at most kLogRing entries; the oldest goes first.
    if (it->second.size() >= kLogRing) it->second.pop_front();
    it->second.push_back(entry);
  }
  // Emitted after the lock is released, so the bus is never called while mu_ is held.
  bus.emit("mcp.log", {{"name", name}, {"entry", to_json(entry)}});
}

std::vector<LogEntry> LogTable::lines(std::string_view name) const {
  std::lock_guard g(mu_);
  auto it = rings_.find(name);
  if (it == rings_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void LogTable::clear(std::string_view name) {
  std::lock_guard g(mu_);
  if (auto it = rings_.find(name); it != rings_.end()) rings_.erase(it);
}

void LogTable::rename(std::string_view from, std::string_view to) {
  std::lock_guard g(mu_);
  auto it = rings_.find(from);
  if (it == rings_.end()) return;
  auto ring = std::move(it->second);
  rings_.erase(it);
  // Replaces any ring already kept under `to`.
  rings_.insert_or_assign(std::string(to), std::move(ring));
}

}  // namespace engine_core::mcp
