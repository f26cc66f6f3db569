#pragma once
#include <cstdint>

namespace engine_core {

// Wall-clock Unix milliseconds, the unit of every stored or sent time (0 before 1970).
std::uint64_t now_ms();

}  // namespace engine_core
