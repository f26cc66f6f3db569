/*
 * Reads, writes and verifies the signed app registry. The file holds a payload string and an
 * optional base64 signature; the payload is itself JSON describing one user's limits and apps.
 * parse_signed_registry only splits the outer file. verify_registry parses the payload only after
 * the signature over kRegistrySignedPrefix plus the payload bytes checks out against a key. Each
 * struct reader follows the walk-then-require pattern, and registry_json writes the same key names
 * back. registry_key parses the built-in key text, which can be overridden at run time.
 */
#include <engine_core/common/text.hpp>
#include <engine_core/gateway/registry.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include "strict_int.hpp"

#include <nlohmann/json.hpp>

namespace engine_core::gateway {

namespace strict = active_model::strict;
using strict::Node;
using strict::Status;

namespace {

constexpr std::string_view kNotSigned = "The app registry is not signed.";
constexpr std::string_view kBadSignature = "The app registry signature is not valid.";
// Only a prefix; verify_registry appends the payload parser's error text.
constexpr std::string_view kUnreadable = "The app registry could not be read: ";
constexpr std::string_view kBadVersion = "This app registry version is not supported. Update Zorvelle.";

using detail::read_i64;

}  // namespace

Status read_into(RegistryLimits& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct RegistryLimits");
  static constexpr std::string_view keys[] = {"requestsPerMinute", "concurrentChat",   "concurrentImages",
                                              "maxTokens",         "maxOutputCeiling", "maxInputChars",
                                              "imagesPerRequest"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return strict::read_into(out.requests_per_minute, v);
      case 1:
        return strict::read_into(out.concurrent_chat, v);
      case 2:
        return strict::read_into(out.concurrent_images, v);
      case 3:
        return strict::read_into(out.max_tokens, v);
      case 4:
        return strict::read_into(out.max_output_ceiling, v);
      case 5:
        return strict::read_into(out.max_input_chars, v);
      default:
        return strict::read_into(out.images_per_request, v);
    }
  });
  if (!r) return r;
  // Index 4, maxOutputCeiling, is the one limit that may be omitted.
  return strict::require(keys, seen, {0, 1, 2, 3, 5, 6});
}

Status read_into(RegistryApp& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct RegistryApp");
  static constexpr std::string_view keys[] = {
      "clientId",  "name",     "purpose",         "type",    "origins", "scopes", "access",
      "publisher", "revision", "maxOutputTokens", "logoHash"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return strict::read_into(out.client_id, v);
      case 1:
        return strict::read_into(out.name, v);
      case 2:
        return strict::read_into(out.purpose, v);
      case 3:
        return strict::read_into(out.type, v);
      case 4:
        return strict::read_into(out.origins, v);
      case 5:
        return strict::read_into(out.scopes, v);
      case 6:
        return strict::read_into(out.access, v);
      case 7:
        return strict::read_into(out.publisher, v);
      case 8:
        return strict::read_into(out.revision, v);
      case 9:
        return strict::read_into(out.max_output_tokens, v);
      default:
        return strict::read_into(out.logo_hash, v);
    }
  });
  if (!r) return r;
  // publisher (7) and maxOutputTokens (9) may be omitted; registry_json writes them as null when
  // empty.
  return strict::require(keys, seen, {0, 1, 2, 3, 4, 5, 6, 8, 10});
}

Status read_into(Registry& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct Registry");
  static constexpr std::string_view keys[] = {"v", "userId", "issuedAt", "expiresAt", "limits", "apps"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> Status {
    switch (k) {
      case 0:
        return strict::read_into(out.v, v);
      case 1:
        return strict::read_into(out.user_id, v);
      case 2:
        return read_i64(out.issued_at, v);
      case 3:
        return read_i64(out.expires_at, v);
      case 4:
        // Unqualified, so the RegistryLimits overload in this namespace is chosen.
        return read_into(out.limits, v);
      default:
        return strict::read_into(out.apps, v);
    }
  });
  if (!r) return r;
  // Every registry key is required, so an empty apps list must still be present as a key.
  return strict::require(keys, seen, {0, 1, 2, 3, 4, 5});
}

