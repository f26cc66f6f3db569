#pragma once
// Line rules shared by the sources of an import: pasted answers and rule files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::memory::import {

// Lines at each line feed, a carriage return before it dropped; the part after the last line
// feed is a line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);
// A trimmed line that opens or closes a code block.
bool is_fence(std::string_view trimmed);

// A list marker ("-", "*", "+", "•", "·", or "1." / "1)") and the white space after it.
bool starts_with_bullet(std::string_view line);
std::string_view without_bullet(std::string_view line);

// "<keyword> [name]: <text>" in a pasted line.
struct KeywordLine {
  std::string keyword;              // lower case
  std::optional<std::string> name;  // cleaned; none when empty
  std::string body;
};
std::optional<KeywordLine> keyword_line(std::string_view cleaned);

}  // namespace engine_core::memory::import
