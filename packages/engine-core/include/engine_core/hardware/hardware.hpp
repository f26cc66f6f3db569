#pragma once
// The inference devices the local runtime found (read from its log, never from a GPU
// driver), and the live memory figures of NVIDIA cards from `nvidia-smi`.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::hardware {

struct Gpu {
  std::string name;
  std::string library;  // as logged; compared with "cpu" and "cuda" ignoring ASCII case
  bool integrated = false;
  std::uint64_t total = 0;                      // bytes
  std::uint64_t available = 0;                  // bytes free when the runtime wrote its line
  std::optional<std::uint64_t> live_available;  // bytes free now, from nvidia-smi

  bool operator==(const Gpu&) const = default;
};

// Keys as the field names ("liveAvailable" null when absent); a generic object, so
// they come out in byte order.
void to_json(nlohmann::json& j, const Gpu& gpu);

struct NvidiaUsage {
  std::string name;
  std::uint64_t total = 0;  // bytes
  std::uint64_t used = 0;   // bytes

  bool operator==(const NvidiaUsage&) const = default;
};

// One record per `msg="inference compute"` line of the runtime log that names a
// non-CPU library and parseable total and available memory, in log order. Records
// of several runtime starts are kept as they are, never merged.
std::vector<Gpu> parse_gpus(std::string_view log);

// "15.5 GiB", "8000000000", "512 MB": a decimal number and an optional case-sensitive
// unit (B, KB, MB, GB, TB, KiB, MiB, GiB, TiB), truncated and saturated into 64 bits.
std::optional<std::uint64_t> parse_bytes(std::string_view text);

// Rows "name, total MiB, used MiB" of nvidia-smi's CSV answer; other lines are skipped.
std::vector<NvidiaUsage> parse_nvidia_usage(std::string_view text);

// Runs nvidia-smi for at most 2 seconds (killed and reaped at the limit); every
// failure gives an empty list.
boost::asio::awaitable<std::vector<NvidiaUsage>> nvidia_usage();

bool is_cuda(const Gpu& gpu);

// Gives each CUDA record the free memory of the first row with exactly its name,
// from the row's own total less its used memory (0 when used is larger).
void fill_live_available(std::vector<Gpu>& gpus, const std::vector<NvidiaUsage>& rows);

}  // namespace engine_core::hardware
