#pragma once
#include <string_view>

namespace engine_core::text {

// Strips leading and trailing Unicode white space (the White_Space property) from UTF-8.
std::string_view trim(std::string_view s);

}  // namespace engine_core::text
