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

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

namespace {

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<detail::WsTlsStream>;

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

// One class per stream type rather than a generic lambda over a variant: clang 16 leaves
// the virtual members of Asio's and Beast's operation templates undefined when they are
// first instantiated inside a generic lambda with a written return type called through
// std::visit (the link then fails), and g++ needs the same code twice anyway.
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<void> upgrade(const std::string& host, const std::string& target,
                                        detail::Clock::time_point until, error_code& ec) = 0;
  // One whole message into `out`; `text` tells its kind.
  virtual asio::awaitable<void> read(std::string& out, bool& text, error_code& ec) = 0;
  // The peer's close frame came: after it, the end of the connection (a reset included)
  // is only its teardown.
  bool got_close = false;
  virtual asio::awaitable<void> write(const std::string& text, error_code& ec) = 0;
  virtual asio::awaitable<void> close(std::chrono::milliseconds limit, error_code& ec) = 0;
};

namespace {

template <class Ws>
struct StreamImpl final : WebSocket::Impl {
  template <class Stream>
  explicit StreamImpl(Stream&& s) : ws(std::forward<Stream>(s)) {}

  asio::awaitable<void> upgrade(const std::string& host, const std::string& target,
                                detail::Clock::time_point until, error_code& ec) override {
    prepare(ws);
    ws.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) got_close = true;
    });
    beast::get_lowest_layer(ws).expires_at(until);
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    // From here on the connection has no time limit of the stream's own.
    beast::get_lowest_layer(ws).expires_never();
  }

  asio::awaitable<void> read(std::string& out, bool& text, error_code& ec) override {
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    text = ws.got_text();
    if (!ec) out = beast::buffers_to_string(buffer.data());
    buffer.clear();
  }

  asio::awaitable<void> write(const std::string& text, error_code& ec) override {
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> close(std::chrono::milliseconds limit, error_code& ec) override {
    ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = limit;
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    // On time-out Beast drops the connection itself.
    co_await ws.async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  Ws ws;
  beast::flat_buffer buffer;
};

}  // namespace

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
  auto opened = co_await detail::open_stream(*url, config, limits, detail::TlsFor::websocket);
  if (!opened) co_return Out(std::unexpected(opened.error()));

  std::shared_ptr<Impl> impl;
  if (auto* plain = std::get_if<beast::tcp_stream>(&*opened))
    impl = std::make_shared<StreamImpl<PlainWs>>(std::move(*plain));
  else
    impl = std::make_shared<StreamImpl<TlsWs>>(std::move(std::get<detail::WsTlsStream>(*opened)));

  error_code ec;
  const auto host = host_field(*url);
  const auto target = url->target();
  co_await impl->upgrade(host, target, until, ec);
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
  error_code ec;
  bool text = false;
  std::string data;
  co_await impl->read(data, text, ec);
  co_await throw_if_cancelled(ec);
  if (ec == ws::error::closed || (ec && impl->got_close)) co_return Out(WsFrame{WsFrame::Kind::close, {}});
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    co_return Out(WsFrame{WsFrame::Kind::ended, {}});
  if (ec) co_return Out(std::unexpected(ec.message()));
  co_return Out(WsFrame{text ? WsFrame::Kind::text : WsFrame::Kind::binary, std::move(data)});
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string text) {
  auto impl = impl_;
  error_code ec;
  co_await impl->write(text, ec);
  co_await throw_if_cancelled(ec);
  if (ec) co_return Result<void>(std::unexpected(ec.message()));
  co_return Result<void>();
}

asio::awaitable<void> WebSocket::close(std::chrono::milliseconds limit) {
  auto impl = impl_;
  error_code ec;
  co_await impl->close(limit, ec);
  co_await throw_if_cancelled(ec);
}

}  // namespace http
