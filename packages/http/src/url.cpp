/*
 * Parses URL text the way browsers do for the client. The input is stripped and the scheme split
 * off, and the authority is cut out by hand. For special schemes the host goes through
 * percent-decoding, UTS #46 IDNA, the forbidden-character check and IPv4 or IPv6 normalisation.
 * Only the path and query go to Boost.URL, behind a neutral authority, and the fragment is
 * dropped. UrlAccess writes Url's private fields: set_authority fills host, kind, port and
 * authority, then set_target builds target and href from them. Every failure is one of the error
 * strings below.
 */
#include <http/url.hpp>
#include <http/router.hpp>
#include "ascii.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace http {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIdna = "invalid international domain name";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadUrl = "invalid URL syntax";

std::unexpected<std::string> fail(std::string_view why) { return std::unexpected(std::string(why)); }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// 0 means there is no default, as for file and non-special schemes; an explicit port 0 on such a
// scheme then equals it and set_authority drops it.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

using detail::hex_value;
constexpr auto lower = detail::ascii_lower;
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_value(c) >= 0; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Browsers drop leading and trailing controls and spaces, and tabs and newlines anywhere.
std::string strip_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Length of the scheme when `s` starts with "scheme:".
std::optional<std::size_t> scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // The first character was already checked to be a letter, so the shortest match is "a:", with
    // length 1.
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // Without a colon the text has no scheme and is relative.
  return std::nullopt;
}

// Percent-encodes what browsers accept but RFC 3986 grammar (and so Boost.URL) does not:
// non-ASCII bytes, spaces and a few symbols. Used on everything but the authority.
std::string encode_loose(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Only the first '#' opens the fragment; every later '#' becomes %23.
  bool in_fragment = false;
  auto hex = [&](unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}' || c == '|' || c == '^' || c == '\\' || c == '[' || c == ']') {
      hex(c);
    } else if (c == '%' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]))) {
      hex(c);
    } else if (c == '#') {
      if (in_fragment)
        hex(c);
      else
        out += char(c);
      in_fragment = true;
    } else {
      out += char(c);
    }
  }
  return out;
}

// In special URLs a backslash is a slash, up to the query.
void backslashes_to_slashes(std::string& s) {
  for (auto& c : s) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
}

// Writes the 16 bytes as eight lower-case hex pieces with no leading zeros, in brackets.
std::string serialize_ipv6(const std::array<unsigned char, 16>& b) {
  std::array<unsigned, 8> piece{};
  for (int i = 0; i < 8; ++i) piece[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (piece[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    // Because best_len starts at 1, a lone zero piece is never compressed, and on a tie the
    // earlier run wins.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At the start the run writes "::"; elsewhere the piece before it already wrote a ':', so
      // one more makes "::". For example, 1:0:0:2:0:0:0:3 compresses the run of three at index 4
      // and gives "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", piece[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with nothing after it leaves s empty and yields 0; a lone "0" is decimal, and "08" fails
  // as octal.
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix)
      d = c - '0';
    else
      return std::nullopt;
    v = v * radix + d;
    // With the cap, v*16+d always fits in 64 bits, however long the part is, and parse_ipv4
    // rejects anything above 2^32.
    if (v > 0xffffffffull) v = 0x100000000ull;  // saturate: too large either way
  }
  return v;
}

// The result always has at least one part: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain whose last label is a number is an IPv4 address, or an error.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single trailing dot is ignored, as in "1.2.3.4."; a domain with no dots and no text is not a
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // Besides all-digit labels, only a label with a "0x" prefix and valid hex digits counts, such as
  // "foo.0x1f" or a bare "0x".
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // An empty part anywhere else, as in "1..2", fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(kBadIpv4);
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kBadIpv4);
  // The last part fills the bytes that remain: with n parts it must be below 256^(5-n). One part
  // must be below 2^32, two parts below 2^24, and four parts below 256.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail(kBadIpv4);
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

