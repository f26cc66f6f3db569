#include <http/server.hpp>
#include <io/notify.hpp>
#include <io/runtime.hpp>
#include <io/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
// Connections get the context's own executor, never the caller's strand: bound to the
// strand of the task that binds the listener, every connection would run on that strand.
asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}
}  // namespace

struct Listener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(ex), connections(context_executor(ex)) {}
  tcp::acceptor acceptor;
  asio::any_io_executor connections;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, std::string> Listener::bind(const asio::any_io_executor& ex,
                                                    const std::string& address, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(ex);
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Bytes of a pipelined next request the watch keeps before it stops reading.
constexpr std::size_t kPipelineCap = kHeaderLimit + 64 * 1024;
// A body nobody read is drained up to this size to keep the connection; a larger one closes it.
constexpr std::size_t kDrainLimit = 64 * 1024;
// How long a closing connection keeps swallowing what the client still sends, so the
// client sees our answer instead of a reset.
constexpr std::chrono::seconds kLinger{2};

using Parser = bhttp::request_parser<bhttp::string_body>;

// The request body as the connection sees it: unread, read, or refused.
struct BodyState {
  bool pending = false;  // bytes of the body are still on the socket
  bool failed = false;   // refused or broken: the connection cannot be reused
  io::Notify settled;    // signalled once the body stops being pending
};

struct Exchange {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  bool expect_continue = false;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Request to_request(const bhttp::request<bhttp::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  return r;
}

void settle(BodyState& body, bool failed) {
  if (!body.pending) return;
  body.pending = false;
  body.failed = failed;
  body.settled.notify_one();
}

asio::awaitable<std::expected<std::string, BodyError>> read_body(tcp::socket* socket,
                                                                 beast::flat_buffer* buffer, Parser* parser,
                                                                 BodyState* body, const Exchange* ex,
                                                                 std::size_t limit) {
  if (!body->pending) co_return std::move(parser->get().body());
  if (auto length = parser->content_length(); length && *length > limit) {
    // Refused unread: the client gets its answer without sending the rest.
    settle(*body, true);
    co_return std::unexpected(BodyError::too_large);
  }
  error_code ec;
  if (ex->expect_continue) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(*socket, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      settle(*body, true);
      co_return std::unexpected(BodyError::closed);
    }
  }
  parser->body_limit(limit);
  co_await bhttp::async_read(*socket, *buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    settle(*body, true);
    if (ec == bhttp::error::body_limit) co_return std::unexpected(BodyError::too_large);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      co_return std::unexpected(BodyError::closed);
    co_return std::unexpected(BodyError::malformed);
  }
  settle(*body, false);
  co_return std::move(parser->get().body());
}

template <class Body>
void copy_headers(bhttp::response<Body>& out, const Response& res) {
  for (const auto& [n, v] : res.headers.items()) out.insert(n, v);
}

// The serialized head of a streamed answer, to go out with the first piece.
std::string head_bytes(bhttp::response<bhttp::empty_body>& out) {
  bhttp::response_serializer<bhttp::empty_body> sr(out);
  sr.split(true);
  std::string head;
  error_code ec;
  while (!ec && !sr.is_header_done())
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers))
        head.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  return head;
}

// Sends a streamed body: the head with the first piece when that is ready, every piece
// already at hand in one write, and the chunked terminator with the last one. False when
// the connection cannot go on (written short, or the stream failed).
asio::awaitable<bool> write_stream(tcp::socket& socket, std::string head, BodyStream& stream, bool chunked) {
  // Pieces gathered into one write: bounded, so a stream that is always ready still goes out.
  constexpr std::size_t kGatherPieces = 64;
  static constexpr std::string_view kCrlf = "\r\n", kLast = "0\r\n\r\n";
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::vector<std::string> pieces;  // kept alive until written
  std::vector<std::string> sizes;
  std::vector<asio::const_buffer> out;
  pieces.reserve(kGatherPieces);
  sizes.reserve(kGatherPieces);
  bool failed = false, ended = false;
  if (!stream.ready()) {
    // Nothing to go with it: the head goes at once, so the client knows it was heard.
    co_await asio::async_write(socket, asio::buffer(head), token);
    if (ec) co_return false;
    head.clear();
  }
  while (!ended && !failed) {
    pieces.clear();
    sizes.clear();
    do {
      std::optional<std::string> piece;
      try {
        piece = co_await stream.next();
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        io::report_error(std::string("http: response stream failed: ") + e.what());
        failed = true;
      } catch (const std::exception& e) {
        io::report_error(std::string("http: response stream failed: ") + e.what());
        failed = true;
      }
      if (failed) break;
      if (!piece)
        ended = true;
      else if (!piece->empty())
        pieces.push_back(std::move(*piece));
    } while (!ended && pieces.size() < kGatherPieces && stream.ready());

    out.clear();
    if (!head.empty()) out.push_back(asio::buffer(head));
    for (const auto& p : pieces) {
      if (chunked) {
        sizes.push_back(fmt::format("{:x}\r\n", p.size()));
        out.push_back(asio::buffer(sizes.back()));
      }
      out.push_back(asio::buffer(p));
      if (chunked) out.push_back(asio::buffer(kCrlf));
    }
    // A failed stream is cut short: no terminator, so the client sees an incomplete body.
    if (ended && chunked) out.push_back(asio::buffer(kLast));
    if (out.empty()) continue;
    co_await asio::async_write(socket, out, token);
    if (ec) co_return false;
    head.clear();
  }
  co_return !failed;
}

