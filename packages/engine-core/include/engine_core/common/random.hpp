#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace engine_core::random {

// 16 bytes from the system entropy source with the version-4 and RFC 4122 variant bits.
// Throws std::runtime_error when the entropy source fails.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// A version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
std::string uuid_v4_hex();

// A version-4 UUID in its 36-character hyphenated lower-case form.
std::string uuid_v4();

std::string hex(const std::uint8_t* data, std::size_t n);

}  // namespace engine_core::random
