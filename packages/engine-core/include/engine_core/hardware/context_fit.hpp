#pragma once
// How much GPU memory a local model takes at each context size, and which sizes fit
// the machine's discrete GPUs safely, which only at the user's risk. Pure functions.
#include <engine_core/hardware/hardware.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace engine_core::context_fit {

inline constexpr std::array<std::uint32_t, 7> kContextSteps{4096, 8192, 16384, 32768, 65536, 131072, 262144};
inline constexpr std::uint64_t kLimitPercent = 90;
// Above this many layers the metadata is not a real model: its cache cost saturates,
// so it never fits, and nothing loops over the absurd count.
inline constexpr std::uint64_t kMaxLayers = 65536;

struct GpuBudget {
  std::string gpu;          // counted GPUs' names joined by " + "
  std::uint64_t total = 0;  // bytes
  std::uint64_t other = 0;  // bytes other programs held when the runtime looked

  // Discrete GPUs with memory only; nothing when there is none.
  static std::optional<GpuBudget> from_gpus(const std::vector<hardware::Gpu>& gpus);
  bool operator==(const GpuBudget&) const = default;
};

struct KvLayout {
  std::uint64_t full_per_token = 0;  // bytes per context token, all full-attention layers
  std::uint64_t swa_per_token = 0;   // bytes per cached token, all sliding-window layers
  std::uint64_t swa_cells = 0;       // tokens a sliding-window layer keeps; 0 without a window

  // From the runtime's "model_info" object of one model; nothing when it lacks the
  // architecture, the layer count or a way to the key length.
  static std::optional<KvLayout> from_model_info(const nlohmann::json& info);
  bool operator==(const KvLayout&) const = default;
};

// Stored form {"fullPerToken","swaPerToken","swaCells"}; a model without a layout is null.
nlohmann::ordered_json stored_layout(const std::optional<KvLayout>& layout);
// Null gives no layout; a missing or non-integer field fails with a message naming it.
std::expected<std::optional<KvLayout>, std::string> read_stored_layout(const nlohmann::ordered_json& j);

struct ContextOption {
  std::uint64_t need = 0;     // bytes at this size, without the budget's `other`
  std::uint64_t percent = 0;  // need plus other as a rounded percentage of the total
  std::uint32_t context_length = 0;
  bool allowed = false;  // fits the usable share
  bool risky = false;    // does not fit but may be chosen with the user's consent

  bool operator==(const ContextOption&) const = default;
};

// All sums and products saturate, so a need that overflowed never fits.

// The bytes a model needs at a window of n tokens, without the budget's `other`.
std::uint64_t need(const KvLayout& layout, std::uint64_t weights, std::uint64_t n);
// The usable share of the budget's total: what need plus `other` may fill.
std::uint64_t usable(const GpuBudget& budget);
// `fill` as a whole percentage of `total`, halves away from zero; a total below 2 counts as 1.
std::uint64_t percent_of(std::uint64_t fill, std::uint64_t total);

// Largest step that fits; 4096 when none does.
std::uint32_t safe_max(const KvLayout& layout, std::uint64_t weights, const GpuBudget& budget);
// Up to two steps beyond the safe one, within the model's maximum context when known.
std::uint32_t risky_max(std::uint32_t safe, std::optional<std::uint32_t> max_context);
// One option per step of the model, ascending; empty when its maximum is below 4096.
std::vector<ContextOption> options(const KvLayout& layout, std::uint64_t weights, const GpuBudget& budget,
                                   std::optional<std::uint32_t> max_context);

}  // namespace engine_core::context_fit
