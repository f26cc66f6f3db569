#pragma once
// Where a custom endpoint's host name leads right now: every address it resolves to must
// be public. The addresses that passed are handed on, and the only ones a request
// carrying the endpoint's key may connect to (a second lookup could lead elsewhere).
#include <engine_core/model_choice/records.hpp>

#include <http/client.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine_core::active_model {

// Resolves a host and port to IP addresses (text), in the name service's order; fails
// with the resolver's own text. Blocking: it is run on the blocking pool.
using HostResolver =
    std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo); the test executable may answer in its place.
Result<std::vector<std::string>> system_resolve(const std::string& host, std::uint16_t port);

struct CheckedHost {
  std::string base_url;                // the address in normal form
  std::string host;                    // as the URL parser writes it
  std::uint16_t port = 443;            // the explicit port, else 443
  std::vector<std::string> addresses;  // every one public, in the resolver's order
};

// Normalises the address, resolves its host and refuses the first address that is not
// public. Fails with one sentence for the user. Keeps no state; nothing is cached.
boost::asio::awaitable<Result<CheckedHost>> check_endpoint_host(std::string address,
                                                                HostResolver resolver = {});

// A client for requests to the checked endpoint: it connects only to the checked addresses
// of the checked host, follows no redirect, and still sends the host name for TLS and
// verifies the certificate against it. The caller adds its time-outs.
http::ClientBuilder endpoint_client(const CheckedHost& checked);

}  // namespace engine_core::active_model
