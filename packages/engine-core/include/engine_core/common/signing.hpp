#pragma once
// Strict Ed25519 checks for files the maker signs (the model catalog, the app registry):
// canonical standard Base64, keys that decode as curve points, libsodium's strict verify.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::signing {

using VerifyingKey = std::array<unsigned char, 32>;

// Trimmed standard Base64 of 32 bytes that decode as an Edwards25519 point.
std::optional<VerifyingKey> parse_key(std::string_view text);

// Whether `sig` (64 raw bytes) signs `message` under `key`. libsodium's verify is the strict
// form: canonical S, no small-order R or key.
bool verify_detached(std::string_view sig, std::string_view message, const VerifyingKey& key);

}  // namespace engine_core::signing
