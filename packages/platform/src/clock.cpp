/*
 * Hands out one shared SystemClock for the process and turns a wall-clock reading into Unix
 * milliseconds.
 */
#include <platform/clock.hpp>

namespace platform {

std::shared_ptr<const Clock> system_clock() {
  static const auto c = std::make_shared<SystemClock>();
  return c;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  // For example, 1234567800 ns gives 1 * 1000 + 234 = 1234.
  return static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 +
         static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

}  // namespace platform
