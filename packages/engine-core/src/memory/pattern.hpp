#pragma once
// PCRE2 as the memory store runs it over outside text: UTF and UCP, JIT-compiled, every
// search bounded by match and depth limits. The store's patterns are fixed and kept for the
// life of the process (a search may still run on a pool thread while it exits).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace engine_core::memory::detail {

class Pattern {
 public:
  // `options` are PCRE2 compile options added to UTF and UCP. A pattern that does not compile
  // is a programming error: std::logic_error(what).
  Pattern(const char* expression, std::uint32_t options, const char* what);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  enum class Found : std::uint8_t { no, yes, limit };
  struct Match {
    Found found = Found::no;
    std::vector<std::optional<Span>> groups;  // [0] is the whole match; none: took no part
  };

  // The first match. `limit` also stands for any other failure of the search (ill-formed
  // UTF-8 among them), so callers can fail closed.
  Match find(std::string_view text) const;
  // Every match replaced ("${1}" names a group); none when the search ran past a limit.
  std::optional<std::string> replace_all(std::string_view text, std::string_view replacement) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace engine_core::memory::detail
