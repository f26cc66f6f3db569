#pragma once
// A request body read by the strict record reader, refused before the handler does
// anything: 415 when not declared as JSON, 400 when not JSON, 422 with the reader's words
// when it is JSON of another shape (a key twice, a wrong type, a negative count...).
#include <engine_core/model_choice/strict_json.hpp>
#include <http/extract.hpp>

#include <expected>
#include <string>
#include <utility>

namespace zorvelle_engine::api {

template <class T>
std::expected<T, http::Response> strict_body(const http::Request& req) {
  auto json = http::json_body(req);
  if (!json) return std::unexpected(std::move(json.error()));
  auto read = engine_core::active_model::strict::read<T>(req.body);
  if (!read)
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + read.error()));
  return std::move(*read);
}

}  // namespace zorvelle_engine::api
