#pragma once
// The one error answer of the engine API: {"error":{"code":…,"message":…}}.
#include <http/message.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvelle_engine::api {

http::Response api_error(std::uint16_t status, std::string_view code, std::string message);
http::Response api_error_str(std::uint16_t status, std::string_view code, std::string_view message);

// A change a store could not write, so nothing changed: 500 `code` with `message`, which
// says what failed, and the same in the engine log after "<area>: ".
http::Response unsaved(std::string_view area, std::string message, std::string_view code = "save_failed");

}  // namespace zorvelle_engine::api
