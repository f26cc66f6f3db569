#pragma once
// Small helpers of JSON messages, and walking a message's text without building it: what
// lies outside its strings, and the items of an array or object as they lie in the text.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::mcp::json_text {

inline std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::optional<std::string> string_member(const nlohmann::json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Calls `f(c, depth, pos)` with each character of JSON text outside its strings, its nesting
// depth after it and its position; stops (false) as soon as `f` says no.
template <class F>
bool each_outside_strings(std::string_view s, F&& f) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
    if (!f(c, depth, pos)) return false;
  }
  return true;
}

inline std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Calls `f(key, value, item_at, value_at)` for each item of the array or object whose text
// is `v` (starting at its bracket), in the text's order: the key's text (empty in an array)
// and the value's (never empty), blanks trimmed, with where the item's text and the value
// start in `v`. Stops (false) when `f` says no.
template <class F>
bool each_item(std::string_view v, F&& f) {
  std::size_t item_at = 1, colon = std::string_view::npos;
  bool go = true;
  each_outside_strings(v, [&](char c, std::size_t depth, std::size_t pos) {
    if (depth == 1 && c == ':' && colon == std::string_view::npos) {
      colon = pos;
      return true;
    }
    const bool end = depth == 0 && (c == '}' || c == ']');
    if (!end && !(depth == 1 && c == ',')) return true;
    const bool keyed = colon != std::string_view::npos;
    std::size_t value_from = keyed ? colon + 1 : item_at;
    auto key = keyed ? trim_blanks(v.substr(item_at, colon - item_at)) : std::string_view{};
    auto value = trim_blanks(v.substr(value_from, pos - value_from));
    if (!value.empty()) go = f(key, value, item_at, static_cast<std::size_t>(value.data() - v.data()));
    item_at = pos + 1;
    colon = std::string_view::npos;
    return go && !end;
  });
  return go;
}

}  // namespace engine_core::mcp::json_text
