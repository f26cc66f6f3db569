/*
 * Reads the wall clock as milliseconds since the Unix epoch.
 */
#include <engine_core/common/time.hpp>
#include <platform/clock.hpp>

namespace engine_core {

std::uint64_t now_ms() { return platform::unix_ms(std::chrono::system_clock::now()); }

}  // namespace engine_core
