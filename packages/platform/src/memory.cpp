/*
 * Reads the machine's total and available memory, in bytes, from meminfo-style text. parse_meminfo
 * walks the text line by line, keeps only the MemTotal and MemAvailable keys, and converts their
 * kB figures with kib_to_bytes. ProcMemory::read reads its whole file again on every call and
 * hands the text to parse_meminfo. system_memory lazily creates one shared ProcMemory under a
 * mutex, and set_system_memory can swap in another source.
 */
#include <platform/memory.hpp>

#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

namespace platform {

namespace {

// "<digits> kB" after the colon; nothing else is a figure.
std::uint64_t kib_to_bytes(std::string_view rest) {
  auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;
  rest.remove_prefix(start);
  std::uint64_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates rather than wrapping: any kib above max/1024 returns the uint64 maximum.
  return kib > kMax / 1024 ? kMax : kib * 1024;
}

std::mutex g_memory_mu;
std::shared_ptr<const SystemMemory> g_memory;

}  // namespace

MemoryFacts parse_meminfo(std::string_view text) {
  MemoryFacts facts;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A last line with no newline is still parsed, and setting text to empty ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    if (key == "MemTotal")
      facts.total = kib_to_bytes(line.substr(colon + 1));
    else if (key == "MemAvailable")
      facts.available = kib_to_bytes(line.substr(colon + 1));
  }
  return facts;
}

ProcMemory::ProcMemory(std::filesystem::path file) : file_(std::move(file)) {}

MemoryFacts ProcMemory::read() const {
  std::ifstream in(file_);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_meminfo(ss.str());
}

std::shared_ptr<const SystemMemory> system_memory() {
  std::lock_guard lock(g_memory_mu);
  if (!g_memory) g_memory = std::make_shared<ProcMemory>();
  return g_memory;
}

void set_system_memory(std::shared_ptr<const SystemMemory> memory) {
  std::lock_guard lock(g_memory_mu);
  g_memory = std::move(memory);
}

}  // namespace platform
