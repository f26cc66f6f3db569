/*
 * UTF-8 helpers built on decode, a strict decoder that rejects overlong forms, surrogates and
 * values past U+10FFFF. Each caller chooses whether an ill-formed byte stops it, is skipped, or
 * becomes U+FFFD. Whitespace means is_white_space's Unicode set throughout. A byte-class scanner
 * supports replacement by maximal subpart and detection of an unfinished tail; the rest is base64
 * through libsodium, percent-encoding and lowercasing through ICU.
 */
#include <engine_core/common/text.hpp>
#include <engine_core/common/encode.hpp>

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace engine_core::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Decodes the code point starting at s[i]; returns its length, 0 when ill-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  // For "\xC3\xA9", 0xC3 >> 5 is 6, so len is 2; c starts as 0xC3 & 0x1F = 3, then (3 << 6) | 0x29
  // gives 0xE9. "\xC0\x80" decodes to 0, below 0x80, and is refused as overlong.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < min_for_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    auto n = decode(s, start, c);
    // An ill-formed byte stops the trim, so it is kept.
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t c;
    auto n = decode(s, k, c);
    // For "a\xC2\xA0", k walks back from 2 to 1 over at most three continuation bytes and decodes
    // U+00A0 ending exactly at 3, so end becomes 1 and "a" remains.
    if (n == 0 || k + n != end || !is_white_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::optional<std::string_view> first_word(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto n = decode(s, i, c);
    // Ill-formed bytes count as part of the word.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_white_space(c)) return s.substr(0, i);
    i += n;
  }
  return s;
}

bool has_space_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto n = decode(s, i, c);
    if (n == 0) return true;
    // Ill-formed input, C0 controls, DEL and the C1 range all count.
    if (is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += n;
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto n = decode(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto n = decode(s, i, c);
    // One U+FFFD per bad byte: a cut-off "\xE2\x82" gives two, where lossy_utf8_by_subpart gives
    // one.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// What a lead byte starts: the sequence's length (0 when the byte starts none) and the range
// its second byte must be in (narrower after E0, ED, F0 and F4: no overlong forms,
// surrogates or values past U+10FFFF).
struct Lead {
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// Bytes C0, C1, F5 to FF and continuation bytes start no sequence and keep len 0.
Lead lead_of(unsigned char b) {
  Lead l;
  if (b >= 0xC2 && b <= 0xDF) {
    l.len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    l.len = 3;
    if (b == 0xE0) l.lo = 0xA0;
    if (b == 0xED) l.hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    l.len = 4;
    if (b == 0xF0) l.lo = 0x90;
    if (b == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// How many bytes from s[i] on (at most the lead's length) still fit the sequence it starts.
std::size_t fitting(std::string_view s, std::size_t i, Lead l) {
  std::size_t k = 1;
  for (; k < l.len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < l.lo || c > l.hi) break;
    // Only the second byte has the narrowed range; later ones take any continuation byte.
    l.lo = 0x80;
    l.hi = 0xBF;
  }
  return k;
}

}  // namespace

std::string lossy_utf8_by_subpart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    const auto lead = lead_of(b);
    if (lead.len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto k = fitting(s, i, lead);
    if (k == lead.len)
      out.append(s.substr(i, lead.len));
    else
      out += "\xEF\xBF\xBD";  // the lead and the continuation bytes that fitted
    // Advances past the lead and every byte that fitted, so a bad byte after them starts the next
    // round. For "\xE2\x82", k is 2, short of 3, so one U+FFFD covers both.
    i += k;
  }
  return out;
}

std::size_t unfinished_tail(std::string_view s) {
  // The last lead byte lies at most three bytes back; all after it must fit and fall short.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    // For "ab\xE2\x82", back 1 is a continuation byte and back 2 is E2 with len 3, and both tail
    // bytes fit, so 2 is returned for the caller to hold until more arrives. A complete or
    // ill-formed tail gives 0.
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const auto lead = lead_of(b);
    // This also returns 0 for ASCII and invalid leads, whose len is 0.
    if (back >= lead.len) return 0;
    return fitting(s, s.size() - back, lead) == back ? back : 0;
  }
  return 0;
}

// Expects i < s.size(); returns the whitespace's byte length or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= 0x09 && b <= 0x0D) || b == 0x20 ? 1 : 0;
  // Every non-ASCII character in is_white_space's set starts with one of these four lead bytes, so
  // any other byte skips decoding.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  char32_t c;
  const auto n = decode(s, i, c);
  return n != 0 && is_white_space(c) ? n : 0;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    char32_t c;
    auto len = decode(s, i, c);
    // An ill-formed byte counts as one code point; a valid sequence is never split.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    auto len = decode(s, i, c);
    out.push_back(len == 0 ? U'\uFFFD' : c);
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  // The root locale gives the same result wherever the process runs; the byte length may differ
  // from the input's.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> decode_base64(std::string_view s) {
  // libsodium's decoder refuses missing or extra "=" and stray bits in the last character.
  std::string out(s.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

namespace {
std::string encode_base64_variant(std::string_view bytes, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // ENCODED_LEN counts the terminating nul, which this cuts off; for example, 3 bytes give 4
  // characters plus the nul.
  out.resize(out.find('\0'));
  return out;
}
}  // namespace

std::string encode_base64url(std::string_view bytes) {
  return encode_base64_variant(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64_variant(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // This is the RFC 3986 unreserved set; every other byte, each UTF-8 byte included, becomes an
    // upper-case %XX, so "é" gives "%C3%A9".
    bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("-._~").find(c) != std::string_view::npos;
    if (unreserved) {
      out += c;
      continue;
    }
    char escaped[] = {'%', kHex[u >> 4], kHex[u & 0x0F]};
    out.append(escaped, 3);
  }
  return out;
}

}  // namespace engine_core::text
