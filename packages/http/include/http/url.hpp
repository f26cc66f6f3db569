#pragma once
// URLs as browsers read them: Boost.URL for the structure, WHATWG rules for the host
// (IPv4 shorthands in any radix, IPv6, percent-decoded hosts, IDNA to lower-case ASCII).
// Errors are short parser texts such as "relative URL without a base" or "empty host".
#include <http/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class Url {
 public:
  enum class HostKind { none, domain, ipv4, ipv6, opaque };

  // `text` must be absolute; with a base, a relative reference is resolved against it.
  static Result<Url> parse(std::string_view text);
  static Result<Url> parse(std::string_view text, const Url& base);

  const std::string& href() const { return href_; }      // serialised, without the fragment
  const std::string& scheme() const { return scheme_; }  // lower-case
  // The host as serialised: an ASCII domain, a dotted IPv4 address, an IPv6 address in
  // brackets, or the empty text when the URL has none.
  const std::string& host() const { return host_; }
  HostKind host_kind() const { return kind_; }
  std::optional<std::uint16_t> port() const { return port_; }  // nothing when default or absent
  std::uint16_t port_or_default() const;                       // 80 for http, 443 for https
  const std::string& target() const { return target_; }        // path and query for a request line
  bool is_https() const { return scheme_ == "https"; }

 private:
  friend struct UrlAccess;
  std::string href_, scheme_, host_, target_;
  std::string authority_;  // userinfo@host:port as serialised
  bool has_authority_ = false;
  HostKind kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
};

// The WHATWG host parser for special schemes (http, https, ...): `input` as it stands in
// the authority, possibly percent-encoded, possibly in brackets.
Result<std::string> parse_host(std::string_view input);

}  // namespace http
