/*
 * Finds GPUs and their memory in a runtime's log and, for CUDA devices, live free memory from
 * nvidia-smi. parse_gpus scans log lines for inference-compute entries, reads key=value fields
 * with log_value and converts sizes with parse_bytes. nvidia_usage runs nvidia-smi on a blocking
 * worker with a two-second limit, and parse_nvidia_usage turns its CSV into name, total and used
 * rows in bytes. fill_live_available then matches those rows to CUDA GPUs by exact name. Malformed
 * lines and values are skipped rather than reported.
 */
#include <engine_core/hardware/hardware.hpp>

#include <engine_core/common/text.hpp>
#include <io/blocking.hpp>
#include <io/process.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace engine_core::hardware {

namespace {

constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kNvidiaLimit = std::chrono::seconds(2);

// Byte length of the Unicode white-space character at s[i], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Requires i < s.size(). Tab through carriage return and the space are one byte long; the listed
  // multi-byte UTF-8 sequences return their byte length.
  auto b = static_cast<unsigned char>(s[i]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  auto rest = s.substr(i);
  auto starts = [&](std::string_view p) { return rest.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (rest.size() >= 3 && starts("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

// The first white-space-separated word of `s` (nothing when it holds none), and what
// follows it.
std::optional<std::string_view> next_word(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  // Empty or all-white-space input is consumed completely and yields no word.
  if (i == s.size()) {
    s = {};
    return std::nullopt;
  }
  std::size_t end = i;
  while (end < s.size() && space_at(s, end) == 0) ++end;
  auto word = s.substr(i, end - i);
  // s moves past the word, so repeated calls walk through the words one by one.
  s = s.substr(end);
  return word;
}

// The value of `key` in a runtime log line: found only after a space, either quoted
// (to the next quote, no escapes) or the next word.
std::optional<std::string_view> log_value(std::string_view line, std::string_view key) {
  // The leading space keeps a key from matching the end of a longer key, such as "total=" inside
  // "subtotal=". It also means a key at the very start of the line is never found.
  std::string needle;
  needle.reserve(key.size() + 2);
  needle.append(" ").append(key).append("=");
  auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + needle.size());
  if (rest.starts_with('"')) {
    auto close = rest.find('"', 1);
    // An unclosed quote gives nothing.
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(1, close - 1);
  }
  auto word = next_word(rest);
  // A key followed only by white space gives an empty value, not nothing.
  return word ? *word : std::string_view{};
}

// Lines split at line feeds, without a carriage return that precedes one.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A final line feed produces no empty last line. A carriage return at the very end of text
  // without a line feed is kept.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Folds only A–Z; every other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    auto lb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

std::uint64_t saturate_to_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(v);
}

// An unsigned decimal with an optional "+", nothing else.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The whole text must be digits: from_chars rejects a sign, and a trailing character or overflow
  // also fails. Example: "+12" gives 12.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// MiB to bytes, saturating at kMaxU64.
std::uint64_t mib(std::uint64_t n) {
  constexpr std::uint64_t kMiB = 1'048'576;
  return n > kMaxU64 / kMiB ? kMaxU64 : n * kMiB;
}

}  // namespace

void to_json(nlohmann::json& j, const Gpu& gpu) {
  j = nlohmann::json{{"name", gpu.name},
                     {"library", gpu.library},
                     {"integrated", gpu.integrated},
                     {"total", gpu.total},
                     {"available", gpu.available},
                     {"liveAvailable", gpu.live_available ? nlohmann::json(*gpu.live_available) : nullptr}};
}

// A line counts only with the inference-compute message, a non-CPU library, and both total and
// available sizes that parse. Example: total="24.0 GiB" gives 25769803776. A non-empty description
// names the GPU, otherwise name does.
std::vector<Gpu> parse_gpus(std::string_view log) {
  std::vector<Gpu> gpus;
  for_each_line(log, [&](std::string_view line) {
    if (line.find(R"(msg="inference compute")") == std::string_view::npos) return;
    auto library = log_value(line, "library");
    if (!library || iequals_ascii(*library, "cpu")) return;
    auto total_text = log_value(line, "total");
    auto total = total_text ? parse_bytes(*total_text) : std::nullopt;
    if (!total) return;
    auto available_text = log_value(line, "available");
    auto available = available_text ? parse_bytes(*available_text) : std::nullopt;
    if (!available) return;
    Gpu gpu;
    gpu.library = std::string(*library);
    if (auto d = log_value(line, "description"); d && !d->empty())
      gpu.name = std::string(*d);
    else if (auto n = log_value(line, "name"))
      gpu.name = std::string(*n);
    auto type = log_value(line, "type");
    // type=iGPU marks an integrated GPU, which GpuBudget::from_gpus leaves out.
    gpu.integrated = type && *type == "iGPU";
    gpu.total = *total;
    gpu.available = *available;
    gpus.push_back(std::move(gpu));
  });
  return gpus;
}

// Expects a number and then an optional unit word, with no unit meaning bytes. One "+" is stripped
// because from_chars accepts none, but "+-" and "++" still fail. Decimal units use powers of 1000
// and binary ones 1024. Units are case-sensitive. Example: "1.5 GiB" gives 1610612736.
std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  auto number = next_word(text);
  if (!number) return std::nullopt;
  auto digits = *number;
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out-of-range numbers still parse: they saturate below.
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != digits.data() + digits.size())
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when out of range, so strtod re-reads the text, and
    // saturation then gives kMaxU64 or 0.
    value = std::strtod(std::string(digits).c_str(), nullptr);
  }
  // Any words after the unit are ignored.
  auto unit = next_word(text).value_or("B");
  double factor = 0;
  if (unit == "B")
    factor = 1;
  else if (unit == "KB")
    factor = 1e3;
  else if (unit == "MB")
    factor = 1e6;
  else if (unit == "GB")
    factor = 1e9;
  else if (unit == "TB")
    factor = 1e12;
  else if (unit == "KiB")
    factor = 1024.0;
  else if (unit == "MiB")
    factor = 1048576.0;
  else if (unit == "GiB")
    factor = 1073741824.0;
  else if (unit == "TiB")
    factor = 1099511627776.0;
  else
    return std::nullopt;
  return saturate_to_u64(value * factor);
}

