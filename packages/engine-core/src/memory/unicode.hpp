#pragma once
// Code-point and row helpers the memory store shares between its files.
#include <engine_core/memory/memory.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace engine_core::memory::detail {

// Unicode Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);
// Unicode full lower case (root locale).
std::string lower(std::string_view text);
// A–Z only.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
std::size_t count_chars(std::string_view text);
// The first `n` code points.
std::string_view first_chars(std::string_view text, std::size_t n);
bool valid_utf8(std::string_view text);
// Every occurrence of `from` (not empty), left to right, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

MemoryError invalid(std::string message);
// Every row of a statement over the item column list.
sqlite::Result<std::vector<Item>> read_items(sqlite::Statement& stmt);
// Tags as stored: one text, single spaces between.
std::string join_tags(const std::vector<std::string>& tags);
// Sets aside what a crash left at the engine's temporary names beside the project's memory file:
// a rewrite swaps the file with its temporary file, so one may hold the person's last save.
// Only while nothing writes there.
void keep_leftover_tmp(const std::string& project);

// Calls f(code_point) for each code point of well-formed UTF-8; ill-formed bytes are skipped.
template <class F>
void for_each_char(std::string_view text, F&& f);

}  // namespace engine_core::memory::detail

#include <unicode/utf8.h>

namespace engine_core::memory::detail {

template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0) f(static_cast<char32_t>(c));
  }
}

}  // namespace engine_core::memory::detail
