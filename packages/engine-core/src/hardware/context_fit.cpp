/*
 * Estimates how much GPU memory a model needs at each context length and which lengths fit.
 * KvLayout::from_model_info turns per-layer attention metadata into per-token KV-cache bytes,
 * split into full-attention and sliding-window parts. GpuBudget::from_gpus sums the non-integrated
 * GPUs with nonzero total memory and the memory others already use on them. need adds weights, a
 * fixed reserve, per-token compute and both caches. safe_max and options compare that plus other
 * use against 90% of the total, and risky_max stretches up to two steps past the safe one. All
 * arithmetic saturates at the uint64 maximum instead of wrapping, and stored_layout and
 * read_stored_layout round-trip a layout as JSON.
 */
#include <engine_core/hardware/context_fit.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine_core::context_fit {

namespace {

using json = nlohmann::json;

constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kReserve = 536'870'912;  // 512 MiB
constexpr std::uint64_t kComputePerToken = 4096;
constexpr std::uint64_t kSwaExtraCells = 1024;
constexpr std::uint64_t kBytesPerElement = 2;
constexpr double kUsableShare = 0.9;
constexpr double kFullCacheFactor = 1.2;

// Saturating add and multiply: a result past the uint64 range becomes kMaxU64, so a huge layout
// yields a need that no budget meets rather than a small wrapped value.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b; }

// Truncating conversion: 0 for negative or NaN, because the negated comparison is true for NaN;
// kMaxU64 at or above 2^64, where a plain cast would be undefined.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(v);
}

// "A number" in the runtime's metadata: an integer written without sign, fraction or
// exponent (32.0 is not one).
std::optional<std::uint64_t> number(const json& v) {
  // Negative integers and floats are not number_unsigned, so both give nothing, just like a
  // missing key.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// An absent key yields a reference to a static null, so callers can chain type checks without
// testing for presence first.
const json& member(const json& obj, const std::string& key) {
  static const json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

// 4096, then the larger steps up to the model's maximum context when it is known.
std::vector<std::uint32_t> model_steps(std::optional<std::uint32_t> max_context) {
  // The first step is kept even when max_context is below it. Example: with steps 4096, 8192,
  // 16384 and max_context 10000 the result is 4096, 8192.
  std::vector<std::uint32_t> steps{kContextSteps.front()};
  for (auto c : kContextSteps)
    if (c > kContextSteps.front() && (!max_context || c <= *max_context)) steps.push_back(c);
  return steps;
}

// Missing and wrongly typed fields give separate messages that name the key.
std::expected<std::uint64_t, std::string> stored_field(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_number_unsigned())
    return std::unexpected(std::string("invalid type for field `") + key + "`: expected an unsigned integer");
  return it->get<std::uint64_t>();
}

}  // namespace

// Bytes for n tokens are weights + kReserve + kComputePerToken·n + the SWA cache + 1.2 × the full
// cache. The SWA term covers at most swa_cells tokens, and swa_cells 0 makes it zero. Example:
// full_per_token 131072 and n 4096 give a full cache of 512 MiB, ×1.2 ≈ 614.4 MiB, plus 16 MiB of
// compute.
std::uint64_t need(const KvLayout& l, std::uint64_t weights, std::uint64_t n) {
  auto full = to_u64(static_cast<double>(mul(l.full_per_token, n)) * kFullCacheFactor);
  auto swa = mul(l.swa_per_token, std::min<std::uint64_t>(l.swa_cells, n));
  return add(add(add(add(weights, kReserve), mul(kComputePerToken, n)), swa), full);
}

// 90% of the combined total, truncated. Other processes' use is added to the need before comparing
// with this, not subtracted from it.
std::uint64_t usable(const GpuBudget& b) { return to_u64(static_cast<double>(b.total) * kUsableShare); }

// Rounded percentage; a total of 0 is treated as 1 so the division stays finite. Example: 7.2e9 of
// 8e9 gives 90.
std::uint64_t percent_of(std::uint64_t fill, std::uint64_t total) {
  return to_u64(std::round(static_cast<double>(fill) / static_cast<double>(std::max<std::uint64_t>(total, 1)) * 100.0));
}

