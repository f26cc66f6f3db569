/*
 * Turns requests into JSON values and query fields, and JSON values into responses. json_body
 * checks the content type with declares_json before parsing, and puts a 415 or 400 response on the
 * error side of the expected. query_fields splits the query on '&', decodes each key leniently and
 * keeps only the keys asked for. A repeated key is rejected with 400. Responses are written
 * compactly.
 */
#include <http/json.hpp>
#include <http/extract.hpp>
#include <http/router.hpp>
#include "ascii.hpp"

#include <algorithm>

namespace http {

namespace {

// Only `text` is lowered, so `lower_want` must already be lowercase: "JSON" matches "json", but
// not the other way round. The size check comes first because this form of std::equal reads as
// many characters from lower_want as text has.
bool equals_lower(std::string_view text, std::string_view lower_want) {
  return text.size() == lower_want.size() &&
         std::equal(text.begin(), text.end(), lower_want.begin(), [](char a, char b) { return detail::ascii_lower(a) == b; });
}

// "application/json" or an application type with the "+json" suffix, any letter case,
// optionally followed by parameters.
bool declares_json(std::string_view content_type) {
  // With no ';', find gives npos and substr keeps the whole string, so "Application/Vnd.api+JSON;
  // charset=utf-8" leaves the essence "Application/Vnd.api+JSON".
  auto semi = content_type.find(';');
  auto essence = content_type.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  constexpr std::string_view type = "application/", suffix = "+json";
  if (essence.size() < type.size() || !equals_lower(essence.substr(0, type.size()), type)) return false;
  auto subtype = essence.substr(type.size());
  if (equals_lower(subtype, "json")) return true;
  // Strictly greater, so a bare "+json" subtype is refused while "vnd.api+json" passes.
  return subtype.size() > suffix.size() &&
         equals_lower(subtype.substr(subtype.size() - suffix.size()), suffix);
}

}  // namespace

std::string dump_json(const nlohmann::json& value) {
  // An indent of -1 writes everything on one line. `replace` writes U+FFFD for invalid UTF-8 in
  // strings instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_response(unsigned status, const nlohmann::json& value) {
  return Response::json(status, dump_json(value));
}

std::expected<nlohmann::json, Response> json_body(const Request& req) {
  auto ct = req.headers.get("content-type");
  // A missing header gets the same 415 as a wrong one.
  if (!ct || !declares_json(*ct))
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto value = http::parse_json_or_fault(req.body);
  if (!value) return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + value.error()));
  return std::move(*value);
}

std::expected<std::map<std::string, std::string>, Response> query_fields(
    const Request& req, std::initializer_list<std::string_view> keys) {
  std::map<std::string, std::string> out;
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Skips the empty pairs that "a=1&&b=2" or a trailing '&' produce.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // The key is decoded before the lookup, so "na%6De" matches "name". With no '=', eq is npos
    // and the whole pair is the key with an empty value: "?flag" gives flag = "".
    auto key = percent_decode_lenient(pair.substr(0, eq), true);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    auto value = percent_decode_lenient(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // Duplicates are compared after decoding, so "a=1&%61=2" repeats `a`. Unwanted keys were
    // skipped above and never count as duplicates.
    if (!out.emplace(key, std::move(value)).second)
      return std::unexpected(
          Response::text(400, "Failed to deserialize query string: duplicate field `" + key + "`"));
  }
  return out;
}

}  // namespace http
