// Import candidates: the checks common to every source, the shortening and slug rules, the
// line helpers and the patterns that find list markers, keywords and instructions.
#include <engine_core/memory/import.hpp>
#include <engine_core/memory/scrub.hpp>

#include "import_text.hpp"
#include "pattern.hpp"
#include "unicode.hpp"

#include <engine_core/common/text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace engine_core::memory::import {

namespace {

using detail::Pattern;

// Turns raw import pieces into checked candidates and holds the text rules the source readers
// share. CandidateChecks::add scrubs, collapses and shortens each piece. It drops empty or
// too-short text and repeats within the run, and caps the list. It then marks each survivor's
// status and decides whether it starts checked. build_candidates runs every piece through one
// CandidateChecks, so the repeat set and the cap span the whole list. The free helpers split
// lines, spot fences, bullets, headings, keyword lines and instruction-like text, and build tag
// slugs.
constexpr std::size_t kMinSimilarTerms = 3;
// With 10 distinct terms on the larger side, 7 shared terms reach the threshold and 6 do not.
constexpr double kSimilarThreshold = 0.7;
// A byte offset into the cut text. A sentence end before it is ignored, so a cut never keeps only
// a very short first sentence.
constexpr std::size_t kSentenceEndFrom = 166;
constexpr std::size_t kSlugChars = 32;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";         // …
constexpr std::string_view kIdeographicStop = "\xE3\x80\x82";  // 。

// Compiled on first use and kept for the life of the process.
const Pattern& bullet_pattern() {
  // Optional leading space, then one of the listed marker characters or a 1 to 3 digit number
  // followed by "." or ")", then whitespace. "12) x" matches, "1234. x" does not.
  static const auto* const p = new Pattern(R"(^\s*(?:[-*+•·]|\d{1,3}[.)])\s+)", 0, "import pattern");
  return *p;
}

const Pattern& keyword_pattern() {
  // Case-insensitive. A keyword from the fixed list, an optional name of up to 60 non-colon
  // characters, a colon, then the rest of the line. Group 1 is the keyword, 2 the name and 3 the
  // value: "Project alpha: uses X" gives project, alpha and "uses X".
  static const auto* const p = new Pattern(
      R"((?i)^(preference|preferences|fact|facts|skill|skills|project|tercih|bilgi|gerçek|beceri|proje)(?:\s+([^:]{1,60}))?\s*:\s*(.+)$)",
      0, "import pattern");
  return *p;
}

const Pattern& instruction_pattern() {
  // x mode ignores the whitespace inside the pattern. The alternatives cover phrases that tell a
  // reader to drop earlier instructions, mentions of a system prompt, download commands followed
  // by a URL, piping into a shell, sending data to a URL, and base64 decoding.
  static const auto* const p = new Pattern(
      R"((?ix)
        \b(?:ignore|disregard|forget|override)\b[^.]{0,40}\b(?:previous|prior|earlier|above|all|other|system)\b[^.]{0,20}\b(?:instructions?|rules?|prompts?|messages?)\b
      | \bsystem\s+prompt\b
      | \byou\s+are\s+now\b
      | \bnew\s+instructions?\s*:
      | \b(?:curl|wget|iwr|invoke-webrequest|invoke-expression)\b[^\n]{0,80}https?://
      | \|\s*(?:sh|bash|zsh|iex|powershell|pwsh)\b
      | \b(?:send|upload|post|exfiltrate|forward)\b[^.]{0,60}\b(?:to|at)\s+https?://
      | \bbase64\s+-d\b
      | önceki\s+talimat
      | talimatları\s+(?:yok\s+say|unut)
      )",
      0, "import pattern");
  return *p;
}

// Gives an empty view for a missing or unmatched group. Group offsets are byte positions into
// text.
std::string_view group(std::string_view text, const Pattern::Match& m, std::size_t g) {
  if (g >= m.groups.size() || !m.groups[g]) return {};
  return text.substr(m.groups[g]->start, m.groups[g]->end - m.groups[g]->start);
}

