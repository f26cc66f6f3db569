#pragma once
// The guard on outgoing connections to addresses that come from users or data: a host
// test, a URL test, and HTTP clients whose redirects pass the same host test. Every use
// names its purpose ("Model download", "Web page", ...).
#include <http/client.hpp>
#include <http/result.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace engine_core::net {

// A loopback host by its text alone (brackets ignored): "::1", "localhost", "127.*",
// "*.localhost". Nothing is parsed or resolved.
bool is_loopback(std::string_view host);

// Decides on a host that is not a loopback host. It gets the host with its ASCII letters
// lower-cased (brackets kept) and must be a fast, thread-safe test of that text.
using HostPolicy = std::function<bool(std::string_view host)>;

// Installs the process-wide policy; an empty one removes it. The engine installs none.
void set_host_policy(HostPolicy policy);

// Loopback hosts are allowed; other hosts as the policy says, all of them without one.
bool host_allowed(std::string_view host);

// Fails with "This app does not connect to {host}. The connection was blocked."
http::Result<void> check_host(std::string_view host, std::string_view purpose);

// Fails with "Invalid address: {parser's text}" or as check_host on the URL's host (an
// IPv6 host in brackets; the empty text for a URL without one). Scheme and port are not
// looked at.
http::Result<void> check(std::string_view url, std::string_view purpose);

// A client builder whose redirect policy refuses the 10th redirect ("Too many redirects.")
// and any target check_host refuses. The caller adds its own time-outs.
http::ClientBuilder client_builder(std::string purpose);

}  // namespace engine_core::net
