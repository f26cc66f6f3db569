#pragma once
// The user's account. For now: where the sign-in service and the maker's backend are.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::account {

struct AuthConfig {
  std::string domain;  // sign-in tenant host, no scheme or path
  std::string client_id;
  std::string audience;
  std::string backend_url;  // base URL of the maker's backend
  std::string portal_url;

  // From ZORVELLE_AUTH0_DOMAIN, ZORVELLE_AUTH0_CLIENT_ID, ZORVELLE_AUTH0_AUDIENCE,
  // ZORVELLE_BACKEND_URL and ZORVELLE_PORTAL_URL, each falling back to its default.
  static AuthConfig load();
  // The same over any variable source (tests).
  static AuthConfig load_from(const std::function<std::optional<std::string>(const char*)>& getenv);
};

inline constexpr std::string_view kDefaultDomain = "login.zorvelle.com";
inline constexpr std::string_view kDefaultClientId = "Rb2kQw9TzNp4XsVd8YcLm3Hf6GjEu1Aa";
inline constexpr std::string_view kDefaultAudience = "https://api.zorvelle.com";
inline constexpr std::string_view kDefaultBackendUrl = "https://api.zorvelle.com";
inline constexpr std::string_view kDefaultPortalUrl = "https://portal.zorvelle.com";

// One variable's value: the default when unset, not UTF-8 or blank; otherwise trimmed
// of white space and then of every trailing "/".
std::string config_value(const std::optional<std::string>& raw, std::string_view fallback);

}  // namespace engine_core::account
