#pragma once
// Reading members of the relay's and the engine's JSON without trusting their shape.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace engine_core::phone_link::detail {

inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::optional<std::string> string_member(const nlohmann::json& obj, std::string_view key) {
  auto* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The member when it is an array, else an empty one.
inline const nlohmann::json& array_member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  auto* m = member(obj, key);
  return m && m->is_array() ? *m : empty;
}

}  // namespace engine_core::phone_link::detail
