#pragma once
// The app registry the maker's backend signs for one account: which web apps may use the
// gateway, from which origins, with which scopes and limits.
#include <engine_core/common/signing.hpp>
#include <engine_core/gateway/records.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::gateway {

// Prefix of every signed message; it keeps a registry signature from meaning anything else.
inline constexpr std::string_view kRegistrySignedPrefix = "zorvelle-app-registry/v1\n";
inline constexpr std::uint64_t kDefaultMaxOutputCeiling = 131'072;

struct RegistryLimits {
  std::uint32_t requests_per_minute = 0;
  std::uint32_t concurrent_chat = 0;
  std::uint32_t concurrent_images = 0;
  std::uint64_t max_tokens = 0;
  std::uint64_t max_output_ceiling = kDefaultMaxOutputCeiling;
  std::uint64_t max_input_chars = 0;
  std::uint32_t images_per_request = 0;
};

struct RegistryApp {
  std::string client_id;
  std::string name;
  std::string purpose;
  std::string type;  // "web" apps must call from a listed browser origin
  std::vector<std::string> origins;
  std::vector<std::string> scopes;
  std::string access;
  std::optional<std::string> publisher;
  std::uint32_t revision = 0;
  std::optional<std::uint64_t> max_output_tokens;
  std::string logo_hash;
};

struct Registry {
  std::uint32_t v = 0;
  std::string user_id;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;  // the last instant it is still valid
  RegistryLimits limits;
  std::vector<RegistryApp> apps;

  // The first app whose client id equals `client_id` byte for byte.
  const RegistryApp* find_app(std::string_view client_id) const;
};

// registry.json and the backend's answer: the payload exactly as signed, and the signature.
struct SignedRegistry {
  std::string payload;
  std::optional<std::string> sig;
};

// Reads {"payload": string, "sig": string or null or missing}; failure: the reader's words.
Result<SignedRegistry> parse_signed_registry(std::string_view text);
// Pretty-printed, "payload" then "sig" (null when there is none); the payload verbatim.
std::string signed_registry_text(const SignedRegistry& file);

// The payload alone (only white space may follow it); failure: the reader's words.
Result<Registry> parse_registry(std::string_view payload);

// The registry as the Hub sees it: members in their declared order, absent values as null.
nlohmann::ordered_json registry_json(const Registry& registry);

// Checks the signature over the prefixed payload, then reads the payload and its version.
Result<Registry> verify_registry(const SignedRegistry& file, const signing::VerifyingKey& key);

// This build's registry key, decoded anew on each call; nothing when it does not decode.
std::optional<signing::VerifyingKey> registry_key();
std::string builtin_registry_key_text();
// Test seam: a key text used in place of this build's (empty: no key); nothing clears it.
void set_registry_key_override(std::optional<std::string> key_text);

}  // namespace engine_core::gateway
