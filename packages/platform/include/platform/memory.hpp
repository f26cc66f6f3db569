#pragma once
// The machine's memory facts, in bytes: what is installed and what new work can still
// get. Stands in for the macOS figures (hw.memsize, free + inactive + purgeable pages
// less the compressor's); on Linux the kernel's own MemTotal and MemAvailable.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace platform {

struct MemoryFacts {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

class SystemMemory {
 public:
  virtual ~SystemMemory() = default;
  // Never fails: a figure that cannot be read is 0.
  virtual MemoryFacts read() const = 0;
};

// Reads a meminfo file (/proc/meminfo unless told otherwise) afresh on every call.
class ProcMemory final : public SystemMemory {
 public:
  explicit ProcMemory(std::filesystem::path file = "/proc/meminfo");
  MemoryFacts read() const override;

 private:
  std::filesystem::path file_;
};

class FakeSystemMemory final : public SystemMemory {
 public:
  explicit FakeSystemMemory(MemoryFacts facts = {}) { set(facts); }
  MemoryFacts read() const override { return {total_.load(), available_.load()}; }
  void set(MemoryFacts facts) {
    total_ = facts.total;
    available_ = facts.available;
  }

 private:
  std::atomic<std::uint64_t> total_{0}, available_{0};
};

// "MemTotal" and "MemAvailable" of meminfo text; the kernel writes them in KiB ("kB").
MemoryFacts parse_meminfo(std::string_view text);

// The process's memory facts: /proc/meminfo unless replaced (tests).
std::shared_ptr<const SystemMemory> system_memory();
// Replaces it (tests); nullptr brings /proc/meminfo back.
void set_system_memory(std::shared_ptr<const SystemMemory> memory);

}  // namespace platform
