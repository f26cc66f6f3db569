#pragma once
#include <string_view>

namespace http {

// The standard reason phrase of a status code ("Not Found" for 404), or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(unsigned status);

}  // namespace http
