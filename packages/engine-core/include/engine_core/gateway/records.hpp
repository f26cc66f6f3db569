#pragma once
// What the connected-apps gateway keeps on disk: its switch (settings.json) and the apps
// the user allowed per account (grants.json), read strictly and written whole.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::gateway {

template <class T>
using Result = std::expected<T, std::string>;

// A refresh token handed out for a grant; only its hash is ever stored.
struct RefreshEntry {
  std::string hash;  // lower-hex SHA-256 of the token text
  std::int64_t exp = 0;
};

// The user allowed one app for one account.
struct Grant {
  std::vector<std::string> scopes;
  std::int64_t allowed_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::string day;  // the UTC date requests_today counts; empty before the first request
  std::uint32_t requests_today = 0;
  std::vector<RefreshEntry> refresh;
};

// account user id -> client id -> grant
using Grants = std::map<std::string, std::map<std::string, Grant>>;

// A live access token, found by the lower-hex SHA-256 of its text; memory only.
struct AccessEntry {
  std::string client_id;
  std::string user_id;
  std::vector<std::string> scopes;
  std::int64_t expires_at = 0;
};

// settings.json: {"enabled": bool} (other members ignored); failure: the reader's words.
Result<bool> parse_settings(std::string_view text);
std::string settings_text(bool enabled);

// grants.json: {"users": {...}}; one bad grant fails the whole file.
Result<Grants> parse_grants(std::string_view text);
std::string grants_text(const Grants& users);

// Counts one accepted request at `now` (Unix ms): a new UTC day starts at 1.
void count_request(Grant& grant, std::int64_t now);

// The UTC calendar date of an instant, "YYYY-MM-DD" (the year at least four digits).
std::string utc_day(std::int64_t ms);

// Lower-case hexadecimal SHA-256 of a token's text.
std::string token_hash(std::string_view token);

}  // namespace engine_core::gateway
