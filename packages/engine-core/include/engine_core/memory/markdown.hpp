#pragma once
// The project memory file, `.zorvelle/memory.md`: its canonical text and the bullet lines
// a person may have edited.
#include <engine_core/memory/memory.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::memory::markdown {

struct Line {
  std::string text;  // without the bullet and the marker, trimmed; never empty
  std::optional<std::string> marker_id;
  Kind kind = Kind::project;  // the section the line stands in
};

struct Parsed {
  std::vector<Line> lines;
  bool header = false;  // the "# Project memory" line is there
  // The number of the write the text was saved from, from its version line; none without one,
  // or with two that disagree.
  std::optional<std::uint64_t> version;
};

// The whole file for these items (user items have no section), LF line ends; the version line
// after the introduction carries `version`.
std::string render(const std::vector<Item>& items, std::uint64_t version);

Parsed parse(std::string_view text);

// The id of a trailing "<!-- m:id -->" marker and where the marker's match starts.
struct Marker {
  std::string id;
  std::size_t start = 0;
};
std::optional<Marker> find_marker(std::string_view text);

}  // namespace engine_core::memory::markdown
