#include <engine_core/common/random.hpp>

#include <openssl/rand.h>

#include <stdexcept>

namespace engine_core::random {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("the system entropy source failed");
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

std::string uuid_v4_hex() {
  auto b = uuid_v4_bytes();
  return hex(b.data(), b.size());
}

std::string uuid_v4() {
  auto h = uuid_v4_hex();
  for (std::size_t at : {8u, 13u, 18u, 23u}) h.insert(at, 1, '-');
  return h;
}

}  // namespace engine_core::random