// Writes the answer; false when the connection cannot go on.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& res, const Exchange& ex,
                                     bool keep_alive) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (!res.stream) {
    bhttp::response<bhttp::string_body> out(static_cast<bhttp::status>(res.status), ex.version);
    copy_headers(out, res);
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(keep_alive);
    if (ex.head) {
      bhttp::response_serializer<bhttp::string_body> sr(out);
      co_await bhttp::async_write_header(socket, sr, token);
    } else {
      co_await bhttp::async_write(socket, out, token);
    }
    co_return !ec && keep_alive;
  }

  // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
  bool chunked = ex.version >= 11;
  if (!chunked) keep_alive = false;
  bhttp::response<bhttp::empty_body> out(static_cast<bhttp::status>(res.status), ex.version);
  copy_headers(out, res);
  out.chunked(chunked);
  out.keep_alive(keep_alive);
  if (ex.head) {
    bhttp::response_serializer<bhttp::empty_body> sr(out);
    co_await bhttp::async_write_header(socket, sr, token);
    co_return !ec && keep_alive;
  }
  co_return co_await write_stream(socket, head_bytes(out), *res.stream, chunked) && keep_alive;
}

Response internal_error() { return Response::text(500, "Internal Server Error"); }

// Runs the handler and writes its answer; returns whether the connection may go on.
asio::awaitable<bool> respond(tcp::socket* socket, beast::flat_buffer* buffer, Parser* parser,
                              const Handler* handler, Request req, const Exchange* ex, BodyState* body) {
  Response res;
  std::exception_ptr failure;
  try {
    res = co_await (*handler)(std::move(req));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Our own cancellation (the client left) unwinds; any other failure is a 500.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      io::report_error(std::string("http: handler failed: ") + e.what());
    } catch (...) {
      io::report_error("http: handler failed");
    }
    res = internal_error();
  }
  // A client that waits for "100 Continue" never sends a body nobody asked for: the
  // connection cannot be reused, since whatever it sends next is not that body.
  bool keep_alive = ex->keep_alive && !body->failed && !(ex->expect_continue && body->pending);
  bool go_on = co_await write_response(*socket, res, *ex, keep_alive);
  if (go_on && body->pending) {
    // Nobody read the body: skip a small one, otherwise give the connection up.
    auto drained = co_await read_body(socket, buffer, parser, body, ex, kDrainLimit);
    go_on = drained.has_value();
  }
  co_return go_on;
}

// While the handler waits or streams, reads ahead so that a client going away is noticed
// at once. Completes only on end of stream or a socket error, which cancels the handler.
asio::awaitable<void> watch(tcp::socket& socket, beast::flat_buffer& buffer, BodyState& body) {
  // Being cancelled is this branch's normal end: learn of it by looking before each wait,
  // not from an exception per request.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancelled = []() -> asio::awaitable<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };
  // Step aside once: a handler that answers at once is done before the watch reads at all,
  // which saves the read for most requests.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // The body belongs to the handler until it is read (or refused).
  if (!co_await cancelled() && body.pending) co_await body.settled.wait();
  for (;;) {
    if (co_await cancelled()) co_return;
    if (body.failed || buffer.size() >= kPipelineCap) {
      // Nothing more to learn from the socket: wait to be cancelled.
      co_await body.settled.wait();
      continue;
    }
    error_code ec;
    auto n =
        co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.commit(n);
  }
}

// Answers a request the parser refused, then lets the connection go.
asio::awaitable<void> refuse(tcp::socket& socket, unsigned status, std::string text) {
  bhttp::response<bhttp::string_body> out(static_cast<bhttp::status>(status), 11);
  out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(text);
  out.prepare_payload();
  out.keep_alive(false);
  error_code ec;
  co_await bhttp::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> drain_until_eof(tcp::socket& socket) {
  char sink[16 * 1024];
  for (;;) {
    error_code ec;
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> linger_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kLinger);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Handler> handler) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  bool linger = false;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route sets its own once the request is matched
    co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(socket, 431, "Request header fields too large");
        linger = true;
      } else if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await refuse(socket, 400, "Malformed HTTP request");
        linger = true;
      }
      break;
    }
    const auto& head = parser.get();
    Exchange ex;
    ex.version = head.version();
    ex.keep_alive = head.keep_alive();
    ex.head = head.method() == bhttp::verb::head;
    ex.expect_continue = ex.version >= 11 && iequals(head[bhttp::field::expect], "100-continue");
    BodyState body;
    body.pending = !parser.is_done();

    Request req = to_request(head);
    req.read_body = [sock = &socket, buf = &buffer, p = &parser, b = &body, e = &ex](std::size_t limit) {
      return read_body(sock, buf, p, b, e, limit);
    };
    auto outcome = co_await (respond(&socket, &buffer, &parser, handler.get(), std::move(req), &ex, &body) ||
                             watch(socket, buffer, body));
    if (outcome.index() == 1) break;  // the client went away; the handler was cancelled
    if (!std::get<0>(outcome)) {
      linger = body.failed || body.pending;
      break;
    }
  }
  if (linger) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_await (drain_until_eof(socket) || linger_timer());
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

bool temporary_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<std::string> Listener::serve(Handler handler, Placement place) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    error_code ec;
    // Made outside the co_await expression: g++ 12 may destroy a temporary made in one twice.
    auto on = place ? place() : impl_->connections;
    auto socket = co_await impl_->acceptor.async_accept(on, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::connection_aborted) continue;
    if (temporary_accept_error(ec)) {
      // Out of descriptors or memory: retrying at once would spin. Give closing
      // connections a moment to free some.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::use_awaitable);
      continue;
    }
    if (ec) co_return ec.message();
    io::spawn(socket.get_executor(), session(std::move(socket), shared), "http connection");
  }
}

}  // namespace http
