#pragma once
// Idle keep-alive connections of the HTTP client, kept per I/O context (as a service of it,
// so they close with it) and per client, host and port. Plain HTTP only. Private to the client.
#include "connection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace http::detail {

struct PoolKey {
  std::uint64_t client = 0;  // the client whose settings (pin, resolver) made the connection
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const PoolKey&) const = default;
};

// An idle connection for `key` on the executor's context that the peer has not closed, or
// nothing.
// `repeatable`: the request may go once more on a fresh connection should this one turn out
// closed, so one that came back very recently is taken without a look.
std::unique_ptr<Connection> take_idle(const boost::asio::any_io_executor& ex, const PoolKey& key,
                                      bool repeatable);
// Keeps `conn` (whose last body was read whole, with keep-alive) for the next request, within
// the bounds; otherwise it closes.
void give_back(PoolKey key, std::unique_ptr<Connection> conn);

}  // namespace http::detail