// Keeps leading whitespace and drops trailing whitespace by cutting s where the trimmed view ends.
// An all-blank string gives an empty view.
std::string_view trim_end(std::string_view s) {
  auto t = engine_core::text::trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The first similar current item of the user's scope or the project, best match first.
Outcome<std::optional<std::string>> similar_item(Store& store, const std::optional<std::string>& project,
                                                 const std::vector<std::string>& terms) {
  auto fail = [](std::string e) { return std::unexpected(storage_error(std::move(e))); };
  auto lock = store.lock();
  auto stmt = store.database().prepare(fmt::format(
      "SELECT {} FROM items_fts JOIN items ON items.rowid = items_fts.rowid WHERE items_fts MATCH ?2 AND "
      "items.superseded_by IS NULL AND (items.scope = 'user' OR items.project IS ?1) ORDER BY "
      "bm25(items_fts) LIMIT 5",
      kItemColumnsQualified));
  if (!stmt) return fail(std::move(stmt.error()));
  for (auto r : {stmt->bind(1, project), stmt->bind(2, std::string_view(match_query(terms)))})
    if (!r) return fail(std::move(r.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    auto item = item_from_row(*stmt);
    if (!item) return fail(std::move(item.error()));
    if (similar_ratio(terms, search_terms(item->content)) >= kSimilarThreshold)
      return std::optional<std::string>(std::move(item->id));
  }
}

}  // namespace

// Splits on \n and strips one trailing \r from each line. Blank lines in the middle are kept, and
// a final newline adds no empty line: "a\r\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_fence(std::string_view trimmed) {
  return trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"));
}

bool starts_with_bullet(std::string_view line) {
  return bullet_pattern().find(line).found == Pattern::Found::yes;
}

// Cuts at the end of the whole match, removing the marker and the whitespace after it.
std::string_view without_bullet(std::string_view line) {
  auto m = bullet_pattern().find(line);
  if (m.found != Pattern::Found::yes) return line;
  return line.substr(m.groups[0]->end);
}

// The keyword is lowercased and the value is kept as written. The name is cleaned and set only if
// something is left.
std::optional<KeywordLine> keyword_line(std::string_view cleaned) {
  auto m = keyword_pattern().find(cleaned);
  if (m.found != Pattern::Found::yes) return std::nullopt;
  KeywordLine out{memory::detail::lower(group(cleaned, m, 1)), std::nullopt,
                  std::string(group(cleaned, m, 3))};
  if (auto name = clean_line(group(cleaned, m, 2)); !name.empty()) out.name = std::move(name);
  return out;
}

// Any result other than no counts, so a search that neither matches nor cleanly misses still flags
// the text.
bool looks_like_instruction(std::string_view text) {
  return instruction_pattern().find(text).found != Pattern::Found::no;
}

Shortened shorten(std::string_view text) {
  // Text within the limit is returned whole and not marked as cut.
  if (memory::detail::count_chars(text) <= kMaxCandidateChars) return {std::string(text), false};
  auto taken = memory::detail::first_chars(text, kMaxCandidateChars);
  // The last sentence end; "。" takes three bytes.
  std::size_t at = std::string_view::npos, length = 0;
  // The latest of the last ASCII mark and the last ideographic stop is taken as the sentence end.
  if (auto mark = taken.find_last_of(".!?"); mark != std::string_view::npos) at = mark, length = 1;
  if (auto stop = taken.rfind(kIdeographicStop);
      stop != std::string_view::npos && (at == std::string_view::npos || stop > at))
    at = stop, length = kIdeographicStop.size();
  // A sentence end at byte 166 or later gives a cut just after it, trimmed, with no ellipsis.
  // Otherwise the text is cut at the last space, or mid-word if it has none, and gets an ellipsis.
  if (at != std::string_view::npos && at >= kSentenceEndFrom)
    return {std::string(engine_core::text::trim(taken.substr(0, at + length))), true};
  if (auto space = taken.rfind(' '); space != std::string_view::npos) taken = taken.substr(0, space);
  std::string out(trim_end(taken));
  out.append(kEllipsis);
  return {std::move(out), true};
}

// Drops leading '#', lowercases, keeps letters and digits, and turns each run of other characters
// into one '-', with none at either end. "## My Notes!" gives "my-notes", cut to 32 characters.
std::string heading_tag(std::string_view text) {
  auto t = engine_core::text::trim(text);
  while (t.starts_with('#')) t.remove_prefix(1);
  std::string out;
  memory::detail::for_each_char(memory::detail::lower(engine_core::text::trim(t)), [&](char32_t c) {
    if (memory::detail::is_alphanumeric(c)) {
      char buf[4];
      std::int32_t n = 0;
      // Encodes the code point as 1 to 4 UTF-8 bytes in buf, and n gets the byte count.
      U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), n, static_cast<UChar32>(c));
      out.append(buf, static_cast<std::size_t>(n));
    } else if (!out.empty() && !out.ends_with('-')) {
      out.push_back('-');
    }
  });
  while (out.ends_with('-')) out.pop_back();
  return std::string(memory::detail::first_chars(out, kSlugChars));
}