// Returns nothing when no GPU qualifies. Example: GPUs of 8 GiB (6 available) and 16 GiB (15
// available) give total 24 GiB and other 3 GiB. An available figure above total counts as 0 used.
std::optional<GpuBudget> GpuBudget::from_gpus(const std::vector<hardware::Gpu>& gpus) {
  std::optional<GpuBudget> budget;
  for (const auto& g : gpus) {
    if (g.integrated || g.total == 0) continue;
    if (!budget) {
      budget.emplace();
    } else {
      budget->gpu += " + ";
    }
    budget->gpu += g.name;
    budget->total = add(budget->total, g.total);
    budget->other = add(budget->other, g.available > g.total ? 0 : g.total - g.available);
  }
  return budget;
}

std::optional<KvLayout> KvLayout::from_model_info(const json& info) {
  if (!info.is_object()) return std::nullopt;
  const auto& arch = member(info, "general.architecture");
  if (!arch.is_string()) return std::nullopt;
  // Every key is prefixed with the architecture name and a dot. Example: architecture "llama"
  // reads "llama.block_count".
  const std::string a = arch.get<std::string>() + ".";
  auto at = [&](const char* name) -> const json& { return member(info, a + name); };

  auto layers = number(at("block_count"));
  if (!layers) return std::nullopt;
  const json& heads = at("attention.head_count");
  // head_count_kv, when present at all, wins over head_count. Either may be one number or a
  // per-layer array.
  const json& kv_heads = info.contains(a + "attention.head_count_kv") ? at("attention.head_count_kv") : heads;

  auto key_len = number(at("attention.key_length"));
  // Without key_length, the head size is embedding_length / head count, and an array uses its
  // first entry. Example: 4096 / 32 = 128. A zero or unreadable count gives no layout.
  if (!key_len) {
    auto embedding = number(at("embedding_length"));
    std::optional<std::uint64_t> h = number(heads);
    if (!h && heads.is_array() && !heads.empty()) h = number(heads.front());
    if (!embedding || !h || *h == 0) return std::nullopt;
    key_len = *embedding / *h;
  }
  const std::uint64_t k = *key_len;
  // Value lengths fall back to the key length. The sliding-window lengths fall back to the
  // full-attention ones.
  const std::uint64_t v = number(at("attention.value_length")).value_or(k);
  const std::uint64_t k_swa = number(at("attention.key_length_swa")).value_or(k);
  const std::uint64_t v_swa = number(at("attention.value_length_swa")).value_or(v);
  auto window = number(at("attention.sliding_window"));
  // A window of 0 counts as no window, so no layer is treated as sliding.
  if (window == 0u) window.reset();
  const json* pattern = info.contains(a + "attention.sliding_window_pattern")
                            ? &at("attention.sliding_window_pattern")
                            : nullptr;
  const json* recurrent =
      at("attention.recurrent_layers").is_array() ? &at("attention.recurrent_layers") : nullptr;
  auto interval = number(at("full_attention_interval"));
  if (interval == 0u) interval.reset();
  std::uint64_t count = *layers;
  // Layers that share another layer's cache leave the count. More shared layers than layers leaves
  // 0 cached layers, which gives an all-zero layout.
  if (auto shared = number(at("attention.shared_kv_layers"))) count = *shared > count ? 0 : count - *shared;

  KvLayout layout;
  // Set before the size check, so even the saturated layout keeps its window size.
  layout.swa_cells = window ? add(*window, kSwaExtraCells) : 0;
  // Too many layers skips the per-layer loop and saturates both per-token sizes. need then reaches
  // kMaxU64 for every context, and no step is allowed.
  if (count > kMaxLayers) {
    layout.full_per_token = kMaxU64;
    layout.swa_per_token = kMaxU64;
    return layout;
  }

  // Sliding needs both a window and a pattern. A numeric pattern p makes every layer sliding
  // except each p-th one (p 4: layers 0, 1, 2 sliding, 3 full), and p 0 marks none. An array marks
  // each layer, true meaning sliding.
  auto is_swa = [&](std::uint64_t i) {
    if (!window || !pattern) return false;
    if (auto p = number(*pattern)) return *p != 0 && (i + 1) % *p != 0;
    return pattern->is_array() && i < pattern->size() && is_true((*pattern)[i]);
  };
  // A recurrent-layer list, when present, decides alone: layers marked true keep no KV cache, and
  // layers past its end do. Otherwise an interval k caches only every k-th layer.
  auto has_cache = [&](std::uint64_t i) {
    if (recurrent) return !(i < recurrent->size() && is_true((*recurrent)[i]));
    if (interval) return (i + 1) % *interval == 0;
    return true;
  };
  // A layer with no readable head count gets 0 heads and so adds no bytes.
  auto heads_of = [&](std::uint64_t i) -> std::uint64_t {
    if (auto n = number(kv_heads)) return *n;
    if (kv_heads.is_array() && i < kv_heads.size()) return number(kv_heads[i]).value_or(0);
    return 0;
  };
  // A layer adds heads × (key + value length) × 2 bytes per token. Example: 8 heads with k = v =
  // 128 give 8 × 256 × 2 = 4096.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!has_cache(i)) continue;
    if (is_swa(i))
      layout.swa_per_token =
          add(layout.swa_per_token, mul(mul(heads_of(i), add(k_swa, v_swa)), kBytesPerElement));
    else
      layout.full_per_token = add(layout.full_per_token, mul(mul(heads_of(i), add(k, v)), kBytesPerElement));
  }
  return layout;
}

