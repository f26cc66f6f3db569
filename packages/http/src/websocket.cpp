// The WebSocket client's Beast code, over the plain and the TLS stream.
#include "streams.hpp"

#include <http/websocket.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace boost::beast {

// Beast 1.81 declares the teardown of its ssl_stream twice (a friend and a free template),
// which clang finds ambiguous; this exact overload wins over both. After the closing
// handshake the TCP connection is closed without a TLS close_notify: the peer has already
// ended the session in the WebSocket layer.
template <class TeardownHandler>
void async_teardown(role_type role, ssl_stream<tcp_stream>& stream, TeardownHandler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

namespace {

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<detail::TlsStream>;

// Only the caller's own cancellation leaves as an exception; an operation aborted by the
// other half of the connection (a close) is an error like any other.
asio::awaitable<void> throw_if_cancelled(const error_code& ec) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (ec == asio::error::operation_aborted && cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(ec);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// "ws"/"wss" addresses parsed as their "http"/"https" twins: same host rules and ports.
Result<Url> parse_ws_url(std::string_view url) {
  std::string http_form;
  if (starts_with_nocase(url, "wss://"))
    http_form = "https://" + std::string(url.substr(6));
  else if (starts_with_nocase(url, "ws://"))
    http_form = "http://" + std::string(url.substr(5));
  else
    return std::unexpected(fmt::format("{} is not a ws:// or wss:// address.", url));
  auto parsed = Url::parse(http_form);
  if (!parsed) return std::unexpected(fmt::format("{} is not a valid address: {}.", url, parsed.error()));
  return parsed;
}

std::string host_field(const Url& url) {
  return url.port() ? url.host() + ":" + std::to_string(*url.port()) : url.host();
}

// The upgrade with the standard headers only: Beast would add its User-Agent.
template <class Ws>
void prepare(Ws& s) {
  s.set_option(
      ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  s.read_message_max(ws_read_limit);
  s.auto_fragment(false);
  s.text(true);
}

}  // namespace

struct WebSocket::Impl {
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;
  beast::flat_buffer buffer;

  template <class F>
  auto visit(F&& f) {
    return std::visit([&](auto& p) { return f(*p); }, stream);
  }
};

WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<Result<WebSocket>> WebSocket::connect(std::string url_text, std::chrono::milliseconds limit) {
  using Out = Result<WebSocket>;
  auto url = parse_ws_url(url_text);
  if (!url) co_return Out(std::unexpected(url.error()));
  auto until = detail::Clock::now() + limit;
  Client::Config config;
  detail::Limits limits;
  limits.deadline = until;
  limits.connect = limit;
  auto opened = co_await detail::open_stream(*url, config, limits);
  if (!opened) co_return Out(std::unexpected(opened.error()));

  auto impl = std::make_shared<Impl>();
  if (auto* plain = std::get_if<beast::tcp_stream>(&*opened))
    impl->stream = std::make_unique<PlainWs>(std::move(*plain));
  else
    impl->stream = std::make_unique<TlsWs>(std::move(std::get<detail::TlsStream>(*opened)));

  error_code ec;
  auto upgrade = [&](auto& s) -> asio::awaitable<void> {
    prepare(s);
    beast::get_lowest_layer(s).expires_at(until);
    co_await s.async_handshake(host_field(*url), url->target(),
                               asio::redirect_error(asio::use_awaitable, ec));
    // From here on the connection has no time limit of the stream's own.
    beast::get_lowest_layer(s).expires_never();
  };
  co_await impl->visit(upgrade);
  co_await throw_if_cancelled(ec);
  if (ec == beast::error::timeout)
    co_return Out(std::unexpected(fmt::format("Connecting to {} timed out.", url->host())));
  if (ec)
    co_return Out(
        std::unexpected(fmt::format("The WebSocket upgrade at {} failed: {}.", url->host(), ec.message())));
  co_return Out(WebSocket(std::move(impl)));
}

asio::awaitable<Result<WsFrame>> WebSocket::read() {
  using Out = Result<WsFrame>;
  auto impl = impl_;
  impl->buffer.clear();
  error_code ec;
  bool text = false;
  auto one = [&](auto& s) -> asio::awaitable<void> {
    co_await s.async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    text = s.got_text();
  };
  co_await impl->visit(one);
  co_await throw_if_cancelled(ec);
  if (ec == ws::error::closed) co_return Out(WsFrame{WsFrame::Kind::close, {}});
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    co_return Out(WsFrame{WsFrame::Kind::ended, {}});
  if (ec) co_return Out(std::unexpected(ec.message()));
  WsFrame frame{text ? WsFrame::Kind::text : WsFrame::Kind::binary,
                beast::buffers_to_string(impl->buffer.data())};
  impl->buffer.clear();
  co_return Out(std::move(frame));
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string text) {
  auto impl = impl_;
  error_code ec;
  auto one = [&](auto& s) -> asio::awaitable<void> {
    co_await s.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await impl->visit(one);
  co_await throw_if_cancelled(ec);
  if (ec) co_return Result<void>(std::unexpected(ec.message()));
  co_return Result<void>();
}

asio::awaitable<void> WebSocket::close(std::chrono::milliseconds limit) {
  auto impl = impl_;
  error_code ec;
  auto shut = [&](auto& s) -> asio::awaitable<void> {
    ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = limit;
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    s.set_option(t);
    // On time-out Beast drops the connection itself.
    co_await s.async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await impl->visit(shut);
  co_await throw_if_cancelled(ec);
}

}  // namespace http
