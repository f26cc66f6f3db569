#pragma once
// The client's way to a connected stream, plain or TLS, shared by HTTP and WebSocket.
// Beast types: include from src/ only.
#include "connection.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <variant>

namespace http::detail {

// HTTP goes over Beast's ssl_stream, which gathers a write's buffers into one TLS record.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// The WebSocket goes over Asio's own TLS stream: Beast's closing handshake has one plain
// teardown for it (close_notify, then the TCP close).
using WsTlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using AnyStream = std::variant<boost::beast::tcp_stream, TlsStream, WsTlsStream>;

enum class TlsFor { http, websocket };

// Resolve (seams and pins included), TCP and, for https, the TLS handshake with SNI and the
// host-name check, all within the connect limit. The TLS stream is TlsStream for HTTP and
// WsTlsStream for the WebSocket.
boost::asio::awaitable<Result<AnyStream>> open_stream(const Url& url, const Client::Config& config,
                                                      Limits limits, TlsFor use = TlsFor::http);

}  // namespace http::detail
