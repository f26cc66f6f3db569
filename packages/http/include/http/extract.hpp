#pragma once
// What handlers take from a request. Refusals are short plain-text answers, given before
// the handler does anything: 415 (not declared as JSON), 400 (not JSON, repeated query
// key), 422 (JSON, but not the expected record).
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace http {

// Compact JSON; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const nlohmann::json& value);
Response json_response(unsigned status, const nlohmann::json& value);

// The body as JSON, for a request declared as application/json.
std::expected<nlohmann::json, Response> json_body(const Request& req);

// The body as a record of type T (anything nlohmann's get<T>() reads).
template <class T>
std::expected<T, Response> json_record(const Request& req) {
  auto value = json_body(req);
  if (!value) return std::unexpected(std::move(value.error()));
  try {
    return value->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Response::text(
        422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what()));
  }
}

// Form-decoded values of the named query keys; other keys are ignored, and a named key
// given twice is refused with 400.
std::expected<std::map<std::string, std::string>, Response> query_fields(
    const Request& req, std::initializer_list<std::string_view> keys);

}  // namespace http
