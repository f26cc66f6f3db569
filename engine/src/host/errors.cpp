#include "host/errors.hpp"

#include <http/extract.hpp>

namespace zorvelle_engine::api {

http::Response api_error(std::uint16_t status, std::string_view code, std::string message) {
  nlohmann::json body = {{"error", {{"code", code}, {"message", std::move(message)}}}};
  return http::json_response(status, body);
}

http::Response api_error_str(std::uint16_t status, std::string_view code, std::string_view message) {
  return api_error(status, code, std::string(message));
}

}  // namespace zorvelle_engine::api
