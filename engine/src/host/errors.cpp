/*
 * Builds the engine API's JSON error answers; unsaved and unsaved_as_system also write a line to
 * the engine log before answering 500, and api_error_str only copies its message and hands it to
 * api_error.
 */
#include "host/errors.hpp"

#include "host/engine_log.hpp"

#include <http/extract.hpp>

#include <fmt/format.h>

namespace zorvelle_engine::api {

http::Response api_error(std::uint16_t status, std::string_view code, std::string message) {
  // The nested initializer makes one object wrapping an error object, e.g.
  // {"error":{"code":"unauthorized","message":"Missing or unknown client secret."}}.
  nlohmann::json body = {{"error", {{"code", code}, {"message", std::move(message)}}}};
  return http::json_response(status, body);
}

http::Response api_error_str(std::uint16_t status, std::string_view code, std::string_view message) {
  return api_error(status, code, std::string(message));
}

http::Response unsaved(std::string_view area, std::string message, std::string_view code) {
  entry::engine_log(fmt::format("{}: {}", area, message));
  return api_error(500, code, std::move(message));
}

http::Response unsaved_as_system(std::string_view area, std::string_view what, std::string system_text) {
  entry::engine_log(fmt::format("{}: {}: {}", area, what, system_text));
  return api_error(500, "save_failed", std::move(system_text));
}

}  // namespace zorvelle_engine::api
