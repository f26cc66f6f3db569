/*
 * Reads the port, the idle time and the worker count from environment variables, each through
 * parse_unsigned with its own upper bound; an unset, malformed or out-of-range value silently
 * gives the default (0 workers for the count).
 */
#include "host/settings.hpp"

#include <cstdlib>
#include <limits>

namespace zorvelle_engine::settings {

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // A lone "+" becomes empty here and is refused on the next line; a "-" sign fails the digit
  // test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: v*10+d stays within max exactly when v <= (max-d)/10.
    // With max 65535 and v 6553, d 5 passes (6553 <= 6553, giving 65535) and d 6 fails (6553 >
    // 6552).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint16_t port_from(const char* value) {
  if (!value) return kDefaultPort;
  auto v = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max());
  return v ? static_cast<std::uint16_t>(*v) : kDefaultPort;
}

std::uint64_t idle_secs_from(const char* value) {
  if (!value) return kDefaultIdleSecs;
  return parse_unsigned(value, std::numeric_limits<std::uint64_t>::max()).value_or(kDefaultIdleSecs);
}

unsigned workers_from(const char* value) {
  if (!value) return 0;
  auto v = parse_unsigned(value, 1024);
  return v ? static_cast<unsigned>(*v) : 0;
}

std::chrono::seconds idle_duration(std::uint64_t secs) {
  constexpr auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
  return secs > static_cast<std::uint64_t>(longest.count())
             ? longest
             : std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::uint16_t port() { return port_from(std::getenv("ZORVELLE_ENGINE_PORT")); }
std::uint64_t idle_secs() { return idle_secs_from(std::getenv("ZORVELLE_ENGINE_IDLE_SECS")); }
unsigned workers() { return workers_from(std::getenv("ZORVELLE_ENGINE_WORKERS")); }

}  // namespace zorvelle_engine::settings
