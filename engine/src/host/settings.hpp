#pragma once
// Settings read from the environment at start. Bad values fall back without a message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvelle_engine::settings {

inline constexpr std::uint16_t kDefaultPort = 48486;
inline constexpr std::uint64_t kDefaultIdleSecs = 120;

// Decimal digits with one optional leading "+"; nothing when malformed or out of range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

std::uint16_t port_from(const char* value);
std::uint64_t idle_secs_from(const char* value);
// 1 to 1024; anything else (or nothing) gives 0: one per core.
unsigned workers_from(const char* value);
// The idle time as a duration: values past what the steady clock counts (about 292 years)
// are cut to that, never wrapped into a short or negative time.
std::chrono::seconds idle_duration(std::uint64_t secs);

std::uint16_t port();       // ZORVELLE_ENGINE_PORT
std::uint64_t idle_secs();  // ZORVELLE_ENGINE_IDLE_SECS
unsigned workers();         // ZORVELLE_ENGINE_WORKERS

}  // namespace zorvelle_engine::settings
