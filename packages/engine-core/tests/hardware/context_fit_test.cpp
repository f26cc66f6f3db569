// Context sizes against GPU memory, checked with worked numbers: a wrong step, rounding
// or overflow here offers a context the GPU cannot hold.
#include <engine_core/hardware/context_fit.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace engine_core::context_fit {
// gtest finds PrintTo through argument-dependent lookup, so these overloads must live in the
// types' namespace. Failures then show the fields instead of raw bytes.
void PrintTo(const KvLayout& l, std::ostream* os) {
  *os << "{" << l.full_per_token << ", " << l.swa_per_token << ", " << l.swa_cells << "}";
}
// The allowed and risky flags are printed only when set.
void PrintTo(const ContextOption& o, std::ostream* os) {
  *os << "{" << o.need << ", " << o.percent << "%, " << o.context_length << (o.allowed ? ", allowed" : "")
      << (o.risky ? ", risky" : "") << "}";
}
}  // namespace engine_core::context_fit

namespace cf = engine_core::context_fit;
using nlohmann::json;

namespace {

// Saturated results are compared against this largest 64-bit byte count.
constexpr auto kMaxBytes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWeights = 4'920'000'000;
// 131,072 bytes per token of full cache with no sliding window: 32 layers × 8 kv heads × (128 +
// 128) × 2, the same layout from_model_info derives in its first case.
const cf::KvLayout kPlain{131072, 0, 0};
// 24 GiB in total, with 1 GiB of other memory.
const cf::GpuBudget k24GiB{"NVIDIA RTX A5000", 25'769'803'776, 1'073'741'824};
// 8 GiB in total, with 512 MiB of other memory.
const cf::GpuBudget k8GiB{"RTX 3070", 8'589'934'592, 536'870'912};

// Metadata of architecture "demo" from its keys without the prefix.
json demo(const json& keys) {
  // Prefixes each key with the architecture named in general.architecture.
  json info{{"general.architecture", "demo"}, {"general.name", "ignored"}};
  for (const auto& [k, v] : keys.items()) info["demo." + k] = v;
  return info;
}

// Any window a request may name, and any total the runtime may report: the need saturates
// instead of wrapping into a small number that fits, and the percentage is never undefined.
TEST(ContextFit, NeedAndPercentAtTheEdges) {
  // Weights plus raw cache come to 4,920,000,000 + 131,072 × 65,536 = 13,509,934,592, which is
  // below the expected 16,033,227,878, so need counts more than those two terms.
  EXPECT_EQ(cf::need(kPlain, kWeights, 65536), 16'033'227'878u);
  // A 4,294,967,295-token window must still need more than a 262,144-token one.
  EXPECT_GT(cf::need(kPlain, kWeights, 4'294'967'295u), cf::need(kPlain, kWeights, 262144));
  // A maximal per-token size, maximal weights and a maximal window row each land on the ceiling.
  EXPECT_EQ(cf::need(cf::KvLayout{kMaxBytes, 0, 0}, 0, 2), kMaxBytes);
  EXPECT_EQ(cf::need(kPlain, kMaxBytes, 1), kMaxBytes);
  EXPECT_EQ(cf::need(cf::KvLayout{0, kMaxBytes, kMaxBytes}, 0, 3), kMaxBytes);
  struct Case {
    std::uint64_t fill, total, percent;
  } cases[] = {
      {28'757'068'492, 25'769'803'776, 112}, {1, 200, 1}, {1, 0, 100}, {1, 1, 100},
      {kMaxBytes, 0, kMaxBytes},                       {kMaxBytes, 1, kMaxBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(cf::percent_of(c.fill, c.total), c.percent) << c.fill << " of " << c.total;
}

}  // namespace

TEST(KvLayout, FromModelInfo) {
  // Per-layer bytes per token are kv heads × (key length + value length) × 2. Value length falls
  // back to key length, and key length falls back to embedding length over the head count. In the
  // window cases each layer costs 4 × 512 × 2 = 4,096, so pattern 3 or the list leaves 2 of 6
  // layers full (8,192) and 4 sliding (16,384); a true entry marks a sliding layer. swa_cells
  // comes out as the window plus 1,024 in each case.
  struct Case {
    std::string what;
    json info;
    std::optional<cf::KvLayout> want;
  } cases[] = {
      {"key length from embedding / heads",
       demo(json::parse(
           R"({"block_count":32,"attention.head_count":32,"attention.head_count_kv":8,"embedding_length":4096})")),
       cf::KvLayout{131072, 0, 0}},
      {"head count list: its first entry for the key length, per layer for the kv heads",
       demo(json::parse(R"({"block_count":2,"attention.head_count":[16,8],"embedding_length":2048})")),
       cf::KvLayout{(16 + 8) * (128 + 128) * 2, 0, 0}},
      {"window with pattern number",
       demo(json::parse(
           R"({"block_count":6,"attention.head_count_kv":4,"attention.key_length":256,"attention.value_length":256,
                            "attention.sliding_window":1024,"attention.sliding_window_pattern":3})")),
       cf::KvLayout{8192, 16384, 2048}},
      {"window with pattern list",
       demo(json::parse(
           R"({"block_count":6,"attention.head_count_kv":4,"attention.key_length":256,"attention.value_length":256,
                            "attention.sliding_window":1024,"attention.sliding_window_pattern":[true,true,false,true,true,false]})")),
       cf::KvLayout{8192, 16384, 2048}},
      {"pattern without a window: all full",
       demo(json::parse(
           R"({"block_count":6,"attention.head_count_kv":4,"attention.key_length":256,"attention.sliding_window_pattern":3})")),
       cf::KvLayout{6 * 4 * 512 * 2, 0, 0}},
      {"swa key and value lengths",
       demo(json::parse(
           R"({"block_count":2,"attention.head_count_kv":1,"attention.key_length":8,"attention.key_length_swa":4,
                            "attention.value_length_swa":2,"attention.sliding_window":10,"attention.sliding_window_pattern":2})")),
       cf::KvLayout{1 * 16 * 2, 1 * 6 * 2, 1034}},
      {"recurrent layers",
       demo(json::parse(R"({"block_count":4,"attention.key_length":128,"attention.head_count_kv":[2,2,2,2],
                            "attention.recurrent_layers":[true,true,false,true],"full_attention_interval":2})")),
       cf::KvLayout{1024, 0, 0}},
      {"layers beyond the recurrent list hold a cache; a non-number head entry counts 0",
       demo(json::parse(R"({"block_count":4,"attention.key_length":1,"attention.head_count_kv":[1,"x",1],
                            "attention.recurrent_layers":[true]})")),
       cf::KvLayout{4, 0, 0}},
      {"full attention interval",
       demo(json::parse(
           R"({"block_count":8,"attention.head_count_kv":2,"attention.key_length":128,"full_attention_interval":4})")),
       cf::KvLayout{2048, 0, 0}},
      {"shared kv layers",
       demo(json::parse(
           R"({"block_count":8,"attention.head_count_kv":2,"attention.key_length":128,"attention.shared_kv_layers":2})")),
       cf::KvLayout{6144, 0, 0}},
      {"more shared layers than layers",
       demo(json::parse(
           R"({"block_count":2,"attention.head_count_kv":2,"attention.key_length":128,"attention.shared_kv_layers":9,
                            "attention.sliding_window":4})")),
       cf::KvLayout{0, 0, 1028}},
      {"kv heads of another type count 0",
       demo(json::parse(
           R"({"block_count":2,"attention.head_count":4,"attention.head_count_kv":null,"attention.key_length":8})")),
       cf::KvLayout{0, 0, 0}},
      {"no key length, no embedding length",
       demo(json::parse(R"({"block_count":32,"attention.head_count":32,"attention.head_count_kv":8})")),
       std::nullopt},
      {"zero heads",
       demo(json::parse(R"({"block_count":32,"attention.head_count":0,"embedding_length":4096})")),
       std::nullopt},
      {"fractional block count", demo(json::parse(R"({"block_count":32.5,"attention.key_length":128})")),
       std::nullopt},
      {"block count written as 32.0", demo(json::parse(R"({"block_count":32.0,"attention.key_length":128})")),
       std::nullopt},
      {"negative key length", demo(json::parse(R"({"block_count":1,"attention.key_length":-1})")),
       std::nullopt},
      {"no architecture", json::parse(R"({"demo.block_count":1,"demo.attention.key_length":1})"),
       std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  // In the first recurrent case only the layer marked false keeps a cache (1,024). In the second,
  // layers past the recurrent list keep one, but heads past the kv list or not numbers count 0, so
  // layer 2 alone gives 4. 8 layers at interval 4 keep 2 layers (2,048), and 2 shared of 8 leave 6
  // (6,144). A block count of 32.0 fails just like 32.5.
  for (const auto& c : cases) EXPECT_EQ(cf::KvLayout::from_model_info(c.info), c.want) << c.what;
}

TEST(ContextFit, OptionsOnA24GiBBudget) {
  EXPECT_EQ(cf::safe_max(kPlain, kWeights, k24GiB), 65536u);
  EXPECT_EQ(cf::risky_max(65536, std::nullopt), 262144u);
  // Each percent is need plus the 1 GiB of other memory over the 24 GiB total: (16,033,227,878 +
  // 1,073,741,824) / 25,769,803,776 ≈ 66.4%, shown as 66. Lengths up to safe_max are allowed, and
  // those above it up to risky_max are risky.
  std::vector<cf::ContextOption> want{
      {6'117'893'222, 28, 4096, true, false},     {6'778'915'532, 30, 8192, true, false},
      {8'100'960'153, 36, 16384, true, false},    {10'745'049'395, 46, 32768, true, false},
      {16'033'227'878, 66, 65536, true, false},   {26'609'584'844, 107, 131072, false, true},
      {47'762'298'777, 190, 262144, false, true},
  };
  EXPECT_EQ(cf::options(kPlain, kWeights, k24GiB, std::nullopt), want);
}

TEST(ContextFit, OptionsOnAn8GiBBudget) {
  // 8,192 gives (6,778,915,532 + 536,870,912) / 8,589,934,592 ≈ 85%, so it is allowed. 16,384
  // comes to about 100.6%, shown as 101, so it is only risky.
  EXPECT_EQ(cf::safe_max(kPlain, kWeights, k8GiB), 8192u);
  EXPECT_EQ(cf::risky_max(8192, std::nullopt), 32768u);
  struct Row {
    std::uint32_t c;
    std::uint64_t percent;
    bool allowed, risky;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> got;
  for (const auto& o : cf::options(kPlain, kWeights, k8GiB, std::nullopt))
    got.push_back({o.context_length, o.percent, o.allowed, o.risky});
  ASSERT_EQ(got.size(), 7u);
  EXPECT_TRUE(got[0].allowed && got[1].allowed);
  EXPECT_EQ(got[2], (Row{16384, 101, false, true}));
  EXPECT_EQ(got[3], (Row{32768, 131, false, true}));
  // Lengths past risky_max, from 65,536 up, are neither allowed nor risky.
  for (std::size_t i = 4; i < got.size(); ++i) EXPECT_FALSE(got[i].allowed || got[i].risky) << got[i].c;
}

TEST(ContextFit, KnownMaximumContext) {
  // A known maximum of 32,768 ends the list at that length, and all four remaining lengths fall
  // within the safe 65,536.
  auto opts = cf::options(kPlain, kWeights, k24GiB, 32768u);
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_EQ(opts.back().context_length, 32768u);
  for (const auto& o : opts) EXPECT_TRUE(o.allowed && !o.risky) << o.context_length;
  EXPECT_EQ(cf::risky_max(65536, 32768u), 65536u);

  // No listed length fits under a maximum of 2,048, so the list is empty, while risky_max never
  // drops below the safe size.
  EXPECT_TRUE(cf::options(kPlain, kWeights, k24GiB, 2048u).empty());
  EXPECT_EQ(cf::risky_max(65536, 2048u), 65536u);
}

TEST(ContextFit, RiskyMaxIsTwoStepsOnWithinTheModel) {
  struct Case {
    std::uint32_t safe;
    std::optional<std::uint32_t> max;
    std::uint32_t want;
  } cases[] = {
      {4096, std::nullopt, 16384},
      {131072, std::nullopt, 262144},
      {262144, std::nullopt, 262144},
      {4096, 8192u, 8192},
      {4096, 4096u, 4096},
      {16384, 20000u, 16384},
      {5000, std::nullopt, 32768},  // a safe size between steps counts from the next step
  };
  // Lengths double from 4,096 to 262,144. risky_max goes two doublings past the safe size, capped
  // at 262,144 and at the largest length not above the model maximum (20,000 admits only 16,384).
  // It never returns less than the safe size.
  for (const auto& c : cases)
    EXPECT_EQ(cf::risky_max(c.safe, c.max), c.want) << c.safe << " max " << c.max.value_or(0);
}

TEST(ContextFit, AbsurdMetadataNeverFits) {
  struct Case {
    std::string what;
    json keys;
  } cases[] = {
      {"huge block count", json::parse(R"({"block_count":18446744073709551615,"attention.key_length":1})")},
      {"products that wrap to 0",
       json::parse(
           R"({"block_count":1,"attention.head_count_kv":4611686018427387904,"attention.key_length":1})")},
      {"sums that wrap",
       json::parse(R"({"block_count":2,"attention.head_count_kv":1,"attention.key_length":4611686018427387904,
                                         "attention.value_length":4611686018427387904})")},
  };
  // The largest possible total with no other memory, so only a saturated need can keep an option
  // from fitting.
  const cf::GpuBudget huge{"big", kMaxBytes, 0};
  for (const auto& c : cases) {
    auto layout = cf::KvLayout::from_model_info(demo(c.keys));
    ASSERT_TRUE(layout.has_value()) << c.what;
    // Each case overflows 64 bits in a per-token product or sum and must land on the ceiling
    // rather than on a small wrapped value.
    EXPECT_EQ(layout->full_per_token, kMaxBytes) << c.what;
    for (const auto& o : cf::options(*layout, 0, huge, std::nullopt)) {
      EXPECT_EQ(o.need, kMaxBytes) << c.what;
      EXPECT_FALSE(o.allowed) << c.what << " at " << o.context_length;
    }
    // Even with nothing allowed, safe_max reports 4,096, the smallest length.
    EXPECT_EQ(cf::safe_max(*layout, 0, huge), 4096u) << c.what;
  }
  // Weights and the budget's other memory saturate too.
  EXPECT_FALSE(cf::options(kPlain, kMaxBytes - 1, huge, std::nullopt).front().allowed);
  EXPECT_FALSE(cf::options(kPlain, 0, cf::GpuBudget{"big", kMaxBytes, kMaxBytes}, std::nullopt).front().allowed);
}

TEST(GpuBudget, CountsDiscreteGpusWithMemory) {
  using engine_core::hardware::Gpu;
  std::vector<Gpu> gpus{
      {"Intel UHD", "vulkan", true, 8'000'000'000, 7'000'000'000, std::nullopt},
      {"Empty", "cuda", false, 0, 0, std::nullopt},
      {"A", "cuda", false, 24'000, 23'000, 1},  // the live figure is never used
      {"B", "rocm", false, 8'000, 9'000, std::nullopt},
  };
  // The entry with its flag set and the zero-memory entry are left out. Names join with " + " and
  // totals add to 32,000. Other memory is 24,000 − 23,000 plus nothing for B, whose second figure
  // exceeds its first.
  EXPECT_EQ(cf::GpuBudget::from_gpus(gpus), (cf::GpuBudget{"A + B", 32'000, 1'000}));
  // With no entry counted there is no budget at all, rather than a zero one.
  EXPECT_EQ(cf::GpuBudget::from_gpus({gpus[0], gpus[1]}), std::nullopt);
  EXPECT_EQ(cf::GpuBudget::from_gpus({}), std::nullopt);
}

TEST(KvLayout, StoredForm) {
  auto stored = cf::stored_layout(cf::KvLayout{131072, 16384, 2048});
  // Keys are camelCase and follow the struct's field order.
  EXPECT_EQ(stored.dump(), R"({"fullPerToken":131072,"swaPerToken":16384,"swaCells":2048})");
  EXPECT_EQ(cf::stored_layout(std::nullopt).dump(), "null");

  EXPECT_EQ(cf::read_stored_layout(stored).value(), cf::KvLayout({131072, 16384, 2048}));
  EXPECT_EQ(cf::read_stored_layout(nullptr).value(), std::nullopt);
  // Reading ignores unknown keys and key order.
  auto extra = nlohmann::ordered_json::parse(R"({"swaCells":1,"note":"x","swaPerToken":2,"fullPerToken":3})");
  EXPECT_EQ(cf::read_stored_layout(extra).value(), cf::KvLayout({3, 2, 1}));
  auto missing =
      cf::read_stored_layout(nlohmann::ordered_json::parse(R"({"fullPerToken":1,"swaPerToken":2})"));
  ASSERT_FALSE(missing.has_value());
  // A missing key is reported by name, and a negative count is refused.
  EXPECT_EQ(missing.error(), "missing field `swaCells`");
  EXPECT_FALSE(cf::read_stored_layout(
      nlohmann::ordered_json::parse(R"({"fullPerToken":-1,"swaPerToken":2,"swaCells":0})")));
}
