// The client's Beast code: one template over the plain and the TLS stream, compiled here
// only, so the rest of the client builds without Beast.
#include "connection.hpp"
#include "streams.hpp"

#include <http/test_seams.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include <netinet/in.h>
#include <sys/socket.h>

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

enum class Limit { none, connect, overall, stall, write_stall };

// Sets the stream's expiry to the nearer of the phase's limit and the overall deadline,
// and says which one that is, so a time-out can be named.
Limit arm(beast::tcp_stream& s, const Limits& l, std::optional<Clock::time_point> phase, Limit kind) {
  std::optional<Clock::time_point> at = phase;
  Limit which = phase ? kind : Limit::none;
  if (l.deadline && (!at || *l.deadline <= *at)) {
    at = l.deadline;
    which = Limit::overall;
  }
  if (at)
    s.expires_at(*at);
  else
    s.expires_never();
  return which;
}

std::optional<Clock::time_point> from_now(std::optional<std::chrono::milliseconds> d) {
  if (!d) return std::nullopt;
  return Clock::now() + *d;
}

std::string timeout_message(Limit which, const Url& url, const Limits& l) {
  switch (which) {
    case Limit::connect:
      return fmt::format("Connecting to {} timed out.", url.host());
    case Limit::stall:
      return fmt::format("The server at {} sent nothing for {} ms.", url.host(), l.read_stall->count());
    case Limit::write_stall:
      return fmt::format("The server at {} took nothing for {} ms.", url.host(), l.write_stall->count());
    default:
      return fmt::format("The request to {} timed out.", url.host());
  }
}

// Cancellation is the caller's decision, not a failure: it leaves as an exception, as
// everywhere else in Asio coroutines.
void throw_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

Result<Head> fail_head(std::string msg) { return std::unexpected(std::move(msg)); }

// The peer closed the connection before this exchange: what an idle connection meets when the
// server gave up on it.
bool closed_by_peer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

std::string host_header(const Url& url) {
  return url.port() ? url.host() + ":" + std::to_string(*url.port()) : url.host();
}

