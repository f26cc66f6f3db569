/*
 * Reads the sign-in and backend settings from environment variables. Each value falls back to its
 * compiled-in default when the variable is unset, is not valid UTF-8, or is blank after trimming,
 * and trailing slashes are stripped from what remains. load reads the process environment through
 * std::getenv, while load_from accepts any lookup function.
 */
#include <engine_core/account.hpp>
#include <engine_core/text.hpp>

#include <cstdlib>

namespace engine_core::account {

namespace {

// Accepts only well-formed UTF-8: no truncated sequences, overlong forms, surrogates or values
// above 0x10FFFF. For example, the bytes C0 80 decode to 0 with length 2, which is below 0x80, so
// they are rejected.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. A stray
    // continuation byte or F8 and above gives 0 and fails.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min_for_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string config_value(const std::optional<std::string>& raw, std::string_view fallback) {
  if (!raw || !valid_utf8(*raw)) return std::string(fallback);
  auto value = text::trim(*raw);
  // The blank test comes first: a value of only slashes gives an empty text.
  if (value.empty()) return std::string(fallback);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

AuthConfig AuthConfig::load_from(const std::function<std::optional<std::string>(const char*)>& getenv) {
  return AuthConfig{
      config_value(getenv("ZORVELLE_AUTH0_DOMAIN"), kDefaultDomain),
      config_value(getenv("ZORVELLE_AUTH0_CLIENT_ID"), kDefaultClientId),
      config_value(getenv("ZORVELLE_AUTH0_AUDIENCE"), kDefaultAudience),
      config_value(getenv("ZORVELLE_BACKEND_URL"), kDefaultBackendUrl),
      config_value(getenv("ZORVELLE_PORTAL_URL"), kDefaultPortalUrl),
  };
}

// An unset variable gives nullopt and a set but empty one trims to nothing; both end at the
// default.
AuthConfig AuthConfig::load() {
  return load_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace engine_core::account
