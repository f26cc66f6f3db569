#pragma once
// The one error answer of the engine API: {"error":{"code":…,"message":…}}.
#include <http/message.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvelle_engine::api {

http::Response api_error(std::uint16_t status, std::string_view code, std::string message);
http::Response api_error_str(std::uint16_t status, std::string_view code, std::string_view message);

}  // namespace zorvelle_engine::api
