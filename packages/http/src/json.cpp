#include <http/json.hpp>

#include "utf8.hpp"

namespace http {

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<std::string> byte_order_mark_fault(std::string_view text) {
  if (!text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return "syntax error at line 1, column 1: byte-order mark";
}

nlohmann::json parse_json(std::string_view text) {
  if (!json_nesting_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace http

namespace http {

std::expected<nlohmann::json, std::string> parse_json_or_fault(std::string_view text) {
  if (!json_nesting_within(text))
    return std::unexpected("syntax error: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != std::string::npos)
      what.erase(0, cut + 2);
    // The description quotes the bytes last read, which may be any bytes the client sent.
    if (auto quote = what.find("; last read: "); quote != std::string::npos && !detail::valid_utf8(what))
      what.erase(quote);
    return std::unexpected(std::move(what));
  }
}

}  // namespace http
