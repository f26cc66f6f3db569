/*
 * Reads and writes the gateway's two JSON record files, and keeps per-grant usage counters. The
 * settings file holds one enabled flag. The grants file maps each user to per-client grants. Every
 * reader checks that the node is an object, lets strict::walk pass each key's index to a lambda
 * that fills the matching field, then calls strict::require with the indices that must be present.
 * Writers build ordered_json with the same key names the readers expect, so text written here
 * reads back. utc_day turns epoch milliseconds into a date string that count_request uses to reset
 * daily counts, and token_hash gives a hex SHA-256 of a token.
 */
#include <engine_core/gateway/records.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include "strict_int.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <limits>

namespace engine_core::gateway {

namespace strict = active_model::strict;
using nlohmann::ordered_json;
using strict::Node;
using strict::Status;

// Declared in strict_int.hpp so registry.cpp shares it; it forwards to the strict reader's
// overload for std::int64_t.
Status detail::read_i64(std::int64_t& out, const Node& n) { return strict::read_into(out, n); }

namespace {

using detail::read_i64;

// A JSON null clears out instead of failing, so a lastUsedAt that to_json wrote as null reads
// back. Any other node must be a 64-bit integer, and on failure out is left untouched.
Status read_opt_i64(std::optional<std::int64_t>& out, const Node& n) {
  if (n.type == Node::Type::null) {
    out.reset();
    return {};
  }
  std::int64_t v = 0;
  if (auto r = read_i64(v, n); !r) return r;
  out = v;
  return {};
}

struct SettingsFile {
  bool enabled = false;
};

struct GrantsFile {
  Grants users;
};

Status read_into(SettingsFile& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct SettingsFile");
  static constexpr std::string_view keys[] = {"enabled"};
  std::vector<bool> seen;
  if (auto r = strict::walk(n, keys, seen,
                            [&](std::size_t, const Node& v) { return strict::read_into(out.enabled, v); });
      !r)
    return r;
  // Index 0 is required, so a settings file without "enabled" is rejected rather than defaulting
  // to false.
  return strict::require(keys, seen, {0});
}

ordered_json to_json(const Grant& g) {
  ordered_json refresh = ordered_json::array();
  // Each refresh entry is written with just the two keys that read_into(RefreshEntry) requires.
  for (const auto& r : g.refresh) refresh.push_back(ordered_json{{"hash", r.hash}, {"exp", r.exp}});
  return ordered_json{{"scopes", g.scopes},
                      {"allowedAt", g.allowed_at},
                      {"lastUsedAt", g.last_used_at ? ordered_json(*g.last_used_at) : ordered_json(nullptr)},
                      {"day", g.day},
                      {"requestsToday", g.requests_today},
                      {"refresh", std::move(refresh)}};
}

std::string pretty(const ordered_json& j) {
  // Two-space indent; invalid UTF-8 in strings is replaced instead of making dump throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Found by the strict reader's templates through the argument's namespace.
Status read_into(RefreshEntry& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct RefreshEntry");
  static constexpr std::string_view keys[] = {"hash", "exp"};
  std::vector<bool> seen;
  if (auto r = strict::walk(n, keys, seen,
                            [&](std::size_t k, const Node& v) {
                              // Index 0 is "hash"; the only other key, "exp", is read as a signed
                              // 64-bit number.
                              return k == 0 ? strict::read_into(out.hash, v) : read_i64(out.exp, v);
                            });
      !r)
    return r;
  return strict::require(keys, seen, {0, 1});
}

Status read_into(Grant& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct Grant");
  static constexpr std::string_view keys[] = {"scopes", "allowedAt",     "lastUsedAt",
                                              "day",    "requestsToday", "refresh"};
  std::vector<bool> seen;
  if (auto r = strict::walk(n, keys, seen,
                            [&](std::size_t k, const Node& v) -> Status {
                              switch (k) {
                                case 0:
                                  return strict::read_into(out.scopes, v);
                                case 1:
                                  return read_i64(out.allowed_at, v);
                                case 2:
                                  return read_opt_i64(out.last_used_at, v);
                                case 3:
                                  return strict::read_into(out.day, v);
                                case 4:
                                  return strict::read_into(out.requests_today, v);
                                default:
                                  return strict::read_into(out.refresh, v);
                              }
                            });
      !r)
    return r;
  // Index 2, lastUsedAt, is left out, so a grant may omit it as well as set it to null.
  return strict::require(keys, seen, {0, 1, 3, 4, 5});
}

namespace {
Status read_into(GrantsFile& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct GrantsFile");
  static constexpr std::string_view keys[] = {"users"};
  std::vector<bool> seen;
  if (auto r = strict::walk(n, keys, seen,
                            [&](std::size_t, const Node& v) { return strict::read_into(out.users, v); });
      !r)
    return r;
  return strict::require(keys, seen, {0});
}

}  // namespace

Result<bool> parse_settings(std::string_view text) {
  auto file = strict::read<SettingsFile>(text);
  // The reader's error is moved into the unexpected result unchanged.
  if (!file) return std::unexpected(std::move(file.error()));
  return file->enabled;
}

std::string settings_text(bool enabled) { return pretty(ordered_json{{"enabled", enabled}}); }

Result<Grants> parse_grants(std::string_view text) {
  auto file = strict::read<GrantsFile>(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->users);
}

std::string grants_text(const Grants& users) {
  ordered_json by_user = ordered_json::object();
  for (const auto& [user, apps] : users) {
    ordered_json by_app = ordered_json::object();
    // Keys are inserted in the iteration order of users and apps, so the file's key order follows
    // the Grants container.
    for (const auto& [client, grant] : apps) by_app[client] = to_json(grant);
    by_user[user] = std::move(by_app);
  }
  return pretty(ordered_json{{"users", std::move(by_user)}});
}

void count_request(Grant& grant, std::int64_t now) {
  auto today = utc_day(now);
  // Days compare as "YYYY-MM-DD" strings, so the first request on a new UTC day restarts the count
  // at 1.
  if (grant.day != today) {
    grant.day = std::move(today);
    grant.requests_today = 1;
  } else if (grant.requests_today < std::numeric_limits<std::uint32_t>::max()) {
    ++grant.requests_today;
  }
  // Stamped on every call, including the first of a day.
  grant.last_used_at = now;
}

std::string utc_day(std::int64_t ms) {
  constexpr std::int64_t kDay = 86'400'000;
  std::int64_t days = ms / kDay;
  // Division truncates toward zero, so a negative remainder steps the day down. ms = -1 gives days
  // 0, then -1, which formats as 1969-12-31 rather than 1970-01-01.
  if (ms % kDay < 0) --days;  // toward minus infinity
  // Civil from days (proleptic Gregorian, eras of 400 years).
  std::int64_t z = days + 719'468;
  // 146'097 is the day count of a 400-year Gregorian era; a negative z is shifted so the division
  // floors.
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Months count from March here, so January and February belong to the next civil year.
  if (m <= 2) ++y;
  // Years before zero get a leading minus, with the magnitude padded to four digits.
  if (y < 0) return fmt::format("-{:04}-{:02}-{:02}", -y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string token_hash(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  // len receives the digest length (32 bytes for SHA-256), and only that many bytes of the larger
  // buffer are hex-encoded.
  EVP_Digest(token.data(), token.size(), md.data(), &len, EVP_sha256(), nullptr);
  return random::hex(md.data(), len);
}

}  // namespace engine_core::gateway
