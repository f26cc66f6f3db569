// Reading the runtime's device lines and nvidia-smi rows: a malformed line, unit or row
// is skipped on its own and never takes the other records with it.
#include <engine_core/hardware/hardware.hpp>
#include <engine_core/runtime/ollama.hpp>

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace engine_core::hardware {
// Lets gtest print a Gpu field by field when an EXPECT_EQ on vectors of them fails. It has to sit
// in the type's own namespace so that argument-dependent lookup finds it.
void PrintTo(const Gpu& g, std::ostream* os) {
  *os << "{" << g.name << ", " << g.library << ", " << g.integrated << ", " << g.total << ", " << g.available
      << "}";
}
// Does the same for the usage record, so a failing row comparison shows name, total and used in
// bytes.
void PrintTo(const NvidiaUsage& u, std::ostream* os) {
  *os << "{" << u.name << ", " << u.total << ", " << u.used << "}";
}
}  // namespace engine_core::hardware

namespace hw = engine_core::hardware;

namespace {

// The ceiling a byte count saturates to when a size overflows 64 bits.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// A device line as the runtime writes it, with `fields` after the message.
std::string device_line(const std::string& fields) {
  // The parser only reads keys that follow this prefix. The "key at the start of a line" case
  // shows that the same keys placed before the message are not found.
  return R"(time=2026-12-12T02:00:00.000Z level=INFO source=gpu.go:217 msg="inference compute" )" + fields;
}

hw::Gpu gpu(std::string name, std::string library, bool integrated, std::uint64_t total,
            std::uint64_t available) {
  // live_available always starts empty here; only fill_live_available sets it.
  return {std::move(name), std::move(library), integrated, total, available, std::nullopt};
}

}  // namespace

