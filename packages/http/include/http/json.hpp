#pragma once
// Reading JSON that comes from outside the engine (request bodies, upstream answers,
// files another process may have written).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Deepest nesting of arrays and objects accepted from outside. nlohmann parses deeper
// text, but dumping or copying such a value recurses off the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the arrays and objects of `text` nest no deeper than `limit`. Looks at brackets
// outside strings only; whether the text is JSON at all is the parser's question.
bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// nlohmann skips a leading UTF-8 byte-order mark; readers of files that allow only JSON
// white space around the value refuse it with these words. Nothing for other text.
std::optional<std::string> byte_order_mark_fault(std::string_view text);

// The parsed value; discarded when the text is not JSON or nests deeper than kMaxJsonDepth.
nlohmann::json parse_json(std::string_view text);
// One member of the object `text` holds, built alone: the rest of the text is read but not
// kept. Null when the text is not a JSON object (or nests deeper than kMaxJsonDepth) or has
// no such member; of a member named twice, the last, as parse_json keeps it.
nlohmann::json json_member(std::string_view text, std::string_view key);
// The same, or the parser's words for what is wrong ("parse error at line 1, column 4: ...").
std::expected<nlohmann::json, std::string> parse_json_or_fault(std::string_view text);

}  // namespace http
