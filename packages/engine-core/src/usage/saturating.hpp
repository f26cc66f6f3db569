#pragma once
// Counters that stop at their top instead of wrapping: a lying service's huge counts must
// not turn into small ones.
#include <cstdint>
#include <limits>

namespace engine_core::usage::detail {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace engine_core::usage::detail