// Each case's log is parsed on its own. An empty want means every line in that log is rejected,
// while one bad line in a longer log drops only that record.
TEST(ParseGpus, ReadsDeviceLinesAndSkipsTheOnesThatDoNotParse) {
  const std::string cuda =
      R"(id=GPU-1 library=cuda name=CUDA0 description="NVIDIA RTX A5000" type=discrete total="23.6 GiB" available="22.1 GiB")";
  // The quoted sizes are binary units truncated to whole bytes: 23.6 × 1,073,741,824 =
  // 25,340,307,046.4, which becomes 25,340,307,046, and 22.1 GiB becomes 23,729,694,310.
  const hw::Gpu a5000 = gpu("NVIDIA RTX A5000", "cuda", false, 25'340'307'046, 23'729'694'310);
  struct Case {
    std::string what, log;
    std::vector<hw::Gpu> want;
  } cases[] = {
      {"no device line", "level=INFO msg=\"listening\" library=cuda total=1 available=1\n", {}},
      {"cpu in any case",
       device_line("library=cpu total=1 available=1") + "\n" +
           device_line("library=CPU total=1 available=1") + "\n" +
           device_line("library=cPu total=1 available=1"),
       {}},
      {"no library", device_line("name=x total=1 available=1"), {}},
      {"another library kept as written",
       device_line("library=ROCm name=gfx1100 total=8000000000 available=7000000000"),
       {gpu("gfx1100", "ROCm", false, 8'000'000'000, 7'000'000'000)}},
      {"quoted 15.5 GiB",
       device_line(R"(library=cuda name=g total="15.5 GiB" available="1 MiB")"),
       {gpu("g", "cuda", false, 16'642'998'272, 1'048'576)}},
      {"lower-case kB drops the line",
       device_line(R"(library=cuda name=g total="1 GiB" available="512 kB")"),
       {}},
      {"total missing", device_line("library=cuda name=g available=1"), {}},
      {"empty description falls back to the name",
       device_line(R"(library=metal description="" name=Apple total=1 available=1)"),
       {gpu("Apple", "metal", false, 1, 1)}},
      {"neither description nor name",
       device_line("library=vulkan total=1 available=1"),
       {gpu("", "vulkan", false, 1, 1)}},
      {"unquoted empty value takes the next word",
       device_line("library=vulkan name= total=1 available=1"),
       {gpu("total=1", "vulkan", false, 1, 1)}},
      {"empty name at the end of the line kept",
       device_line(R"(library=vulkan description="" total=1 available=1 name=)"),
       {gpu("", "vulkan", false, 1, 1)}},
      {"iGPU is integrated",
       device_line("library=vulkan type=iGPU total=1 available=1"),
       {gpu("", "vulkan", true, 1, 1)}},
      {"igpu is not",
       device_line("library=vulkan type=igpu total=1 available=1"),
       {gpu("", "vulkan", false, 1, 1)}},
      {"unclosed description quote",
       device_line(R"(library=rocm name=gfx90c total=2 available=1 description="Radeon)"),
       {gpu("gfx90c", "rocm", false, 2, 1)}},
      {"key at the start of a line is not found",
       R"(library=cuda msg="inference compute" total=1 available=1)",
       {}},
      {"records in log order, never merged, CRLF lines",
       device_line(cuda) + "\r\n" + device_line("library=rocm name=r total=2 available=1") + "\r\n" +
           device_line(cuda) + "\r\n",
       {a5000, gpu("r", "rocm", false, 2, 1), a5000}},
  };
  for (const auto& c : cases) EXPECT_EQ(hw::parse_gpus(c.log), c.want) << c.what;
}

// Binary units (KiB = 1024) and decimal ones (MB = 10^6) are matched case-sensitively. Text after
// a recognised unit is ignored, but junk glued to the number, a bare unit or empty text gives
// nullopt. Negative and NaN values clamp to 0 and overflow clamps to kMax. For example, 15.5 ×
// 1,073,741,824 = 16,642,998,272, and 0.9 B truncates to 0.
TEST(ParseBytes, NumberAndCaseSensitiveUnitSaturatingInto64Bits) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"15.5 GiB", 16'642'998'272},
      {"8000000000", 8'000'000'000},
      {"1.5 KiB", 1536},
      {"2 TB and more", 2'000'000'000'000},
      {"  7 \t MB", 7'000'000},
      {"1e3", 1000},
      {"0.9 B", 0},  // truncated toward zero
      {"3 TiB", 3'298'534'883'328},
      {"1 kB", std::nullopt},
      {"1 gib", std::nullopt},
      {"GiB", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"-1 GB", 0},
      {"nan", 0},
      {"1e30 TiB", kMax},
      {"1e400", kMax},
  };
  // The text is streamed so a failure names the input that broke.
  for (const auto& c : cases) EXPECT_EQ(hw::parse_bytes(c.text), c.want) << "text: " << c.text;
}

// Each row is name, total MiB and used MiB, separated by commas. Fields are trimmed, a leading
// plus is accepted and extra fields are ignored. Rows with fewer than three fields, an empty,
// non-numeric or negative value, or a number above 2^64−1 are dropped. 24,564 MiB × 1,048,576 =
// 25,757,220,864 bytes, and 1234 MiB = 1,293,942,784. The largest 64-bit count, once multiplied to
// bytes, saturates to kMax instead of failing.
TEST(ParseNvidiaUsage, RowsOfNameTotalAndUsedInMiB) {
  auto rows = hw::parse_nvidia_usage(
      "NVIDIA RTX A5000, 24564, 1234\r\n"
      "No devices were found\n"
      "two fields, 24564\n"
      "bad used, 24564, n/a\n"
      "empty total, , 1\n"
      "negative, -1, 1\n"
      "too big, 18446744073709551616, 1\n"
      "  spaced  ,+8 , 0 , ignored, too\n"
      "saturated, 18446744073709551615, 0");
  std::vector<hw::NvidiaUsage> want{
      {"NVIDIA RTX A5000", 25'757'220'864, 1'293'942'784},
      {"spaced", 8'388'608, 0},
      {"saturated", kMax, 0},
  };
  EXPECT_EQ(rows, want);
}

// Only records whose library is cuda in any letter case take a live figure. It comes from the
// first row whose name matches exactly, and is total minus used: 25,757,220,864 − 1,293,942,784 =
// 24,463,278,080. The later duplicate row is ignored, the lower-case name finds no row, and Busy's
// used 4096 above total 1024 floors at 0 instead of wrapping.
TEST(FillLiveAvailable, OnlyCudaRecordsFromTheFirstRowWithTheExactName) {
  std::vector<hw::Gpu> gpus{gpu("NVIDIA RTX A5000", "cuda", false, 1, 1),
                            gpu("NVIDIA RTX A5000", "rocm", false, 1, 1), gpu("Busy", "CUDA", false, 1, 1),
                            gpu("nvidia rtx a5000", "cuda", false, 1, 1),
                            gpu("NVIDIA RTX A5000", "Cuda", false, 1, 1)};
  hw::fill_live_available(gpus, {{"NVIDIA RTX A5000", 25'757'220'864, 1'293'942'784},
                                 {"Busy", 1024, 4096},
                                 {"NVIDIA RTX A5000", 1, 0}});
  std::vector<std::optional<std::uint64_t>> live;
  for (const auto& g : gpus) live.push_back(g.live_available);
  EXPECT_EQ(live, (std::vector<std::optional<std::uint64_t>>{24'463'278'080, std::nullopt, 0, std::nullopt,
                                                             24'463'278'080}));
}

// Keys come out alphabetically and live_available is written as liveAvailable: null while empty,
// then as the number once set.
TEST(Gpu, JsonHasSortedKeysAndNullLiveFigure) {
  auto g = gpu("NVIDIA RTX A5000", "cuda", false, 25, 20);
  EXPECT_EQ(
      nlohmann::json(g).dump(),
      R"({"available":20,"integrated":false,"library":"cuda","liveAvailable":null,"name":"NVIDIA RTX A5000","total":25})");
  g.live_available = 7;
  EXPECT_EQ(nlohmann::json(g)["liveAvailable"], 7);
}

// TempHome points the log path into a scratch home, so a missing file reads as an empty string.
// The valid two-byte sequence is kept, and the lone 0xFF becomes the U+FFFD replacement character
// (EF BF BD).
TEST(ServerLog, WholeLogWithInvalidBytesReplacedAndEmptyWhenMissing) {
  test_support::TempHome home;
  engine_core::ollama::Ollama runtime;
  auto read = [&] { return runtime.server_log(); };
  EXPECT_EQ(read(), "");
  test_support::write_file(engine_core::ollama::log_path(), "ok \xC3\xA9 \xFF end\n");
  EXPECT_EQ(read(), "ok \xC3\xA9 \xEF\xBF\xBD end\n");
}
