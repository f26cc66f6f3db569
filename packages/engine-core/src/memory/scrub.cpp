#include <engine_core/memory/scrub.hpp>

#include "pattern.hpp"
#include "unicode.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace engine_core::memory::scrub {

namespace {

// Markers already in the text stand in as this private-use character while the patterns run.
constexpr std::string_view kStandIn = "\xEE\x80\x80";  // U+E000

// PCRE2's UCP \w leaves marks out; a word here is letters, marks, digits and connector
// punctuation, so \b is spelled out with look-arounds.
#define WORD "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"
#define B "(?:(?<=" WORD ")(?!" WORD ")|(?<!" WORD ")(?=" WORD "))"
#define Q "\""

struct Rule {
  const char* expression;
  const char* replacement;
};

// Only the two that start with (?i) ignore case. Where a run of one class is always followed
// by a character outside it, the run is possessive ("*+"): giving characters back can never
// lead to a match. (*SKIP) after such a run moves a failed search past the whole run: a
// later start inside it would meet the same rest of the text and fail the same way. Both
// keep the matches as written and the work linear on hostile text.
#define KEYWORD \
  "(?:secret|token|passw(?:or)?d|pwd|api[_\\-]?key|private[_\\-]?key|access[_\\-]?key|client[_\\-]?secret)"
const std::array<Rule, 16> kPatterns = {{
    {"-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$)",
     "[secret removed]"},
    {"(?i)" B "([a-z][a-z0-9+.\\-]*+(*SKIP)://[^\\s:/@]++:)[^\\s@/]++@", "${1}[secret removed]@"},
    {"(?i)" B "((?:[a-z0-9_.\\-]*?" KEYWORD "|[a-z0-9_.\\-]*+(*SKIP)(*FAIL))[a-z0-9_.\\-]*+(*SKIP)[" Q
     "']?\\s*[:=]\\s*)[" Q "']?[^\\s" Q "',;]{4,}[" Q "']?",
     "${1}[secret removed]"},
    {B "Bearer\\s+[A-Za-z0-9._~+/=\\-]{12,}", "Bearer [secret removed]"},
    {B "sk-(?:ant-|proj-)?[A-Za-z0-9_\\-]{16,}", "[secret removed]"},
    {B "(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,}", "[secret removed]"},
    {B "whsec_[A-Za-z0-9]{16,}", "[secret removed]"},
    {B "gh[pousr]_[A-Za-z0-9]{20,}", "[secret removed]"},
    {B "github_pat_[A-Za-z0-9_]{20,}", "[secret removed]"},
    {B "glpat-[A-Za-z0-9_\\-]{16,}", "[secret removed]"},
    {B "(?:AKIA|ASIA)[0-9A-Z]{16}" B, "[secret removed]"},
    {B "xox[abprs]-[A-Za-z0-9\\-]{10,}", "[secret removed]"},
    {B "AIza[0-9A-Za-z_\\-]{30,}", "[secret removed]"},
    {B "hf_[A-Za-z0-9]{30,}", "[secret removed]"},
    {B "npm_[A-Za-z0-9]{30,}", "[secret removed]"},
    {B "eyJ[A-Za-z0-9_\\-]{8,}+(*SKIP)\\.[A-Za-z0-9_\\-]{8,}+\\.[A-Za-z0-9_\\-]{8,}", "[secret removed]"},
}};

#undef KEYWORD
#undef Q
#undef B
#undef WORD

// Kept for the life of the process: a scrub may still run on a pool thread while it exits.
const std::vector<detail::Pattern*>& compiled() {
  static const auto* const all = [] {
    auto* c = new std::vector<detail::Pattern*>;
    for (const auto& p : kPatterns)
      c->push_back(new detail::Pattern(p.expression, PCRE2_DOLLAR_ENDONLY, "scrub pattern"));
    return c;
  }();
  return *all;
}

}  // namespace

Scrubbed scrub(std::string_view input) {
  // The patterns need well-formed text; anything else is kept out whole.
  if (input.size() > static_cast<std::size_t>(INT32_MAX) || !detail::valid_utf8(input))
    return {std::string(kMarker), true};
  std::string text = detail::replace_all(input, kMarker, kStandIn);
  const auto& all = compiled();
  for (std::size_t k = 0; k < kPatterns.size(); ++k) {
    auto next = all[k]->replace_all(text, kPatterns[k].replacement);
    if (!next) return {std::string(kMarker), true};  // fail closed
    text = std::move(*next);
  }
  text = detail::replace_all(text, kStandIn, kMarker);
  bool changed = text != input;
  return {std::move(text), changed};
}

bool has_substance(std::string_view text) {
  std::size_t count = 0;
  detail::for_each_char(detail::replace_all(text, kMarker, ""), [&](char32_t c) {
    if (detail::is_alphanumeric(c)) ++count;
  });
  return count >= 3;
}

}  // namespace engine_core::memory::scrub
