#pragma once
// Token accounting of model replies: the tap that reads a reply's usage while it passes
// through, and the ledger of usage per local day, app and model (usage/tokens.json).
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace date {
class time_zone;
}

namespace engine_core::usage {

// Token counts of one reply. cache_read and cache_write never exceed input, reasoning
// never exceeds output.
struct Counts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;
  bool estimated = false;
  bool operator==(const Counts&) const = default;
};

// Counts from one usage object, OpenAI chat-completions or Anthropic Messages shape.
// Only non-negative integers count as numbers. Nothing when it names no input count.
std::optional<Counts> counts_from(const nlohmann::json& usage);

// Meters one model reply while its bytes pass from the upstream to the app. Never fails
// and never changes the bytes it forwards; it may hold back whole events the app did
// not ask for (the usage-only chunk the engine requested, a hosted settlement).
class Tap {
 public:
  // `content_type` is the upstream's Content-Type ("application/json" when it sent none).
  Tap(std::string_view content_type, std::uint16_t status, bool hide_usage, std::uint64_t prompt_estimate);

  // Set right after construction for replies of the hosted models.
  bool hosted = false;

  // Bytes to send to the app now (possibly none).
  std::string feed(std::string_view chunk);
  // Once, after the upstream body ended: bytes still to send (possibly none).
  std::string finish();

  // Absent only for a non-2xx reply; the estimate when the reply reported no usage.
  std::optional<Counts> counts() const;
  std::optional<nlohmann::json> settlement() const;

  bool ok() const { return ok_; }
  bool sse() const { return sse_; }

 private:
  bool read_event(std::string_view event);
  bool read_payload(std::string_view payload);

  std::string buf_;
  std::size_t scan_from_ = 0;  // separators cannot start before this offset of buf_
  std::optional<Counts> counts_;
  std::optional<nlohmann::json> settlement_;
  std::uint64_t chunks_ = 0;
  std::uint64_t prompt_estimate_ = 0;
  bool sse_ = false;
  bool ok_ = false;
  bool hide_usage_ = false;
  bool overflow_ = false;
  bool unparsed_ = false;  // an event outgrew kEventCap: the rest passes unread
};

inline constexpr std::size_t kPlainBodyCap = 8 * 1024 * 1024;
// Most a stream's tap holds of one event; past it the stream passes through unread and
// its usage is estimated.
inline constexpr std::size_t kEventCap = 16 * 1024 * 1024;

// Adds stream_options.include_usage to a streamed request body; true when it did, false
// when the body is not streamed or the client asked for usage itself.
bool ask_for_usage(nlohmann::json& body);
// Whether an upstream error text complains about the usage request.
bool rejects_stream_options(std::string_view text);
// Prompt tokens guessed from the compact JSON size of messages, prompt and tools.
std::uint64_t prompt_estimate(const nlohmann::json& body);

// Rounds to the nearest integer, halves away from zero; NaN and negatives give 0,
// values beyond the range the largest value.
std::uint64_t round_clamped(double v);

inline constexpr int kKeepDays = 731;

// Where usage days come from: a wall clock read in a time zone.
class Calendar {
 public:
  // The system clock in the local zone: $TZ when it names a zone, else the system's.
  Calendar();
  // A given clock in a named zone; throws std::invalid_argument for an unknown zone.
  Calendar(std::shared_ptr<const platform::Clock> clock, std::string_view zone);

  std::string today() const;  // "%Y-%m-%d"

 private:
  std::shared_ptr<const platform::Clock> clock_;
  const date::time_zone* zone_;  // null: UTC (no time zone database)
};

// Today's date in the local zone, "%Y-%m-%d".
std::string today();

// The day `kKeepDays` before `day` ("%Y-%m-%d"); rows must be later than it to stay.
std::string retention_cutoff(std::string_view day);

// One ledger row: the totals of one app and model on one local day.
struct Row {
  std::string day;
  std::string app;
  std::string model;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t requests = 0;
  std::uint64_t estimated = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t cost_micros = 0;
  std::uint64_t unpriced = 0;
  std::uint64_t credit_milli = 0;
  bool operator==(const Row&) const = default;
};

struct Data {
  std::vector<Row> rows;
  std::map<std::string, std::string> names;
};

// The money part of one recording.
struct Cost {
  struct Free {};  // a local model
  struct Micros {
    std::uint64_t amount;
  };                   // millionths of a US dollar
  struct Unpriced {};  // a paid model with no known price
  struct CreditMilli {
    std::uint64_t amount;
  };  // hosted credits in thousandths
  std::variant<Free, Micros, Unpriced, CreditMilli> value;
};

class Usage {
 public:
  using Log = std::function<void(std::string_view)>;

  // The ledger of this engine: <engine dir>/usage/tokens.json.
  static std::shared_ptr<Usage> open(Log log = {});
  // The ledger stored at `file`. A file that exists but cannot be read is kept beside it
  // as "<file>.bad" (one line goes to `log`), so the first write does not destroy it.
  static std::shared_ptr<Usage> at(std::filesystem::path file, Log log = {}, Calendar calendar = {});

  void record(std::string_view app, std::optional<std::string_view> name, std::string_view model,
              const Counts& counts, const Cost& cost);
  nlohmann::ordered_json view() const;
  // Forgets every row and name and writes the file at once (blocking).
  void clear();
  // Writes the file when something changed (blocking). Writes never overlap; a failed
  // one is retried by the next.
  void flush();

  Data data() const;
  const std::filesystem::path& file() const { return file_; }

  Usage(std::filesystem::path file, Data data, Calendar calendar);

 private:
  std::filesystem::path file_;
  Calendar calendar_;
  mutable std::mutex mu_;
  Data data_;
  std::atomic<bool> dirty_{false};
  std::mutex write_mu_;  // one write at a time, apart from the data mutex
};

}  // namespace engine_core::usage
