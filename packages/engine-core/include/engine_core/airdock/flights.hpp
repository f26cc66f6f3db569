#pragma once
// Flight records: one file per flight, its brief kept in memory, and their JSON forms.
#include <engine_core/airdock/plan.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace engine_core::airdock::flights {

// Every status before `landed` is active.
enum class FlightStatus : std::uint8_t { queued, flying, needs_you, landed, failed, grounded };
enum class FlightMode : std::uint8_t { live, test };

std::string_view status_name(FlightStatus s);
std::string_view mode_name(FlightMode m);
inline bool is_active(FlightStatus s) { return s < FlightStatus::landed; }
nlohmann::json to_value(FlightStatus s);

struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;

  bool operator==(const Tokens&) const = default;
};

struct FlightError {
  std::string code;
  std::string message;

  nlohmann::json to_value() const;
  bool operator==(const FlightError&) const = default;
};

struct FlightTrigger {
  std::string type;
  nlohmann::json data;  // null: none
  std::optional<std::string> by;

  // `data` only when not null, `by` only when set.
  nlohmann::json to_value() const;
  bool operator==(const FlightTrigger&) const = default;
};

struct StepRecord {
  std::string step_id;
  std::string status;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  nlohmann::json input;   // null: none
  nlohmann::json output;  // null: none
  std::optional<std::string> error;
  Tokens tokens;

  bool operator==(const StepRecord&) const = default;
};

struct FlightBrief {
  std::string id;
  std::string bot_id;
  std::string bot_name;
  std::uint32_t version = 0;
  FlightMode mode = FlightMode::live;
  std::string trigger;  // the trigger's type
  FlightStatus status = FlightStatus::queued;
  std::uint64_t queued_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  Tokens tokens;
  std::uint32_t steps = 0;
  std::optional<FlightError> error;
  std::optional<std::string> summary;

  // For larger values: keys sorted.
  nlohmann::json to_value() const;
  // Sent alone: members in declaration order, compact.
  std::string to_direct_text() const;
  bool operator==(const FlightBrief&) const = default;
};

struct Flight {
  std::string id;
  std::string bot_id;
  std::string bot_name;
  std::uint32_t version = 0;
  FlightMode mode = FlightMode::live;
  FlightTrigger trigger;
  FlightStatus status = FlightStatus::queued;
  std::uint64_t queued_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> ended_at;
  std::vector<StepRecord> steps;
  Tokens tokens;
  std::optional<FlightError> error;
  std::optional<std::string> summary;
  nlohmann::json question;  // null: none

  FlightBrief brief() const;
  // The file's members, order and omissions, compact.
  std::string to_direct_text() const;
  bool operator==(const Flight&) const = default;
};

// "f" + the queue time zero-padded to 13 digits + "-" + 6 hex digits of a fresh UUIDv4.
std::string new_flight_id(std::uint64_t queued_at);
// 1 to 40 bytes, "f" first, then ASCII letters, digits and "-".
bool valid_flight_id(std::string_view id);

// Masks, in every string at any depth (member names excepted), each secret value longer than
// 3 bytes with "••••", in the order given: later values see the earlier masks.
void redact(nlohmann::json& value, const std::vector<std::string>& secrets);

inline constexpr std::size_t kShortenChars = 2000;
inline constexpr std::size_t kShortenItems = 50;
inline constexpr std::size_t kShortenBytes = 16'384;
inline constexpr std::size_t kPreviewChars = 4000;

// Strings cut to 2000 characters plus "…", arrays to 50 elements plus "… {n} more"; a result
// whose compact text is still over 16,384 bytes becomes {"truncated":true,"preview":...}.
nlohmann::json shorten(nlohmann::json value);

// Unix ms of the local midnight that starts the day holding `now` in `zone`: the earlier one
// when midnight happens twice, the start of the UTC day when it never happens.
std::uint64_t local_day_start(std::uint64_t now, const date::time_zone* zone);

}  // namespace engine_core::airdock::flights

namespace engine_core::airdock {

// The record's file text: two-space indentation, free values with sorted keys.
std::string flight_record_text(const flights::Flight& flight);
// Nothing unless the text is exactly one valid record.
std::optional<flights::Flight> parse_flight_record(std::string_view text);

// "Could not save: {}" on failure; the old file then stays.
plan::Status write_flight_record(const std::filesystem::path& path, const flights::Flight& flight,
                                 bool sync = true);
// Nothing when the file is missing, unreadable or not a valid record.
std::optional<flights::Flight> read_flight_record(const std::filesystem::path& path);

}  // namespace engine_core::airdock
