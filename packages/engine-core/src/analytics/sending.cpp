// What the sender makes of the queue and of the ingestion service's answers.
#include <engine_core/analytics/analytics.hpp>

#include <engine_core/common/random.hpp>
#include <http/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace engine_core::analytics {

using nlohmann::json;

// Every event's properties are copied and given the token, overwriting any "token" the event
// already had; invalid UTF-8 is replaced instead of thrown on, so the body always serializes.
std::string batch_body(const std::vector<Event>& batch, std::string_view token) {
  json out = json::array();
  for (const auto& e : batch) {
    json props = e.properties;
    props["token"] = token;
    json item = json::object();
    item["event"] = e.event;
    item["properties"] = std::move(props);
    out.push_back(std::move(item));
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// True only for an integer status other than 1: {"status":0} or {"status":-2} refuse the batch,
// while {"status":1}, a string, a float, an unsigned value above the int64 range, a missing status
// or a non-object answer do not.
bool refuses_batch(std::string_view body) {
  auto answer = http::parse_json(body);
  if (!answer.is_object()) return false;
  auto status = answer.find("status");
  if (status == answer.end()) return false;
  // The parser keeps non-negative integers unsigned and negative ones signed.
  if (status->is_number_unsigned())
    return status->get<std::uint64_t>() != 1 &&
           status->get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return status->is_number_integer();
}

// The first 8 bytes of the SHA-256 digest of sub are passed to random::hex.
std::string user_key(std::string_view sub) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(sub.data(), sub.size(), md, &len, EVP_sha256(), nullptr);
  return random::hex(md, 8);
}

// Exactly 32 lowercase hex digits; any uppercase letter fails.
bool is_analytics_id(std::string_view id) {
  return id.size() == 32 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace engine_core::analytics
