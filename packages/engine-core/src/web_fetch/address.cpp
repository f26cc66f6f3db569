/*
 * Decides whether an address or host name may be fetched, and whether a reply's content is text or
 * HTML. Address text loses its brackets and is parsed by `inet_pton`, first as IPv4, then as IPv6.
 * IPv4 is checked against a table of non-public ranges. IPv6 forms that embed an IPv4 address are
 * judged by that address, and the rest are checked against a table of IPv6 ranges. Text that
 * parses as neither family is never public. The host-name and content-type checks are plain
 * lower-cased string tests.
 */
#include <engine_core/web_fetch/web_fetch.hpp>

#include <engine_core/common/text.hpp>

#include <arpa/inet.h>

#include <algorithm>

namespace engine_core::web_fetch {

namespace {

// Strips every leading '[' and trailing ']', even when they are unbalanced.
std::string_view without_brackets(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  return text;
}

bool in_v4(const std::array<std::uint8_t, 4>& a, std::array<std::uint8_t, 4> net, int bits) {
  const auto value = [](const std::array<std::uint8_t, 4>& x) {
    return std::uint32_t(x[0]) << 24 | std::uint32_t(x[1]) << 16 | std::uint32_t(x[2]) << 8 | x[3];
  };
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (value(a) & mask) == (value(net) & mask);
}

bool in_v6(const std::array<std::uint8_t, 16>& a, std::array<std::uint8_t, 16> net, int bits) {
  // Whole bytes are compared first, then a partial mask for what remains. A /10 checks byte 0
  // fully and byte 1 with 0xC0, so fe80::/10 covers fe80 through febf.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : std::uint8_t(0xFF << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool is_public_v4(const std::array<std::uint8_t, 4>& a) {
  struct Range {
    std::array<std::uint8_t, 4> net;
    int bits;
  };
  static constexpr Range closed[] = {
      {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
      {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
      {{224, 0, 0, 0}, 4},    {{240, 0, 0, 0}, 4},
  };
  // 224/4 and 240/4 cover multicast, reserved space and the broadcast address.
  return std::ranges::none_of(closed, [&](const Range& r) { return in_v4(a, r.net, r.bits); });
}

bool is_public(const std::array<std::uint8_t, 16>& a) {
  const auto v4_at = [&a](int i, int j, int k, int l) { return is_public_v4({a[i], a[j], a[k], a[l]}); };
  // Forms that carry an IPv4 address reach it through a translator or tunnel, so they are
  // judged by it: IPv4-mapped, SIIT's IPv4-translated, NAT64 (the well-known prefix, and the
  // local-use /48 at every prefix length its owner may have chosen, the "u" byte 8 skipped)
  // and 6to4.
  static constexpr std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (in_v6(a, mapped, 96)) return v4_at(12, 13, 14, 15);
  static constexpr std::array<std::uint8_t, 16> translated{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (in_v6(a, translated, 96)) return v4_at(12, 13, 14, 15);
  static constexpr std::array<std::uint8_t, 16> nat64{0, 0x64, 0xFF, 0x9B};
  if (in_v6(a, nat64, 96)) return v4_at(12, 13, 14, 15);
  static constexpr std::array<std::uint8_t, 16> nat64_local{0, 0x64, 0xFF, 0x9B, 0, 1};
  // The IPv4 address sits at a different offset for each prefix length: bytes 6–10 for /48, 7–11
  // for /56, 9–12 for /64 and 12–15 for /96. The address counts as public only when every
  // candidate does.
  if (in_v6(a, nat64_local, 48))
    return v4_at(6, 7, 9, 10) && v4_at(7, 9, 10, 11) && v4_at(9, 10, 11, 12) && v4_at(12, 13, 14, 15);
  static constexpr std::array<std::uint8_t, 16> six_to_four{0x20, 0x02};
  // 6to4 holds the IPv4 address in bytes 2–5, right after 2002::/16.
  if (in_v6(a, six_to_four, 16)) return v4_at(2, 3, 4, 5);
  // ::/96 holds ::, ::1 and the deprecated IPv4-compatible form, which nothing public uses.
  static constexpr std::array<std::uint8_t, 16> compatible{};
  if (in_v6(a, compatible, 96)) return false;
  struct Range {
    std::array<std::uint8_t, 16> net;
    int bits;
  };
  // Teredo (2001::/32) tunnels to an IPv4 address hidden in its last bits, and site-local
  // (fec0::/10), though deprecated, still names a network's own hosts: both are refused whole.
  static constexpr Range closed[] = {
      {{0xFF}, 8},
      {{0xFE, 0x80}, 10},
      {{0xFE, 0xC0}, 10},
      {{0xFC}, 7},
      {{0x20, 0x01, 0x0D, 0xB8}, 32},
      {{0x20, 0x01, 0x00, 0x00}, 32},
  };
  // In order: multicast, link-local, site-local, unique local, documentation space and Teredo. Any
  // other address is public.
  return std::ranges::none_of(closed, [&](const Range& r) { return in_v6(a, r.net, r.bits); });
}

bool is_public(std::string_view address) {
  const std::string text(without_brackets(address));
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_public_v4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return is_public(v6);
  return false;
}

bool is_ip_address(std::string_view text) {
  const std::string bare(without_brackets(text));
  // Sixteen bytes is enough for either family's result.
  std::array<std::uint8_t, 16> bytes{};
  return inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1 ||
         inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1;
}

bool is_local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = text::ascii_lower(host);
  if (name == "localhost") return true;
  static constexpr std::string_view suffixes[] = {".localhost", ".local", ".internal", ".lan", ".home.arpa"};
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

bool readable(std::string_view content_type) {
  const std::string type = text::ascii_lower(content_type);
  // An empty type counts as readable. Substring matching also accepts types such as image/svg+xml
  // or application/ld+json.
  if (type.empty() || type.starts_with("text/")) return true;
  static constexpr std::string_view kinds[] = {"json", "xml", "javascript", "markdown"};
  return std::ranges::any_of(kinds, [&](std::string_view k) { return type.find(k) != std::string::npos; });
}

bool is_html(std::string_view content_type, std::string_view text) {
  if (text::ascii_lower(content_type).find("html") != std::string::npos) return true;
  // Only a missing type lets the body decide. A doctype is then matched case-insensitively after
  // leading whitespace.
  if (!content_type.empty()) return false;
  constexpr std::string_view doctype = "<!doctype html";
  const auto start = text::trim(text);
  return start.size() >= doctype.size() && text::ascii_iequals(start.substr(0, doctype.size()), doctype);
}

}  // namespace engine_core::web_fetch
