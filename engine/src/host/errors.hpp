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

// As unsaved, for routes that answer the system's own words for the failure (`system_text`):
// the engine log says what could not be saved, "<area>: <what>: <system_text>".
http::Response unsaved_as_system(std::string_view area, std::string_view what, std::string system_text);

}  // namespace zorvelle_engine::api
