/*
 * Renders a project's items into the markdown memory file and parses that file back after it has
 * been edited by hand. render writes a fixed header, an intro, a version comment and three "##"
 * sections whose bullets each end with an "m:" marker holding the item id. parse walks the lines
 * and takes each bullet's kind from the heading above it. It splits off the marker with
 * find_marker and reads the version with version_of. The marker and version formats render writes
 * are the ones those two readers look for.
 */
#include <engine_core/memory/markdown.hpp>

#include "pattern.hpp"
#include "unicode.hpp"

#include <engine_core/common/text.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace engine_core::memory::markdown {

namespace {

constexpr std::string_view kHeader = "# Project memory";
constexpr std::string_view kIntro =
    "Zorvelle keeps this file in sync with what its agents remember about this project. You can edit, add or "
    "delete lines here: agents see the change the next time they look something up. One item per line; keep "
    "the "
    "`<!-- m:... -->` markers at the end of lines.";

// Names the write a save came from, so that it can be merged against exactly that write.
constexpr std::string_view kVersionOpen = "<!-- version ";
// Together with kVersionOpen and the number, this forms "<!-- version N: ... -->". version_of
// accepts that line because the digits are followed by ':'.
constexpr std::string_view kVersionRest =
    ": Zorvelle uses this line to merge your saves; leave it as it is -->";

struct Section {
  std::string_view title;
  Kind kind;
};
// The section order of the rendered file. A kind not listed here, such as user, is never rendered.
constexpr std::array<Section, 3> kSections = {{
    {"Rules and decisions", Kind::project},
    {"Recipes", Kind::skill},
    {"History", Kind::episode},
}};

// Built once and never freed. It matches optional white space, then "<!--", "m:" with 4 to 40
// ASCII letters or digits, and "-->", at the very end of the text. PCRE2_DOLLAR_ENDONLY keeps "$"
// from also matching before a final newline.
const detail::Pattern& marker_pattern() {
  static const auto* const pattern = new detail::Pattern("\\s*<!--\\s*m:([A-Za-z0-9]{4,40})\\s*-->\\s*$",
                                                         PCRE2_DOLLAR_ENDONLY, "marker pattern");
  return *pattern;
}

// `line` starts with "## ", which substr(3) drops. An exact section title wins. Otherwise words in
// the title decide: "## How to release" gives skill, and "## Changelog" gives episode through
// "log". Anything else counts as project.
Kind heading_kind(std::string_view line) {
  auto title = detail::lower(engine_core::text::trim(line.substr(3)));
  for (const auto& s : kSections)
    if (title == detail::lower(s.title)) return s.kind;
  auto has = [&](std::string_view word) { return title.find(word) != std::string::npos; };
  if (has("recipe") || has("skill") || has("how to")) return Kind::skill;
  if (has("history") || has("event")) return Kind::episode;
  if (has("log")) return Kind::episode;
  return Kind::project;
}

// The number of a one-line "<!-- version N ... -->" comment.
std::optional<std::uint64_t> version_of(std::string_view line) {
  if (line.size() < 7 || !line.starts_with("<!--") || !line.ends_with("-->")) return std::nullopt;
  // The text between "<!--" and "-->", trimmed. The size check above keeps this length from going
  // negative.
  auto rest = engine_core::text::trim(line.substr(4, line.size() - 7));
  if (!rest.starts_with("version")) return std::nullopt;
  rest = engine_core::text::trim(rest.substr(7));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  // The number must end the text or be followed by ':' or a space. "version 12: keep" gives 12,
  // but "version 12x" gives none.
  if (end != rest.data() + rest.size() && *end != ':' && *end != ' ') return std::nullopt;
  return n;
}

}  // namespace

// Items are grouped by section in kSections order and keep their given order within a section.
// Content is collapsed to one line so that each item stays a single bullet.
std::string render(const std::vector<Item>& items, std::uint64_t version) {
  std::string out;
  out.append(kHeader).append("\n\n").append(kIntro).append("\n");
  out.append(kVersionOpen).append(std::to_string(version)).append(kVersionRest).append("\n");
  for (const auto& section : kSections) {
    out.append("\n## ").append(section.title).append("\n\n");
    bool any = false;
    for (const auto& item : items) {
      if (item.kind != section.kind) continue;
      any = true;
      out.append("- ")
          .append(collapse_white_space(item.content))
          .append(" <!-- m:")
          .append(item.id)
          .append(" -->\n");
    }
    // The placeholder is not a bullet, so parse skips it.
    if (!any) out.append("_Nothing yet._\n");
  }
  return out;
}

std::optional<Marker> find_marker(std::string_view text) {
  auto m = marker_pattern().find(text);
  if (m.found != detail::Pattern::Found::yes || !m.groups[1])
    return std::nullopt;  // a limit: the line keeps its text
  // The marker's start is that of the whole match, leading white space included, so cutting there
  // also removes the spaces before it.
  return Marker{std::string(text.substr(m.groups[1]->start, m.groups[1]->end - m.groups[1]->start)),
                m.groups[0]->start};
}

// Reads the text line by line. `kind` starts as project, which covers bullets above any heading.
Parsed parse(std::string_view text) {
  Parsed out;
  bool comment = false;
  Kind kind = Kind::project;
  bool versions_disagree = false;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark some editors write
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    auto line = engine_core::text::trim(raw);
    // Inside a multi-line comment every line is skipped, including the one that holds "-->".
    if (comment) {
      if (line.find("-->") != std::string_view::npos) comment = false;
      continue;
    }
    // A line that opens a comment without closing it starts a skipped block. A comment closed on
    // the same line is handled by the checks below.
    if (line.size() >= 4 && line.starts_with("<!--") && line.find("-->") == std::string_view::npos) {
      comment = true;
      continue;
    }
    if (auto version = version_of(line)) {
      // Every version line is read. When two give different numbers, the version is reset after
      // the loop, so the result has none.
      versions_disagree = versions_disagree || (out.version && *out.version != *version);
      out.version = version;
      continue;
    }
    if (line == kHeader) {
      out.header = true;
      continue;
    }
    if (line.size() < 2) continue;
    if (line.starts_with("## ")) {
      kind = heading_kind(line);
      continue;
    }
    // Only "- " and "* " bullets become lines. Any other text, including "_Nothing yet._", is
    // ignored.
    if (!line.starts_with("- ") && !line.starts_with("* ")) continue;
    auto rest = line.substr(2);
    Line item;
    item.kind = kind;
    if (auto marker = find_marker(rest)) {
      item.marker_id = std::move(marker->id);
      rest = rest.substr(0, marker->start);
    }
    item.text = std::string(engine_core::text::trim(rest));
    // A bullet that holds only a marker has empty text, and it is dropped together with its id.
    if (!item.text.empty()) out.lines.push_back(std::move(item));
  }
  if (versions_disagree) out.version.reset();
  return out;
}

}  // namespace engine_core::memory::markdown
