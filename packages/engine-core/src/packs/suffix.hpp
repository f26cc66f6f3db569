#pragma once
#include <filesystem>
#include <string_view>

namespace engine_core::packs::detail {

// `p` with `suffix` added to its last name ("packs.json" → "packs.json.bad").
inline std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  auto out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace engine_core::packs::detail
