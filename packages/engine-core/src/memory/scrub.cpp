#include <engine_core/memory/scrub.hpp>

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

struct Pattern {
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
const std::array<Pattern, 16> kPatterns = {{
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

// Bounds on one search, so hostile text cannot keep a worker busy for long.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::size_t kJitStackMax = 1024 * 1024;

struct Compiled {
  std::vector<pcre2_code*> codes;
};

// Kept for the life of the process: a scrub may still run on a pool thread while it exits.
const Compiled& compiled() {
  static const Compiled* const all = [] {
    auto* c = new Compiled;
    for (const auto& p : kPatterns) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.expression), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NO_UTF_CHECK, &err,
                                 &offset, nullptr);
      if (!code) throw std::logic_error("scrub pattern");
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter has the same limits
      c->codes.push_back(code);
    }
    return c;
  }();
  return *all;
}

// One match context and JIT stack per thread: they are not shared between searches.
struct ThreadContext {
  ThreadContext() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (!context || !stack) throw std::bad_alloc();
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadContext() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
};

pcre2_match_context* thread_context() {
  thread_local ThreadContext ctx;
  return ctx.context;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Every match replaced; nothing when the search ran past a limit.
std::optional<std::string> substitute(pcre2_code* code, const std::string& text, const char* replacement) {
  auto* ctx = thread_context();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  if (!data) return std::nullopt;
  std::vector<PCRE2_UCHAR> out(text.size() + text.size() / 2 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
                              data.get(), ctx, reinterpret_cast<PCRE2_SPTR>(replacement),
                              PCRE2_ZERO_TERMINATED, out.data(), &length);
    if (rc == 0) return text;  // no match: the text stays as it is
    if (rc > 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.resize(length);
  }
  return std::nullopt;
}

}  // namespace

Scrubbed scrub(std::string_view input) {
  // The patterns need well-formed text; anything else is kept out whole.
  if (input.size() > static_cast<std::size_t>(INT32_MAX) || !detail::valid_utf8(input))
    return {std::string(kMarker), true};
  std::string text = replace_all(input, kMarker, kStandIn);
  const auto& all = compiled();
  for (std::size_t k = 0; k < kPatterns.size(); ++k) {
    auto next = substitute(all.codes[k], text, kPatterns[k].replacement);
    if (!next) return {std::string(kMarker), true};  // fail closed
    text = std::move(*next);
  }
  text = replace_all(text, kStandIn, kMarker);
  bool changed = text != input;
  return {std::move(text), changed};
}

bool has_substance(std::string_view text) {
  std::size_t count = 0;
  detail::for_each_char(replace_all(text, kMarker, ""), [&](char32_t c) {
    if (detail::is_alphanumeric(c)) ++count;
  });
  return count >= 3;
}

}  // namespace engine_core::memory::scrub
