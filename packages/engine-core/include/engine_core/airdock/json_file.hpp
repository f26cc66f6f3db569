#pragma once
// The one writer of the Airdock folder's JSON files: parent folders first, the text to
// "<name>.json.tmp", then a rename over the file. Writes of one path never overlap.
#include <engine_core/common/files.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::airdock {

// Largest Airdock file any reader takes in; bigger ones read as missing.
inline constexpr std::size_t kMaxFileBytes = 32u << 20;

// Two spaces of indentation, no line break after the last bracket.
std::string pretty(const nlohmann::ordered_json& value);

// "Could not save: {}" with the system's text on failure; the old file then stays.
// `sync` false leaves the flush to the system (see files::write_atomic_unsynced).
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, std::string_view text,
                                                 bool sync = true);

// The file's bytes, or nothing when it is missing, not a regular file or too big.
std::optional<std::string> read_json_file(const std::filesystem::path& path);

// What `parse` makes of the file's bytes. A file that is there but is not a regular file, is
// too big, cannot be read or does not parse is moved to "<name>.bad" (files::read_or_set_aside),
// and the answer is nothing.
template <class Parse>
auto read_or_set_aside(const std::filesystem::path& path, Parse parse) -> decltype(parse(std::string_view{})) {
  return files::read_or_set_aside(path, kMaxFileBytes, parse);
}

}  // namespace engine_core::airdock