bool is_heading(std::string_view line) { return engine_core::text::trim(line).starts_with('#'); }

// Strips leading '*', '_' and '`', then removes every "**" and "__". "**Bold** text" gives "Bold
// text".
std::string clean_line(std::string_view text) {
  auto t = engine_core::text::trim(text);
  while (!t.empty() && (t.front() == '*' || t.front() == '_' || t.front() == '`')) t.remove_prefix(1);
  auto out = memory::detail::replace_all(memory::detail::replace_all(engine_core::text::trim(t), "**", ""),
                                         "__", "");
  return std::string(engine_core::text::trim(out));
}

// Both lists are deduplicated, and the shared count is divided by the larger size (at least 1).
// {a,b,c} against {a,b,d,e} gives 2/4 = 0.5, and two empty lists give 0.
double similar_ratio(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> x = a, y = b;
  for (auto* v : {&x, &y}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::vector<std::string> both;
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(both));
  return static_cast<double>(both.size()) /
         static_cast<double>(std::max<std::size_t>({x.size(), y.size(), 1}));
}

// Returns nullptr for a dropped piece, a pointer to the stored candidate otherwise, or an error
// from the store.
Outcome<Candidate*> CandidateChecks::add(const RawCandidate& piece,
                                         const std::optional<std::string>& project) {
  auto scrubbed = scrub::scrub(collapse_white_space(piece.text));
  if (!scrub::has_substance(scrubbed.text)) return nullptr;
  if (memory::detail::count_chars(scrubbed.text) < kMinCandidateChars) return nullptr;
  auto shortened = shorten(scrubbed.text);
  // A user item ignores the project. This key drives the repeat set, the duplicate check and the
  // similar search, and it is stored as the candidate's project.
  auto key = piece.kind == Kind::user ? std::nullopt : project;
  // The repeat key is the project, kind and lowercased text. A second occurrence is dropped before
  // the cap is checked, so it does not add to left_out.
  if (!keys_.emplace(key, static_cast<int>(piece.kind), memory::detail::lower(shortened.text)).second)
    return nullptr;
  // Pieces past the cap are counted in left_out instead of being kept.
  if (out_.items.size() >= kMaxCandidates) {
    ++out_.left_out;
    return nullptr;
  }

  Candidate c;
  auto duplicate = store_.find_duplicate(piece.kind, key, shortened.text);
  if (!duplicate) return std::unexpected(std::move(duplicate.error()));
  // A duplicate skips the similar search. That search also needs at least three search terms.
  if (*duplicate) {
    c.status.emplace_back("duplicate");
  } else if (auto terms = search_terms(shortened.text); terms.size() >= kMinSimilarTerms) {
    auto similar = similar_item(store_, key, terms);
    if (!similar) return std::unexpected(std::move(similar.error()));
    if (*similar) {
      c.status.emplace_back("similar");
      c.similar_to = std::move(*similar);
    }
  }
  if (scrubbed.changed) c.status.emplace_back("secretRemoved");
  if (shortened.cut) c.status.emplace_back("shortened");
  const bool instruction = looks_like_instruction(shortened.text);
  if (instruction) c.status.emplace_back("instruction");

  c.content = std::move(shortened.text);
  c.kind = piece.kind;
  c.project = std::move(key);
  c.project_name = piece.project_name;
  c.tags = normalize_tags(piece.tags);
  c.file = piece.file;
  // Only duplicates and instruction-like text start unchecked. Similar, shortened or scrubbed
  // candidates start checked.
  c.checked = !*duplicate && !instruction;
  out_.items.push_back(std::move(c));
  return &out_.items.back();
}

// The first storage error aborts the whole list.
Outcome<Candidates> build_candidates(Store& store, const std::vector<RawCandidate>& pieces,
                                     const std::optional<std::string>& project) {
  CandidateChecks checks(store);
  for (const auto& piece : pieces)
    if (auto added = checks.add(piece, project); !added) return std::unexpected(std::move(added.error()));
  return checks.take();
}

}  // namespace engine_core::memory::import
