#pragma once
// Throwaway Ed25519 keys derived from a fixed seed, for signing catalog and app-registry
// fixtures while the tests run; no real key and no signed file is ever stored.
#include <engine_core/catalog/catalog.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <string>
#include <string_view>

namespace test_support {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

class CatalogSigner {
 public:
  explicit CatalogSigner(unsigned char seed_byte = 7) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = seed_byte;
    crypto_sign_seed_keypair(pk_, sk_, seed);
  }

  engine_core::catalog::VerifyingKey key() const {
    engine_core::catalog::VerifyingKey k;
    std::copy(std::begin(pk_), std::end(pk_), k.begin());
    return k;
  }
  std::string key_base64() const { return base64({reinterpret_cast<const char*>(pk_), sizeof pk_}); }

  // The raw 64-byte signature of the signed message for `payload` (a catalog's by default).
  std::string signature(std::string_view payload,
                        std::string_view prefix = engine_core::catalog::kSignedPrefix) const {
    std::string message(prefix);
    message.append(payload);
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_);
    return sig;
  }

  // A signed catalog file as the release server would serve it.
  std::string file(std::string_view payload) const {
    return file_with_sig(payload, base64(signature(payload)));
  }

  static std::string file_with_sig(std::string_view payload, std::string_view sig, unsigned format = 2) {
    nlohmann::ordered_json j;
    j["format"] = format;
    j["payload"] = payload;
    j["sig"] = sig;
    return j.dump();
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

// A small valid catalog: one family "test" whose models are "m1".."mN" with tags "test:m1"...
inline nlohmann::ordered_json catalog_json(unsigned version, int models = 2) {
  nlohmann::ordered_json family{
      {"id", "test"}, {"name", "Test"}, {"models", nlohmann::ordered_json::array()}};
  for (int i = 1; i <= models; ++i) {
    auto n = std::to_string(i);
    family["models"].push_back({{"id", "m" + n},
                                {"name", "Model " + n},
                                {"tag", "test:m" + n},
                                {"sizeGb", 1.5},
                                {"vision", false},
                                {"maxContext", 8192},
                                {"link", "https://example.com/m" + n},
                                {"description", "A test model."}});
  }
  return {{"format", 2}, {"version", version}, {"families", nlohmann::ordered_json::array({family})}};
}

}  // namespace test_support
