#pragma once
// Reading one public web page as text for an app. Nothing on this computer or the local
// network is reachable this way: every hop's scheme, host name, numeric address and
// resolved addresses are tested, and its connection is pinned to the addresses that
// passed, so neither a redirect nor a name that changes its answer leads inside.
#include <engine_core/web_fetch/html_text.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::web_fetch {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;  // bytes kept of a page
inline constexpr std::size_t kTextLimit = 40000;            // characters answered
inline constexpr unsigned kMaxRedirects = 5;
inline constexpr std::chrono::seconds kRequestLimit{15};  // from connecting to the body's end
inline constexpr std::string_view kUserAgent = "ZorvelleEngine/0.1.0 (+https://zorvelle.com)";
inline constexpr std::string_view kAccept =
    "text/html,text/plain,application/json,text/markdown;q=0.9,*/*;q=0.5";
inline constexpr std::string_view kPurpose = "Web page";

// Public unless private, loopback, link-local, shared, benchmarking, documentation,
// multicast or reserved.
bool is_public_v4(const std::array<std::uint8_t, 4>& address);
// IPv6: not ::/96 (::, ::1 and IPv4-compatible addresses), ff00::/8, fe80::/10, fec0::/10,
// fc00::/7, 2001:db8::/32 or Teredo's 2001::/32; IPv4-mapped, IPv4-translated (::ffff:0:0/96),
// NAT64 and 6to4 addresses are judged by the IPv4 address they carry.
bool is_public(const std::array<std::uint8_t, 16>& address);
// An address in text (dotted IPv4 or IPv6, brackets allowed); text that is none is not public.
bool is_public(std::string_view address);
// Whether the text is one complete IPv4 or IPv6 address (brackets allowed).
bool is_ip_address(std::string_view text);

// "localhost" and names under .localhost, .local, .internal, .lan or .home.arpa, in any
// letter case, trailing dots ignored.
bool is_local_name(std::string_view host);

// Empty, text/*, or a type that mentions json, xml, javascript or markdown.
bool readable(std::string_view content_type);

// HTML by its type, or, without one, by a leading "<!doctype html" in any case.
bool is_html(std::string_view content_type, std::string_view text);

struct Page {
  std::string url;  // the address that answered, in normal form
  std::optional<std::string> title;
  std::string content_type;  // as received; empty when missing or not visible ASCII
  std::string text;
  bool truncated = false;
};

struct Refusal {
  std::string code;  // invalid_url, blocked, blocked_address, fetch_failed or not_text
  std::string message;
};

// Resolves a host and port to IP address texts; fails with the resolver's words. Blocking.
using HostResolver = std::function<std::expected<std::vector<std::string>, std::string>(
    const std::string& host, std::uint16_t port)>;

struct FetchOptions {
  HostResolver resolver;  // none: the system resolver
};

// The page at `address` (white space around it ignored), following at most five redirects,
// each tested as the first address was. Name lookups run on the blocking pool.
boost::asio::awaitable<std::expected<Page, Refusal>> fetch(std::string address, FetchOptions options = {});

}  // namespace engine_core::web_fetch
