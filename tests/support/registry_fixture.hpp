#pragma once
// App registries for gateway tests, signed during the test with a throwaway key.
#include "catalog_signer.hpp"

#include <engine_core/gateway/registry.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

inline nlohmann::ordered_json registry_app(std::string client_id, std::string name, std::string type,
                                           std::vector<std::string> origins,
                                           std::vector<std::string> scopes) {
  return {{"clientId", std::move(client_id)},
          {"name", std::move(name)},
          {"purpose", "Writes with you."},
          {"type", std::move(type)},
          {"origins", std::move(origins)},
          {"scopes", std::move(scopes)},
          {"access", "public"},
          {"revision", 1},
          {"logoHash", "logo-1"}};
}

inline nlohmann::ordered_json registry_limits() {
  return {{"requestsPerMinute", 100}, {"concurrentChat", 2},      {"concurrentImages", 2},
          {"maxTokens", 100000},      {"maxOutputCeiling", 4096}, {"maxInputChars", 20000},
          {"imagesPerRequest", 4}};
}

// A registry for `user` valid until `expires_at`, with the given apps.
// (A list, not a JSON value: `{app}` would be the app itself for some compilers.)
inline nlohmann::ordered_json registry_payload(std::string user, std::int64_t expires_at,
                                               std::vector<nlohmann::ordered_json> apps) {
  return {{"v", 1},
          {"userId", std::move(user)},
          {"issuedAt", 1'700'000'000'000},
          {"expiresAt", expires_at},
          {"limits", registry_limits()},
          {"apps", nlohmann::ordered_json(std::move(apps))}};
}

// registry.json as the engine writes it, signed over `payload` exactly.
inline std::string signed_registry(const CatalogSigner& signer, const std::string& payload) {
  engine_core::gateway::SignedRegistry file{
      payload, base64(signer.signature(payload, engine_core::gateway::kRegistrySignedPrefix))};
  return engine_core::gateway::signed_registry_text(file);
}

// The PKCE S256 challenge of a verifier, computed here rather than by the engine.
inline std::string b64url_sha256(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), md, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

}  // namespace test_support
