#pragma once
// HTML to text a model can read: the title, and the visible text with headings, list items
// and paragraphs marked by "# ", "- " and line breaks. One forgiving pass that recognises
// tags by name only; it never fails and builds no tree. Pure.
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::web_fetch {

struct PageText {
  std::optional<std::string> title;  // none when missing or blank
  std::string text;
};

// Linear in the input: one lower-case copy, one output buffer, plain byte searches.
PageText html_to_text(std::string_view html);

// One run of text with its character references replaced: a few named ones in their exact
// case, and "&#…;" / "&#x…;" for Unicode scalar values; anything else stays as written.
std::string decode_entities(std::string_view run);

}  // namespace engine_core::web_fetch
