#pragma once
// Encodings for tokens and URLs.
#include <string>
#include <string_view>

namespace engine_core::text {

// Base64 with the URL-safe alphabet ("-", "_") and no "=" padding.
std::string encode_base64url(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string encode_base64(std::string_view bytes);

// Every byte outside the unreserved set of URIs (letters, digits, "-", ".", "_", "~") as
// "%XX", so the text can stand in a query or path without changing its structure.
std::string percent_encode(std::string_view s);

}  // namespace engine_core::text