const UIDNA* idna() {
  // Non-transitional UTS #46 with the checks browsers make; immutable, so shared by all threads.
  static const UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    auto* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    // A failed open is cached as nullptr, so every later call fails with kBadIdna.
    return U_FAILURE(err) ? nullptr : p;
  }();
  return instance;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* p = idna();
  if (!p) return fail(kBadIdna);
  // The starting size is a guess. On overflow ICU returns the needed length in n, and the call is
  // made once more with exactly that size.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(p, domain.data(), int32_t(domain.size()), out.data(),
                                     int32_t(out.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(std::size_t(n), '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(p, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                               &info, &err);
  }
  // Browsers neither check hyphens nor DNS lengths.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Any other error bit, or an ICU failure, rejects the host.
  if (U_FAILURE(err) || (info.errors & ~ignored) != 0) return fail(kBadIdna);
  // n is the length ICU wrote; the buffer may be larger.
  out.resize(std::size_t(n));
  return out;
}

// Applied to the ASCII form after IDNA, so a '%' still present after decoding rejects the host.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  static constexpr std::string_view set = "#%/:<>?@[\\]^|";
  return set.find(char(c)) != std::string_view::npos;
}

}  // namespace

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail(kEmptyHost);
  // A bracketed host can only be IPv6; the IDNA and IPv4 steps never run on it.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kBadIpv6);
    auto addr = urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!addr) return fail(kBadIpv6);
    auto bytes = addr->to_bytes();
    std::array<unsigned char, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return serialize_ipv6(b);
  }
  auto decoded = percent_decode_lenient(input);
  if (decoded.empty()) return fail(kEmptyHost);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return fail(kEmptyHost);
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return fail(kBadDomainChar);
  // Only a name whose last label is numeric is read as IPv4. So "1.2.3.example" stays a domain,
  // while "example.1" fails as an invalid IPv4 address.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// port_ is set only for a non-default port, so this returns the explicit port or the scheme's
// default, which is 0 when the scheme has none.
std::uint16_t Url::port_or_default() const { return port_ ? *port_ : default_port(scheme_); }

// The authority is split here, not by Boost.URL: Boost 1.81 reads "1.2.3.4.5" or
// "127.0.0.1.example.com" as an IPv4 address followed by path text, which would let a
// name pass for a loopback address.
struct UrlAccess {
  // text holds the scheme in its first scheme_len bytes, followed by ':'.
  static Result<Url> absolute(std::string text, std::size_t scheme_len) {
    std::string scheme = to_lower(std::string_view(text).substr(0, scheme_len));
    std::string rest = text.substr(scheme_len + 1);
    bool special = is_special(scheme);
    if (special) {
      backslashes_to_slashes(rest);
      if (scheme != "file") {
        // "http:host", "http:/host" and "http:////host" all name the host.
        auto first = rest.find_first_not_of('/');
        rest.erase(0, first == std::string::npos ? rest.size() : first);
        rest.insert(0, "//");
      }
    }
    Url out;
    out.scheme_ = scheme;
    // Without an authority, everything after the colon is path, query and fragment.
    std::string tail = rest;
    if (rest.starts_with("//")) {
      auto end = rest.find_first_of("/?#", 2);
      if (end == std::string::npos) end = rest.size();
      auto authority = set_authority(out, std::string_view(rest).substr(2, end - 2));
      if (!authority) return std::unexpected(authority.error());
      tail = rest.substr(end);
    } else if (special && scheme != "file") {
      return fail(kEmptyHost);
    }
    // A neutral authority keeps Boost.URL from reading the path as one.
    std::string prepared = (out.has_authority_ ? "x://h" : "x:") + encode_loose(tail);
    auto parsed = urls::parse_uri(prepared);
    if (!parsed) return fail(kBadUrl);
    // Only the path and query are copied, so the neutral scheme and host never reach the Url.
    set_target(out, *parsed);
    return out;
  }

  // A network-path reference ("//...") is parsed as absolute under the base's scheme. Any other
  // reference is resolved by Boost.URL against the base's target.
  static Result<Url> relative(std::string text, const Url& base) {
    // Backslashes are turned into slashes first, so a reference that opens with two backslashes
    // also counts as "//".
    if (is_special(base.scheme_)) backslashes_to_slashes(text);
    if (text.starts_with("//")) return absolute(base.scheme_ + ":" + text, base.scheme_.size());
    std::string prepared = encode_loose(text);
    auto ref = urls::parse_relative_ref(prepared);
    if (!ref) return fail(kBadUrl);
    // The base is rebuilt from its target behind the same neutral authority, so resolution never
    // sees the real host. The result keeps the scheme, host, port and authority of the copy of
    // base.
    std::string base_text = (base.has_authority_ ? "x://h" : "x:") + base.target_;
    auto parsed_base = urls::parse_uri(base_text);
    if (!parsed_base) return fail(kBadUrl);
    urls::url joined(*parsed_base);
    if (!joined.resolve(*ref)) return fail(kBadUrl);
    Url out = base;
    set_target(out, joined);
    return out;
  }

