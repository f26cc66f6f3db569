/*
 * Compiles one PCRE2 expression with UTF and UCP and then tries to JIT-compile it, so that `find`
 * and `replace_all` can run it against caller text. Each call builds its own match data from the
 * compiled code and runs under a per-thread match context that carries the match limit, the depth
 * limit and a JIT stack. Apart from a plain no-match, any non-positive PCRE2 result is reported as
 * `Found::limit` or as an empty optional, so callers cannot tell a limit hit from bad UTF-8 or a
 * failed allocation.
 */
#include "pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace engine_core::memory::detail {

namespace {

// Bounds on one search, so hostile text cannot keep a worker busy for long.
constexpr std::uint32_t kMatchLimit = 1'000'000;
// Caps how deeply the matcher may nest while backtracking.
constexpr std::uint32_t kDepthLimit = 10'000;
// Upper bound for the JIT stack, which starts at 32 KiB and may grow to 1 MiB.
constexpr std::size_t kJitStackMax = 1024 * 1024;

// One match context and JIT stack per thread: they are not shared between searches.
struct ThreadContext {
  // Throws std::bad_alloc if either allocation returns null.
  ThreadContext() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (!context || !stack) throw std::bad_alloc();
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    // JIT matches that use this context get this stack instead of PCRE2's small default.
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
  // Built on a thread's first search and freed when that thread exits, so the limits are set once
  // per thread.
  thread_local ThreadContext ctx;
  return ctx.context;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

MatchData match_data(const pcre2_code* code) {
  // Sized from the pattern's capture count, so the ovector holds every group; freed when the
  // handle leaves scope.
  return MatchData(pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
}

}  // namespace

Pattern::Pattern(const char* expression, std::uint32_t options, const char* what) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | options, &err, &offset, nullptr);
  // The error code and offset are not used; only `what` reaches the exception.
  if (!code_) throw std::logic_error(what);
  // A failed JIT compile is ignored because pcre2_match then falls back to the interpreter under
  // the same limits.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter has the same limits
}

Pattern::~Pattern() { pcre2_code_free(code_); }

Pattern::Match Pattern::find(std::string_view text) const {
  Match out;
  auto data = match_data(code_);
  // A failed match-data allocation is treated like a limit, so the caller fails closed.
  if (!data) {
    out.found = Found::limit;
    return out;
  }
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                       thread_context());
  // No match leaves `found` as `no` and `groups` empty.
  if (rc == PCRE2_ERROR_NOMATCH) return out;
  if (rc <= 0) {
    out.found = Found::limit;
    return out;
  }
  out.found = Found::yes;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  const auto groups = pcre2_get_ovector_count(data.get());
  // rc is one more than the highest group that matched. With three groups where only group 1 took
  // part, rc is 2, so groups 2 and 3 are left empty even if stale ovector entries remain.
  for (std::uint32_t g = 0; g < groups; ++g) {
    if (ov[2 * g] == PCRE2_UNSET || g >= static_cast<std::uint32_t>(rc))
      out.groups.emplace_back();
    else
      out.groups.push_back(Span{ov[2 * g], ov[2 * g + 1]});
  }
  return out;
}

std::optional<std::string> Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  auto data = match_data(code_);
  if (!data) return std::nullopt;
  // Starts with 1.5 times the input plus 64 code units; a 100-byte text gets 214.
  std::vector<PCRE2_UCHAR> out(text.size() + text.size() / 2 + 64);
  // With OVERFLOW_LENGTH, NOMEMORY writes the needed size into `length`, so the buffer is resized
  // once and the search runs again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data.get(),
                              thread_context(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                              replacement.size(), out.data(), &length);
    // rc counts substitutions, so 0 means nothing matched.
    if (rc == 0) return std::string(text);  // no match: the text stays as it is
    if (rc > 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    // Limit hits and bad UTF-8 come back as other negative codes.
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.resize(length);
  }
  // Reached only if the second attempt still reports NOMEMORY.
  return std::nullopt;
}

}  // namespace engine_core::memory::detail
