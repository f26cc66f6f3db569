#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::text {

// Strips leading and trailing Unicode white space (the White_Space property) from UTF-8.
std::string_view trim(std::string_view s);

// The first white-space-separated word, or nothing when the text holds none.
std::optional<std::string_view> first_word(std::string_view s);

// Holds a white-space character (White_Space) or a control character (U+0000-U+001F,
// U+007F-U+009F); an ill-formed byte counts as one.
bool has_space_or_control(std::string_view s);

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s);

// Full Unicode lower-casing, the same in every locale (ill-formed bytes become U+FFFD).
std::string lower(std::string_view s);

// ASCII letters lower-cased; every other byte kept.
std::string ascii_lower(std::string_view s);

// Equal when ASCII letters are folded; every other byte compares as it is.
bool ascii_iequals(std::string_view a, std::string_view b);

// UTF-8 with every byte of an ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// UTF-8 with one U+FFFD per maximal ill-formed subpart, as browsers decode: a character cut
// short is one U+FFFD, a byte that cannot start or continue one is one each.
std::string lossy_utf8_by_subpart(std::string_view s);

// The length of the character begun but not finished at the very end of `s`: the bytes that
// could still become one once more arrive; 0 when the text ends on a whole character or on
// bytes that can never be one.
std::size_t unfinished_tail(std::string_view s);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The byte length of the white-space character that starts at s[i], or 0 when none does.
std::size_t white_space_at(std::string_view s, std::size_t i);

// The first `n` code points (an ill-formed byte counts as one).
std::string_view first_code_points(std::string_view s, std::size_t n);

// The code points of UTF-8; an ill-formed byte becomes U+FFFD.
std::u32string code_points(std::string_view s);

// Standard Base64 (RFC 4648 alphabet) in its canonical form only: "=" padding as the
// encoder writes it, no stray bits in the last character, no white space.
std::optional<std::string> decode_base64(std::string_view s);

}  // namespace engine_core::text
