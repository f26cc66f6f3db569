#pragma once
// Schedules of a bot: fixed intervals and five-field cron lines read in the local zone.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace date {
class time_zone;
}

namespace engine_core::airdock::schedule {

template <class T>
using Result = std::expected<T, std::string>;

// An interval such as "15m", "+2h" or "1D" in seconds (60 to 30 days).
Result<std::uint64_t> parse_every(std::string_view text);

struct Cron {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 = Sunday
  bool days_star = false;
  bool weekdays_star = false;

  static Result<Cron> parse(std::string_view text);

  // The first matching wall-clock minute strictly after `t0`, searching at most 1464 days.
  std::optional<std::chrono::local_seconds> next_naive(std::chrono::local_seconds t0) const;
};

struct Every {
  std::uint64_t seconds = 0;
};

struct Schedule {
  std::variant<Every, Cron> rule;

  // Exactly one of the two, each counted only when not blank.
  static Result<Schedule> from_trigger(std::optional<std::string_view> every,
                                       std::optional<std::string_view> cron);

  // The next slot strictly after `after` (Unix ms). Intervals count from `anchor`; cron lines
  // are read in `zone` (the machine's zone when null).
  std::optional<std::uint64_t> next_after(std::uint64_t after, std::uint64_t anchor,
                                          const date::time_zone* zone = nullptr) const;
};

}  // namespace engine_core::airdock::schedule