// null stands for an unknown layout; read_stored_layout maps it back to an empty optional.
nlohmann::ordered_json stored_layout(const std::optional<KvLayout>& layout) {
  if (!layout) return nullptr;
  return {{"fullPerToken", layout->full_per_token},
          {"swaPerToken", layout->swa_per_token},
          {"swaCells", layout->swa_cells}};
}

// null reads as no layout. An object must hold all three fields as unsigned integers, and the
// first bad field is reported.
std::expected<std::optional<KvLayout>, std::string> read_stored_layout(const nlohmann::ordered_json& j) {
  if (j.is_null()) return std::optional<KvLayout>{};
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected a layout object or null"));
  KvLayout layout;
  for (auto [key, field] :
       {std::pair{"fullPerToken", &KvLayout::full_per_token},
        std::pair{"swaPerToken", &KvLayout::swa_per_token}, std::pair{"swaCells", &KvLayout::swa_cells}}) {
    auto value = stored_field(j, key);
    if (!value) return std::unexpected(value.error());
    layout.*field = *value;
  }
  return layout;
}

// Each step is tried in order and the last one whose need plus other use fits the usable share
// wins. The result is never below the first step, even when that step does not fit, and the
// model's maximum context is not applied here.
std::uint32_t safe_max(const KvLayout& layout, std::uint64_t weights, const GpuBudget& budget) {
  const auto limit = usable(budget);
  std::uint32_t safe = kContextSteps.front();
  for (auto c : kContextSteps)
    if (add(need(layout, weights, c), budget.other) <= limit) safe = c;
  return safe;
}

// Finds the first model step at or above safe and takes the step two further, or the last step.
// Example: steps 4096, 8192, 16384, 32768 with safe 8192 give 32768, and safe 16384 gives 32768
// because it is clamped to the last step.
std::uint32_t risky_max(std::uint32_t safe, std::optional<std::uint32_t> max_context) {
  if (max_context && *max_context < kContextSteps.front()) return safe;
  auto steps = model_steps(max_context);
  auto it = std::find_if(steps.begin(), steps.end(), [&](auto c) { return c >= safe; });
  std::size_t pos = it == steps.end() ? steps.size() - 1 : static_cast<std::size_t>(it - steps.begin());
  auto candidate = pos + 2 < steps.size() ? steps[pos + 2] : steps.back();
  return std::max(safe, candidate);
}

std::vector<ContextOption> options(const KvLayout& layout, std::uint64_t weights, const GpuBudget& budget,
                                   std::optional<std::uint32_t> max_context) {
  // A model whose maximum is under the first step gets no options at all.
  if (max_context && *max_context < kContextSteps.front()) return {};
  const auto safe = safe_max(layout, weights, budget);
  const auto risky = risky_max(safe, max_context);
  const auto limit = usable(budget);
  std::vector<ContextOption> out;
  for (auto c : model_steps(max_context)) {
    ContextOption o;
    o.need = need(layout, weights, c);
    const auto with_other = add(o.need, budget.other);
    o.percent = percent_of(with_other, budget.total);
    o.context_length = c;
    o.allowed = with_other <= limit;
    // Only a step that does not fit, lies above the safe step and is at most the risky maximum is
    // marked risky; a fitting step never is.
    o.risky = !o.allowed && c > safe && c <= risky;
    out.push_back(o);
  }
  return out;
}

}  // namespace engine_core::context_fit