  // userinfo@host:port, with the host by the WHATWG rules for special schemes.
  static Result<void> set_authority(Url& out, std::string_view authority) {
    out.has_authority_ = true;
    std::string userinfo;
    // The last '@' splits off the userinfo: "a@b@host" keeps "a@b" as encoded userinfo and "host"
    // as the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      userinfo = encode_loose(authority.substr(0, at)) + "@";
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    // For a bracketed host the port colon is looked for only after ']', so the colons inside the
    // IPv6 literal are skipped.
    std::size_t colon = authority.front() == '[' ? authority.find(':', authority.find(']'))
                        : authority.empty()      ? std::string_view::npos
                                                 : authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    bool special = is_special(out.scheme_);
    // A file URL treats "localhost", in any case, as having no host.
    if (out.scheme_ == "file") {
      if (!host.empty() && to_lower(host) != "localhost") {
        auto h = parse_host(host);
        if (!h) return std::unexpected(h.error());
        out.host_ = *h;
      }
    } else if (special || host.starts_with('[')) {
      auto h = parse_host(host);
      if (!h) return std::unexpected(h.error());
      out.host_ = *h;
    } else {
      out.host_ = encode_loose(host);  // an opaque host, as written
    }
    // The kind is read from the normalised host. A special host made only of digits and dots can
    // only be an IPv4 result, since parse_host already parsed or rejected every domain whose last
    // label is a number.
    if (out.host_.empty())
      out.kind_ = Url::HostKind::none;
    else if (out.host_.front() == '[')
      out.kind_ = Url::HostKind::ipv6;
    else if (!special)
      out.kind_ = Url::HostKind::opaque;
    else if (std::all_of(out.host_.begin(), out.host_.end(), [](char c) { return is_digit(c) || c == '.'; }))
      out.kind_ = Url::HostKind::ipv4;
    else
      out.kind_ = Url::HostKind::domain;
    out.authority_ = userinfo + out.host_;
    if (!port.empty()) {
      // Limiting the port to five digits keeps stoul in range and rejects signs and spaces; "0080"
      // is accepted as 80.
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return fail(kBadPort);
      unsigned long v = std::stoul(std::string(port));
      if (v > 65535) return fail(kBadPort);
      if (v != default_port(out.scheme_)) {
        out.port_ = std::uint16_t(v);
        out.authority_ += ':';
        out.authority_ += std::to_string(v);
      }
    }
    return {};
  }

  // target_ is the encoded path plus "?query" when there is one, and href_ is the scheme,
  // "//authority" if present, then the target; the fragment is in neither.
  static void set_target(Url& out, const urls::url_view& u) {
    out.target_ = u.encoded_path();
    if (out.target_.empty() && is_special(out.scheme_)) out.target_.push_back('/');
    if (u.has_query()) {
      out.target_ += '?';
      out.target_ += u.encoded_query();
    }
    out.href_ = out.scheme_ + ":";
    if (out.has_authority_) {
      out.href_ += "//";
      out.href_ += out.authority_;
    }
    out.href_ += out.target_;
  }
};

// Accepts only absolute text; input without a scheme fails with kRelativeWithoutBase.
Result<Url> Url::parse(std::string_view text) {
  auto s = strip_input(text);
  auto len = scheme_length(s);
  if (!len) return fail(kRelativeWithoutBase);
  return UrlAccess::absolute(std::move(s), *len);
}

Result<Url> Url::parse(std::string_view text, const Url& base) {
  auto s = strip_input(text);
  auto len = scheme_length(s);
  if (len) {
    // "http:path" against an http base is relative, as in browsers.
    std::string scheme = to_lower(std::string_view(s).substr(0, *len));
    bool slash = s.size() > *len + 1 && (s[*len + 1] == '/' || s[*len + 1] == '\\');
    if (!(is_special(scheme) && scheme == base.scheme_ && !slash))
      return UrlAccess::absolute(std::move(s), *len);
    s.erase(0, *len + 1);
  }
  return UrlAccess::relative(std::move(s), base);
}

}  // namespace http