template <class Stream>
class BeastConnection final : public Connection {
 public:
  BeastConnection(Stream stream, const Url& url, Limits limits)
      : stream_(std::move(stream)), url_(url), limits_(limits), chunk_(kChunkBytes) {
    buffer_.reserve(kChunkBytes);  // Beast reads no more than the free space, 512 bytes at first
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  Reached reached() const override { return reached_; }

  bool reusable() const override {
    if constexpr (!kPlain) return false;
    return parser_ && parser_->is_done() && parser_->keep_alive() && parser_->get().version() == 11 &&
           buffer_.size() == 0;
  }

  bool idle_and_open() override {
    if constexpr (!kPlain) {
      return false;
    } else {
      char c;
      auto n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  bool framed_to_its_end() const override { return !bodiless_answer_; }

  void reuse(const Url& url, Limits limits) override {
    url_ = url;
    limits_ = limits;
    parser_.reset();
    pending_.clear();
    broken_.reset();
  }

  bool ready() const override { return !pending_.empty() || broken_ || !parser_ || parser_->is_done(); }

  asio::awaitable<Result<Head>> exchange(const std::string& method, const Url& url, const Headers& headers,
                                         const std::string& body, BodySource* source) override {
    Limit which = Limit::none;
    error_code ec;
    reached_ = Reached::further;
    if (source) {
      auto sent = co_await send_streamed(method, url, headers, *source);
      if (!sent) co_return fail_head(std::move(sent.error()));
    } else {
      bhttp::request<bhttp::string_body> req;
      start_request(req, method, url, headers);
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.body() = body;
        req.prepare_payload();
      }
      if (small_plain_request(url, headers, body)) {
        // It fits the socket's empty send buffer and goes at once: a timer for the write
        // would only be set and cancelled again, a system call each on a busy road.
        beast::get_lowest_layer(stream_).expires_never();
        which = Limit::none;
      } else {
        which = arm(beast::get_lowest_layer(stream_), limits_, std::nullopt, Limit::none);
      }
      auto written = co_await bhttp::async_write(stream_, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (written == 0 && closed_by_peer(ec)) reached_ = Reached::nothing_sent;
        co_return fail_head(io_failure(ec, which, "Sending the request to {} failed: {}."));
      }
    }

    parser_.emplace();
    parser_->header_limit(std::uint32_t(max_header_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method == "HEAD") parser_->skip(true);
    // Read by steps so that the stall limit counts from the last bytes received.
    bool answered = false;
    while (!ec && !parser_->is_header_done()) {
      which = arm(beast::get_lowest_layer(stream_), limits_, from_now(limits_.read_stall), Limit::stall);
      auto got = co_await bhttp::async_read_some(stream_, buffer_, *parser_,
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (got > 0 || buffer_.size() > 0) answered = true;
      if (ec == bhttp::error::need_buffer) ec = {};  // body bytes came with the head
    }
    if (ec && !answered && closed_by_peer(ec)) reached_ = Reached::nothing_answered;
    if (ec == bhttp::error::header_limit)
      co_return fail_head(fmt::format("The response headers from {} are too large.", url_.host()));
    if (ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
      co_return fail_head(
          fmt::format("The server at {} closed the connection without answering.", url_.host()));
    if (ec) co_return fail_head(io_failure(ec, which, "Reading the response from {} failed: {}."));
    Head head;
    head.status = parser_->get().result_int();
    bodiless_answer_ = method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304;
    for (const auto& f : parser_->get())
      head.headers.add(std::string(f.name_string()), std::string(f.value()));
    take_buffered(pending_);  // body bytes that came with the head
    co_return head;
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    using Out = Result<std::optional<std::string>>;
    if (!pending_.empty()) co_return Out(std::exchange(pending_, std::string()));
    if (broken_) co_return Out(std::unexpected(*broken_));
    if (!parser_ || parser_->is_done()) co_return Out(std::nullopt);
    for (;;) {
      auto& b = parser_->get().body();
      b.data = chunk_.data();
      b.size = chunk_.size();
      b.more = true;
      error_code ec;
      auto which = arm(beast::get_lowest_layer(stream_), limits_, from_now(limits_.read_stall), Limit::stall);
      co_await bhttp::async_read_some(stream_, buffer_, *parser_,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == asio::ssl::error::stream_truncated && !parser_->chunked() && !parser_->content_length()) {
        // A body that ends with the connection: a close without TLS close_notify ends it too.
        parser_->put_eof(ec);
      }
      if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated ||
          ec == asio::error::eof)
        co_return Out(std::unexpected(
            fmt::format("The connection to {} closed before the whole response body arrived.", url_.host())));
      if (ec)
        co_return Out(
            std::unexpected(io_failure(ec, which, "Reading the response body from {} failed: {}.")));
      std::size_t n = chunk_.size() - parser_->get().body().size;
      if (n > 0) {
        // Whatever else the read brought goes in the same piece: one write downstream.
        std::string piece(chunk_.data(), n);
        take_buffered(piece);
        co_return Out(std::move(piece));
      }
      if (parser_->is_done()) co_return Out(std::nullopt);
    }
  }

 private:
  // A plain request whose head and body together stay well under the smallest send buffer a
  // socket has (4 KiB); a connection has nothing else to send when an exchange begins.
  static bool small_plain_request(const Url& url, const Headers& headers, const std::string& body) {
    if constexpr (!kPlain) {
      return false;
    } else {
      std::size_t bytes = 256 + url.target().size() + body.size();
      for (const auto& [name, value] : headers.items()) bytes += name.size() + value.size() + 4;
      return bytes <= 3072;
    }
  }

  template <class Body>
  void start_request(bhttp::request<Body>& req, const std::string& method, const Url& url,
                     const Headers& headers) {
    req.method_string(method);
    req.target(url.target());
    req.version(11);
    req.set(bhttp::field::host, host_header(url));
    for (const auto& [name, value] : headers.items())
      if (!beast::iequals(name, "host")) req.insert(name, value);
  }

  // The head with the source's length, then the source's pieces as they come, each write
  // under the write stall limit: a peer that stops reading fails the request.
  asio::awaitable<Result<void>> send_streamed(const std::string& method, const Url& url, const Headers& headers,
                                              BodySource& source) {
    bhttp::request<bhttp::empty_body> req;
    start_request(req, method, url, headers);
    req.content_length(source.length);
    bhttp::request_serializer<bhttp::empty_body> head(req);
    error_code ec;
    auto which = arm(beast::get_lowest_layer(stream_), limits_, from_now(limits_.write_stall), Limit::write_stall);
    co_await bhttp::async_write_header(stream_, head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_failure(ec, which, "Sending the request to {} failed: {}."));
    std::uint64_t sent = 0;
    while (sent < source.length) {
      auto piece = source.next ? source.next() : Result<std::string>(std::string());
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      if (piece->empty())
        co_return std::unexpected(
            fmt::format("The request body ended after {} of {} bytes.", sent, source.length));
      if (piece->size() > source.length - sent) piece->resize(static_cast<std::size_t>(source.length - sent));
      which = arm(beast::get_lowest_layer(stream_), limits_, from_now(limits_.write_stall), Limit::write_stall);
      co_await asio::async_write(stream_, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(io_failure(ec, which, "Sending the request body to {} failed: {}."));
      sent += piece->size();
    }
    co_return Result<void>{};
  }

  // Parses body bytes already in the buffer into `into`, without reading. Stops at a
  // partial chunk header; a framing error is kept for the next call.
  void take_buffered(std::string& into) {
    while (parser_ && buffer_.size() > 0 && !parser_->is_done() && !broken_) {
      auto& b = parser_->get().body();
      b.data = chunk_.data();
      b.size = chunk_.size();
      b.more = true;
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::exception&) {
        // Beast throws for some input (an oversized trailer field): a malformed body.
        ec = bhttp::error::bad_value;
      }
      buffer_.consume(used);
      std::size_t n = chunk_.size() - parser_->get().body().size;
      into.append(chunk_.data(), n);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) break;
      if (ec)
        broken_ = fmt::format("Reading the response body from {} failed: {}.", url_.host(), ec.message());
      if (used == 0 && n == 0) break;
    }
  }

  std::string io_failure(const error_code& ec, Limit which,
                         fmt::format_string<const std::string&, std::string> f) {
    throw_if_aborted(ec);
    if (ec == beast::error::timeout) return timeout_message(which, url_, limits_);
    return fmt::format(f, url_.host(), ec.message());
  }

  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

  Stream stream_;
  Url url_;
  Limits limits_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::vector<char> chunk_;
  std::string pending_;                // body bytes parsed, not yet handed out
  std::optional<std::string> broken_;  // a framing error met while parsing ahead
  bool bodiless_answer_ = false;       // the last answer had no body by rule (HEAD, 1xx, 204, 304)
  Reached reached_ = Reached::further;
};

using PlainConnection = BeastConnection<beast::tcp_stream>;
using TlsConnection = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;

std::string bare_host(const Url& url) {
  const auto& h = url.host();
  if (h.size() >= 2 && h.front() == '[') return h.substr(1, h.size() - 2);
  return h;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Url& url, const Client::Config& config,
                                                            std::optional<Clock::time_point> until) {
  using Out = Result<std::vector<tcp::endpoint>>;
  std::uint16_t port = url.port_or_default();
  std::vector<tcp::endpoint> endpoints;
  auto take = [&](const std::vector<std::string>& addresses) -> Result<void> {
    for (const auto& a : addresses) {
      error_code ec;
      auto addr = asio::ip::make_address(a, ec);
      if (ec)
        return std::unexpected(
            fmt::format("The address {} given for {} is not an IP address.", a, url.host()));
      endpoints.emplace_back(addr, port);
    }
    return {};
  };
  if (config.pin) {
    // Only the checked addresses of the checked host, whatever the name service says now.
    if (url.host() != config.pin->host)
      co_return Out(std::unexpected(fmt::format("The request to {} was refused: only {} may be reached.",
                                                url.host(), config.pin->host)));
    if (auto taken = take(config.pin->addresses); !taken) co_return Out(std::unexpected(taken.error()));
  } else if (url.host_kind() == Url::HostKind::ipv4 || url.host_kind() == Url::HostKind::ipv6) {
    endpoints.emplace_back(asio::ip::make_address(bare_host(url)), port);
    co_return endpoints;
  } else if (config.resolver) {
    auto addresses = config.resolver(url.host());
    if (!addresses) co_return Out(std::unexpected(addresses.error()));
    if (auto taken = take(*addresses); !taken) co_return Out(std::unexpected(taken.error()));
  } else if (auto faked = test_seams::lookup(url.host())) {
    if (!*faked)
      co_return Out(
          std::unexpected(fmt::format("The host {} could not be found: {}.", url.host(), faked->error())));
    if (auto taken = take(**faked); !taken) co_return Out(std::unexpected(taken.error()));
  } else {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto lookup =
        resolver.async_resolve(url.host(), std::to_string(port), asio::as_tuple(asio::use_awaitable));
    std::tuple<error_code, tcp::resolver::results_type> result;
    if (until) {
      asio::steady_timer timer(ex, *until);
      auto r = co_await (std::move(lookup) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1)
        co_return Out(std::unexpected(fmt::format("Connecting to {} timed out.", url.host())));
      result = std::get<0>(std::move(r));
    } else {
      result = co_await std::move(lookup);
    }
    auto& [ec, results] = result;
    throw_if_aborted(ec);
    if (ec)
      co_return Out(
          std::unexpected(fmt::format("The host {} could not be found: {}.", url.host(), ec.message())));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty())
    co_return Out(std::unexpected(fmt::format("The host {} could not be found.", url.host())));
  co_return endpoints;
}

// Host-name checks are OpenSSL's own, made during the handshake: SNI and the name (or IP
// address) the certificate must carry. Beast sets neither.
void expect_peer(SSL* ssl, const Url& url) {
  if (url.host_kind() == Url::HostKind::domain) {
    SSL_set_tlsext_host_name(ssl, url.host().c_str());
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, url.host().c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare_host(url).c_str());
  }
}

}  // namespace

bool connected_to_itself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return false;
  if (local.ss_family != peer.ss_family) return false;
  if (local.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (local.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
  }
  return false;
}

namespace {

// The client side of the TLS handshake on a stream of either kind, SNI and the name check
// included. The failure is a text for the user.
template <class Tls>
asio::awaitable<Result<void>> tls_handshake(Tls& stream, const Url& url, const Limits& limits,
                                            std::optional<Clock::time_point> connect_until) {
  expect_peer(stream.native_handle(), url);
  auto which = arm(beast::get_lowest_layer(stream), limits, connect_until, Limit::connect);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(ec);
  if (ec == beast::error::timeout) co_return Result<void>(std::unexpected(timeout_message(which, url, limits)));
  if (ec) {
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK)
      co_return Result<void>(std::unexpected(fmt::format("The certificate of {} was not accepted: {}.",
                                                         url.host(), X509_verify_cert_error_string(verify))));
    co_return Result<void>(
        std::unexpected(fmt::format("The TLS handshake with {} failed: {}.", url.host(), ec.message())));
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<AnyStream>> open_stream(const Url& url, const Client::Config& config, Limits limits, TlsFor use) {
  using Out = Result<AnyStream>;
  auto connect_until = from_now(limits.connect);
  auto resolve_until = connect_until;
  if (limits.deadline && (!resolve_until || *limits.deadline < *resolve_until))
    resolve_until = limits.deadline;
  auto endpoints = co_await resolve(url, config, resolve_until);
  if (!endpoints) co_return Out(std::unexpected(endpoints.error()));
  for (auto& e : *endpoints)
    if (auto to = test_seams::dial(e.address().to_string(), e.port()))
      e = tcp::endpoint(asio::ip::make_address(to->first), to->second);

  beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
  error_code ec;
  auto which = arm(tcp_stream, limits, connect_until, Limit::connect);
  co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(ec);
  if (!ec && connected_to_itself(tcp_stream.socket().native_handle())) {
    // A loopback port inside the ephemeral range, nobody listening: the kernel may hand
    // the connect that very port as its source and join the socket to itself. It would
    // then hold the port its server needs.
    tcp_stream.close();
    ec = asio::error::connection_refused;
  }
  if (ec == beast::error::timeout) co_return Out(std::unexpected(timeout_message(which, url, limits)));
  if (ec)
    co_return Out(std::unexpected(
        fmt::format("Could not connect to {}:{}: {}.", url.host(), url.port_or_default(), ec.message())));

  // Requests and small answers go out at once, not after the peer's delayed acknowledgement.
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);

  if (!url.is_https()) co_return Out(AnyStream(std::move(tcp_stream)));

  auto tls = trust();
  if (!tls) co_return Out(std::unexpected(tls.error()));
  if (use == TlsFor::websocket) {
    Out out(AnyStream(std::in_place_type<WsTlsStream>, std::move(tcp_stream), **tls));
    auto shaken = co_await tls_handshake(std::get<WsTlsStream>(*out), url, limits, connect_until);
    if (!shaken) co_return Out(std::unexpected(shaken.error()));
    co_return out;
  }
  Out out(AnyStream(std::in_place_type<TlsStream>, std::move(tcp_stream), **tls));
  auto shaken = co_await tls_handshake(std::get<TlsStream>(*out), url, limits, connect_until);
  if (!shaken) co_return Out(std::unexpected(shaken.error()));
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Url& url, const Client::Config& config,
                                                          Limits limits) {
  using Out = Result<std::unique_ptr<Connection>>;
  auto stream = co_await open_stream(url, config, limits);
  if (!stream) co_return Out(std::unexpected(stream.error()));
  if (auto* plain = std::get_if<beast::tcp_stream>(&*stream))
    co_return Out(std::make_unique<PlainConnection>(std::move(*plain), url, limits));
  co_return Out(std::make_unique<TlsConnection>(std::move(std::get<TlsStream>(*stream)), url, limits));
}

}  // namespace http::detail
