/*
 * Text helpers for the memory store. Character classes and lower-casing go through ICU code-point
 * properties, while counting, cutting, replacing and the ASCII helpers work on bytes. count_chars
 * and first_chars take every byte that is not of the form 10xxxxxx as the start of a code point.
 * That gives true code-point counts only for well-formed UTF-8, which is what valid_utf8 checks.
 */
#include "unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace engine_core::memory::detail {

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  // Alphabetic covers letters and some marks; the number categories are added by general category.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string lower(std::string_view text) {
  auto s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Full lower-casing can change the length, for example U+0130 becomes "i" followed by a
  // combining dot.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Example: "é" is the bytes C3 A9. C3 is counted and A9 is a continuation byte, so the result is
// 1.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts just before the lead byte of code point n+1. Example: "aéb" with n = 2 stops at 'b' (byte
// 3) and returns "aé". With n = 0, any non-empty text gives an empty view; text with no more than
// n code points comes back whole.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Matches do not overlap, because the search resumes after each replaced match. Example: "aaa"
// with "aa" replaced by "b" gives "ba".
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

// U8_NEXT gives a negative code point for any ill-formed sequence, so the first bad byte decides.
// Empty text counts as valid.
bool valid_utf8(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace engine_core::memory::detail
