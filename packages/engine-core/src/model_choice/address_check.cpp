/*
 * Checks that a custom endpoint's host resolves only to public addresses, and builds an HTTP
 * client for it. check_endpoint_host normalizes the base URL and resolves the host on a
 * blocking-work thread, with the caller's resolver or system_resolve. It refuses the host if any
 * address is not public and otherwise returns the host, port and addresses in standard form.
 * endpoint_client builds a client with redirects off, pinned to exactly those checked addresses.
 */
#include <engine_core/model_choice/address_check.hpp>
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/web_fetch/web_fetch.hpp>

#include <http/test_seams.hpp>
#include <http/url.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace engine_core::active_model {

namespace {

// The same advice the text rules give for a local address ("Local and network addresses
// ... are not allowed. Use ..."), taken from them so both stay one sentence.
const std::string& local_address_advice() {
  static const std::string advice = normalize_base_url("https://localhost").error();
  return advice;
}

// An IP address in its standard text form (dotted IPv4, compressed IPv6); as given when it
// does not read as one.
std::string standard_form(const std::string& ip) {
  in6_addr v6{};
  in_addr v4{};
  char out[INET6_ADDRSTRLEN] = {};
  // Reading and writing an address back gives one spelling for it. Example: "0:0:0:0:0:0:0:1"
  // becomes "::1".
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out)) return out;
  return ip;
}

}  // namespace

// A test seam answers first when it knows the host. Otherwise getaddrinfo is asked for stream
// sockets, and only its IPv4 and IPv6 entries become text. Repeats are dropped and the first-seen
// order is kept. On failure the resolver's own message is returned, or errno's text for
// EAI_SYSTEM.
Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port) {
  if (auto faked = http::test_seams::lookup(host)) return *faked;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0)
    return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  // Frees the result list on every return path after this point.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (auto* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET)
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::ranges::find(addresses, text) == addresses.end()) addresses.emplace_back(text);
  }
  return addresses;
}

boost::asio::awaitable<Result<CheckedHost>> check_endpoint_host(std::string address, HostResolver resolver) {
  auto normal = normalize_base_url(address);
  if (!normal) co_return std::unexpected(normal.error());
  auto url = http::Url::parse(*normal);
  if (!url) co_return std::unexpected(url.error());

  CheckedHost checked;
  checked.base_url = *normal;
  checked.host = url->host();
  // With no port in the URL, 443 is used.
  checked.port = url->port() ? *url->port() : std::uint16_t(443);

  const std::string* host = &checked.host;
  std::uint16_t port = checked.port;
  const HostResolver* custom = &resolver;
  // The lambda captures pointers to locals of this coroutine frame. That frame stays alive until
  // io::blocking returns, so the pointers stay valid while the lookup runs.
  auto lookup = [host, port, custom]() {
    return *custom ? (*custom)(*host, port) : system_resolve(*host, port);
  };
  auto found = co_await io::blocking(lookup);
  if (!found) co_return std::unexpected(fmt::format("Could not find {}: {}", checked.host, found.error()));

  for (const auto& ip : *found) {
    auto shown = standard_form(ip);
    if (!web_fetch::is_public(shown))
      co_return std::unexpected(fmt::format("{} points to a local or network address ({}). {}", checked.host,
                                            shown, local_address_advice()));
    checked.addresses.push_back(std::move(shown));
  }
  co_return checked;
}

http::ClientBuilder endpoint_client(const CheckedHost& checked) {
  auto builder = http::Client::builder();
  builder.redirect(http::RedirectPolicy::none()).pin(checked.host, checked.addresses);
  return builder;
}

}  // namespace engine_core::active_model