// A row is name, total, used, all in MiB, and fields past the third are ignored; the first comma
// ends the name. Example: "X, 24576, 1024" gives 24 GiB total and 1 GiB used. Rows with numbers
// that do not parse are skipped.
std::vector<NvidiaUsage> parse_nvidia_usage(std::string_view text) {
  std::vector<NvidiaUsage> rows;
  for_each_line(text, [&](std::string_view line) {
    auto first = line.find(',');
    if (first == std::string_view::npos) return;
    auto second = line.find(',', first + 1);
    if (second == std::string_view::npos) return;
    auto third = line.find(',', second + 1);
    auto total = parse_count(text::trim(line.substr(first + 1, second - first - 1)));
    auto used_end = third == std::string_view::npos ? line.size() : third;
    auto used = parse_count(text::trim(line.substr(second + 1, used_end - second - 1)));
    if (!total || !used) return;
    rows.push_back({std::string(text::trim(line.substr(0, first))), mib(*total), mib(*used)});
  });
  return rows;
}

boost::asio::awaitable<std::vector<NvidiaUsage>> nvidia_usage() {
  // The blocking capture runs through io::blocking. A failed run returns no rows, which leaves
  // every GPU without a live figure.
  auto output = co_await io::blocking([] {
    return io::run_capture_within(
        {"nvidia-smi", "--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits"},
        kNvidiaLimit);
  });
  if (!output) co_return std::vector<NvidiaUsage>{};
  co_return parse_nvidia_usage(text::lossy_utf8(output->out));
}

bool is_cuda(const Gpu& gpu) { return iequals_ascii(gpu.library, "cuda"); }

// Only CUDA GPUs are filled, from the first row whose name matches exactly. Free memory is total
// minus used, or 0 if used exceeds total. GPUs with no matching row are left unchanged.
void fill_live_available(std::vector<Gpu>& gpus, const std::vector<NvidiaUsage>& rows) {
  for (auto& gpu : gpus) {
    if (!is_cuda(gpu)) continue;
    for (const auto& row : rows) {
      if (row.name != gpu.name) continue;
      gpu.live_available = row.used > row.total ? 0 : row.total - row.used;
      break;
    }
  }
}

}  // namespace engine_core::hardware
