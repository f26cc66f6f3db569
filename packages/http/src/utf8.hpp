#pragma once
// Text checks shared by the server's own readers.
#include <string_view>

namespace http::detail {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace http::detail
