#include <engine_core/common/random.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace engine_core::random {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  // Drawn from a thread's batch: the generator asks the kernel for the process id on every
  // call (a system call per id, and a chat makes ids), but once per batch is enough.
  thread_local std::array<std::uint8_t, 512> batch;
  thread_local std::size_t used = batch.size();
  std::array<std::uint8_t, 16> b{};
  if (used == batch.size()) {
    if (RAND_bytes(batch.data(), static_cast<int>(batch.size())) != 1)
      throw std::runtime_error("the system entropy source failed");
    used = 0;
  }
  std::memcpy(b.data(), batch.data() + used, b.size());
  OPENSSL_cleanse(batch.data() + used, b.size());  // handed out once
  used += b.size();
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
