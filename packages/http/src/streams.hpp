#pragma once
// The client's way to a connected stream, plain or TLS, shared by HTTP and WebSocket.
// Beast types: include from src/ only.
#include "connection.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <variant>

namespace http::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using AnyStream = std::variant<boost::beast::tcp_stream, TlsStream>;

// Resolve (seams and pins included), TCP and, for https, the TLS handshake with SNI and the
// host-name check, all within the connect limit.
boost::asio::awaitable<Result<AnyStream>> open_stream(const Url& url, const Client::Config& config,
                                                      Limits limits);

}  // namespace http::detail