Status read_into(SignedRegistry& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct SignedRegistry");
  static constexpr std::string_view keys[] = {"payload", "sig"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> Status {
    return k == 0 ? strict::read_into(out.payload, v) : strict::read_into(out.sig, v);
  });
  if (!r) return r;
  // Only payload is required: an unsigned file still parses, and verify_registry then reports it
  // as not signed.
  return strict::require(keys, seen, {0});
}

// Linear scan that returns the first app with this client id, or nullptr. When ids repeat, later
// entries are never found.
const RegistryApp* Registry::find_app(std::string_view client_id) const {
  for (const auto& app : apps)
    if (app.client_id == client_id) return &app;
  return nullptr;
}

Result<SignedRegistry> parse_signed_registry(std::string_view text) {
  // The payload stays an unparsed string here.
  return strict::read<SignedRegistry>(text);
}

std::string signed_registry_text(const SignedRegistry& file) {
  nlohmann::ordered_json j{
      {"payload", file.payload},
      {"sig", file.sig ? nlohmann::ordered_json(*file.sig) : nlohmann::ordered_json(nullptr)}};
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json registry_json(const Registry& r) {
  using nlohmann::ordered_json;
  // Empty optionals become JSON null.
  auto or_null = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json apps = ordered_json::array();
  for (const auto& a : r.apps)
    apps.push_back(ordered_json{{"clientId", a.client_id},
                                {"name", a.name},
                                {"purpose", a.purpose},
                                {"type", a.type},
                                {"origins", a.origins},
                                {"scopes", a.scopes},
                                {"access", a.access},
                                {"publisher", or_null(a.publisher)},
                                {"revision", a.revision},
                                {"maxOutputTokens", or_null(a.max_output_tokens)},
                                {"logoHash", a.logo_hash}});
  const auto& l = r.limits;
  ordered_json limits{{"requestsPerMinute", l.requests_per_minute},
                      {"concurrentChat", l.concurrent_chat},
                      {"concurrentImages", l.concurrent_images},
                      {"maxTokens", l.max_tokens},
                      {"maxOutputCeiling", l.max_output_ceiling},
                      {"maxInputChars", l.max_input_chars},
                      {"imagesPerRequest", l.images_per_request}};
  // Uses the same key names as read_into(Registry).
  return ordered_json{{"v", r.v},          {"userId", r.user_id},       {"issuedAt", r.issued_at},
                      {"expiresAt", r.expires_at}, {"limits", std::move(limits)}, {"apps", std::move(apps)}};
}

Result<Registry> parse_registry(std::string_view payload) { return strict::read<Registry>(payload); }

Result<Registry> verify_registry(const SignedRegistry& file, const signing::VerifyingKey& key) {
  // Order matters: the signature is checked before the payload is parsed, so unverified text is
  // never read as a registry.
  if (!file.sig) return std::unexpected(std::string(kNotSigned));
  auto sig = text::decode_base64(*file.sig);
  // A signature that is not valid base64, or not exactly 64 bytes, is reported as missing rather
  // than as bad.
  if (!sig || sig->size() != 64) return std::unexpected(std::string(kNotSigned));
  std::string message;
  message.reserve(kRegistrySignedPrefix.size() + file.payload.size());
  // The signed message is the fixed prefix followed by the payload's exact bytes, so the payload
  // must be kept byte for byte as stored.
  message.append(kRegistrySignedPrefix).append(file.payload);
  if (!signing::verify_detached(*sig, message, key)) return std::unexpected(std::string(kBadSignature));
  auto registry = parse_registry(file.payload);
  // The payload parser's message follows the fixed prefix.
  if (!registry) return std::unexpected(std::string(kUnreadable) + registry.error());
  // Only version 1 is accepted; any other value fails even with a valid signature.
  if (registry->v != 1) return std::unexpected(std::string(kBadVersion));
  return registry;
}

std::optional<signing::VerifyingKey> registry_key() {
  // Empty when the key text, built-in or overridden, does not parse; view.cpp reports that as not
  // signed.
  return signing::parse_key(builtin_registry_key_text());
}

}  // namespace engine_core::gateway
