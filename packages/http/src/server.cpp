#include <http/server.hpp>
#include "ascii.hpp"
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
#include <atomic>
#include <optional>
#include <vector>
#include <cctype>
#include <chrono>
#include <memory>

namespace http {

using detail::iequals;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
// Connections get the context's own executor, never the caller's strand: bound to the
// strand of the task that binds the listener, every connection would run on that strand.
// The same for a task's own strand (io::spawn), which may wrap another strand.
asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return context_executor(s->get_inner_executor());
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

// What the connection's buffer may hold at most: a head, a chunk's header line or a
// trailer never grows past it, nor what the watch reads ahead.
constexpr std::size_t kBufferCap = kPipelineCap + 64 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

// The time limit of a connection's current wait. Armed and disarmed per phase without
// touching the timer; the timer wakes at the earliest limit it was given and checks the
// current one, so a kept connection costs a timer wait per limit, not per request. When
// the limit passes, the socket's pending operations end (operation_aborted) and `fired`
// tells that apart from a cancellation. Runs on the connection's executor only.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  Deadline(const asio::any_io_executor& ex, tcp::socket& socket) : timer_(ex), socket_(&socket) {}

  void arm(std::chrono::milliseconds limit) {
    at_ = Clock::now() + limit;
    fired_ = false;
    if (!waiting_ || timer_.expiry() > at_) restart();
  }
  void disarm() { at_ = Clock::time_point::max(); }
  bool fired() const { return fired_; }
  // The connection is ending: the timer must not touch the socket again.
  void end() {
    socket_ = nullptr;
    disarm();
    timer_.cancel();
  }

 private:
  void restart() {
    waiting_ = true;
    timer_.expires_at(at_);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
  }
  void on_timer(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // replaced by a nearer limit, or ended
    waiting_ = false;
    if (!socket_ || at_ == Clock::time_point::max()) return;
    if (Clock::now() < at_) {
      restart();
      return;
    }
    fired_ = true;
    error_code ignored;
    socket_->cancel(ignored);
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  Clock::time_point at_ = Clock::time_point::max();
  bool waiting_ = false;
  bool fired_ = false;
};

// Ends a connection's deadline with the connection, however the session ends.
struct DeadlineEnd {
  std::shared_ptr<Deadline> deadline;
  ~DeadlineEnd() { deadline->end(); }
};

// The connection as every step of an exchange sees it.
struct Conn {
  tcp::socket* socket;
  beast::flat_buffer* buffer;
  Deadline* deadline;
  const ServerLimits* limits;
};

// CR LF followed by a space or tab inside a head: a folded header line.
bool has_obs_fold(std::string_view head) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2))
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
  return false;
}

// Feeds the parser from the socket until `done()` holds, calling `on_bytes()` after each
// read that brought bytes. Parsing happens here, not inside Beast's read: the parser
// throws for some input (a trailer field over 64 KiB: "field value too large"), and a
// throw from inside an asynchronous read would leave the worker's run loop. Any such
// failure is a malformed message. `folded` is set when the head was folded.
template <class Done, class OnBytes>
asio::awaitable<error_code> parse_until(const Conn& c, Parser& parser, Done done, OnBytes on_bytes,
                                        bool* folded = nullptr) {
  auto& buffer = *c.buffer;
  for (;;) {
    while (buffer.size() > 0 && !done()) {
      error_code ec;
      bool header_before = parser.is_header_done();
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::exception&) {
        ec = bhttp::error::bad_value;
      }
      if (folded && !header_before && parser.is_header_done())
        *folded = has_obs_fold({static_cast<const char*>(buffer.data().data()), used});
      buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (done()) co_return error_code{};
    if (buffer.size() >= buffer.max_size()) co_return bhttp::error::buffer_overflow;
    error_code ec;
    auto room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 64 * 1024);
    auto n = co_await c.socket->async_read_some(buffer.prepare(room),
                                                asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::operation_aborted && c.deadline->fired()) co_return asio::error::timed_out;
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && done()) co_return error_code{};
      co_return ec ? ec : bhttp::make_error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    if (n > 0) on_bytes();
  }
}

// The request body as the connection sees it: unread, read, or refused.
struct BodyState {
  bool pending = false;  // bytes of the body are still on the socket
  bool failed = false;   // refused or broken: the connection cannot be reused
  bool streaming = false;  // being read piece by piece
  BodyError error = BodyError::closed;  // why, once failed
  io::Notify settled;    // signalled once the body stops being pending
};

struct Exchange {
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  bool expect_continue = false;
};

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

BodyError read_error(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return BodyError::too_large;
  if (ec == asio::error::timed_out) return BodyError::stalled;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
    return BodyError::closed;
  return BodyError::malformed;
}

std::unexpected<BodyError> fail_body(BodyState& body, BodyError error) {
  body.error = error;
  settle(body, true);
  body.failed = true;
  return std::unexpected(error);
}

// What the body holds so far, handed out; the parser goes on filling an empty one. The
// parser reserves a declared length up front: a piece never keeps that room.
std::string take_piece(Parser& parser) {
  std::string out;
  out.swap(parser.get().body());
  if (out.capacity() > 2 * kBodyPiece) out.shrink_to_fit();
  return out;
}

// The next piece of a body read as it arrives (BodyPieceReader).
asio::awaitable<std::expected<std::string, BodyError>> read_piece(Conn c, Parser* parser, BodyState* body,
                                                                  const Exchange* ex, std::size_t limit) {
  if (body->failed) co_return std::unexpected(body->error);
  if (!body->streaming) {
    body->streaming = true;
    auto length = parser->content_length();
    if ((length && *length > limit) || parser->get().body().size() > limit) {
      // Refused unread: the client gets its answer without sending the rest.
      co_return fail_body(*body, BodyError::too_large);
    }
    if (body->pending) {
      if (ex->expect_continue) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        co_await asio::async_write(*c.socket, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail_body(*body, BodyError::closed);
      }
      parser->body_limit(limit);
      parser->eager(true);
    }
  }
  if (!body->pending) co_return take_piece(*parser);
  auto idle = c.limits->body_idle;
  c.deadline->arm(idle);
  auto ec = co_await parse_until(
      c, *parser, [parser] { return parser->is_done() || parser->get().body().size() >= kBodyPiece; },
      [&] { c.deadline->arm(idle); });
  c.deadline->disarm();
  if (ec) co_return fail_body(*body, read_error(ec));
  if (parser->is_done()) settle(*body, false);
  co_return take_piece(*parser);
}

asio::awaitable<std::expected<std::string, BodyError>> read_body(Conn c, Parser* parser, BodyState* body,
                                                                 const Exchange* ex, std::size_t limit) {
  if (!body->pending) co_return std::move(parser->get().body());
  if (auto length = parser->content_length(); length && *length > limit) {
    // Refused unread: the client gets its answer without sending the rest.
    settle(*body, true);
    co_return std::unexpected(BodyError::too_large);
  }
  error_code ec;
  if (ex->expect_continue && !body->streaming) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(*c.socket, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      settle(*body, true);
      co_return std::unexpected(BodyError::closed);
    }
  }
  parser->body_limit(limit);
  parser->eager(true);
  // The body may pause, but not for longer than the limit between two reads.
  auto idle = c.limits->body_idle;
  c.deadline->arm(idle);
  ec = co_await parse_until(
      c, *parser, [parser] { return parser->is_done(); }, [&] { c.deadline->arm(idle); });
  c.deadline->disarm();
  if (ec) co_return fail_body(*body, read_error(ec));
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
// already at hand in one write, and the chunked terminator with the last one. With a
// declared `length`, exactly that many bytes go out: the body is over once they have, and a
// stream that ends before is a failure. False when the connection cannot go on (written
// short, or the stream failed).
asio::awaitable<bool> write_stream(tcp::socket& socket, std::string head, BodyStream& stream, bool chunked,
                                   std::optional<std::uint64_t> length = std::nullopt) {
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
  if (length == std::uint64_t{0}) {
    co_await asio::async_write(socket, asio::buffer(head), token);
    co_return !ec;
  }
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
      if (!piece) {
        ended = true;
        if (length && *length > 0) {
          io::report_error(fmt::format("http: response stream ended {} bytes short", *length));
          failed = true;
        }
      } else if (!piece->empty()) {
        if (length) {
          if (piece->size() >= *length) {
            piece->resize(static_cast<std::size_t>(*length));
            ended = true;
          }
          *length -= piece->size();
        }
        pieces.push_back(std::move(*piece));
      }
    } while (!ended && !failed && pieces.size() < kGatherPieces && stream.ready());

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

  if (res.length) {
    bhttp::response<bhttp::empty_body> out(static_cast<bhttp::status>(res.status), ex.version);
    copy_headers(out, res);
    out.content_length(*res.length);
    out.keep_alive(keep_alive);
    if (ex.head) {
      bhttp::response_serializer<bhttp::empty_body> sr(out);
      co_await bhttp::async_write_header(socket, sr, token);
      co_return !ec && keep_alive;
    }
    co_return co_await write_stream(socket, head_bytes(out), *res.stream, false, res.length) && keep_alive;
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
asio::awaitable<bool> respond(Conn c, Parser* parser, const Handler* handler, Request req, const Exchange* ex,
                              BodyState* body) {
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
  bool go_on = co_await write_response(*c.socket, res, *ex, keep_alive);
  if (go_on && body->pending) {
    // Nobody read the body: skip a small one, otherwise give the connection up.
    auto drained = co_await read_body(c, parser, body, ex, kDrainLimit);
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

struct Refusal {
  unsigned status;
  std::string text;
};

// What a strict HTTP/1.1 server refuses in a head the parser took, so that no proxy in
// front of it can read the same bytes as another request.
std::optional<Refusal> strict_refusal(const bhttp::request_header<>& head, bool folded) {
  if (folded) return Refusal{400, "Malformed HTTP request: folded header lines are not accepted"};
  if (head.count(bhttp::field::host) > 1)
    return Refusal{400, "Malformed HTTP request: more than one Host header"};
  auto te = head.equal_range(bhttp::field::transfer_encoding);
  if (te.first == te.second) return std::nullopt;
  std::vector<std::string_view> codings;
  for (auto it = te.first; it != te.second; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  auto chunked = std::count_if(codings.begin(), codings.end(), [](auto c) { return iequals(c, "chunked"); });
  if (codings.empty() || !iequals(codings.back(), "chunked") || chunked > 1)
    return Refusal{400, "Malformed HTTP request: Transfer-Encoding must end with chunked, once"};
  if (codings.size() > 1) return Refusal{501, "Unsupported transfer coding: only chunked is accepted"};
  return std::nullopt;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerLimits limits,
                              std::shared_ptr<void> slot) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer(kBufferCap);
  auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor, socket);
  DeadlineEnd end_deadline{deadline};
  Conn c{&socket, &buffer, deadline.get(), &limits};
  bool linger = false;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route sets its own once the request is matched
    // A new connection has the head time-out from its start; a kept one waits idle for
    // the next request, and its head then has the time-out from its first byte.
    bool started = first || buffer.size() > 0;
    deadline->arm(started ? limits.head_timeout : limits.keep_alive_idle);
    bool folded = false;
    ec = co_await parse_until(
        c, parser, [&parser] { return parser.is_header_done(); },
        [&] {
          if (!std::exchange(started, true)) deadline->arm(limits.head_timeout);
        },
        &folded);
    deadline->disarm();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(socket, 431, "Request header fields too large");
        linger = true;
      } else if (ec == asio::error::timed_out) {
        // An idle kept connection just closes; a head that stopped half-way is told why.
        if (buffer.size() > 0 || parser.got_some()) {
          co_await refuse(socket, 408, "Request timed out: the request head did not arrive in time");
          linger = true;
        }
      } else if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await refuse(socket, 400, "Malformed HTTP request");
        linger = true;
      }
      break;
    }
    const auto& head = parser.get();
    if (auto refusal = strict_refusal(head, folded)) {
      co_await refuse(socket, refusal->status, std::move(refusal->text));
      linger = true;
      break;
    }
    Exchange ex;
    ex.version = head.version();
    ex.keep_alive = head.keep_alive();
    ex.head = head.method() == bhttp::verb::head;
    ex.expect_continue = ex.version >= 11 && iequals(head[bhttp::field::expect], "100-continue");
    BodyState body;
    body.pending = !parser.is_done();

    Request req = to_request(head);
    req.read_body = [c, p = &parser, b = &body, e = &ex](std::size_t limit) {
      return read_body(c, p, b, e, limit);
    };
    req.read_piece = [c, p = &parser, b = &body, e = &ex](std::size_t limit) {
      return read_piece(c, p, b, e, limit);
    };
    auto outcome = co_await (respond(c, &parser, handler.get(), std::move(req), &ex, &body) ||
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

// Counts the connections being served; the accept loop waits while they are at the cap.
struct ConnectionCount {
  std::atomic<std::size_t> open{0};
  io::Notify freed;
};

bool temporary_accept_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<std::string> Listener::serve(Handler handler, ServerLimits limits, Placement place) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto count = std::make_shared<ConnectionCount>();
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    while (count->open.load() >= std::max<std::size_t>(limits.max_connections, 1))
      co_await count->freed.wait();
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
    // Released when the session's frame goes, however it ends.
    ++count->open;
    std::shared_ptr<void> slot(nullptr, [count](void*) {
      --count->open;
      count->freed.notify_one();
    });
    io::spawn(socket.get_executor(), session(std::move(socket), shared, limits, std::move(slot)),
              "http connection");
  }
}

namespace {

// The in-process front door shares the socket server's parser set-up and refusals.
void limit(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // each route sets its own once the request is matched
}

BodyError body_error(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return BodyError::too_large;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
    return BodyError::closed;
  return BodyError::malformed;
}

// The answer to a request head the parser refused; nothing when the client just left.
std::optional<Response> refusal(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return Response::text(431, "Request header fields too large");
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return Response::text(400, "Malformed HTTP request");
  return std::nullopt;
}

// Gives the parser what is left of `input` until it holds `done`, then the end of input.
template <class Done>
void feed(Parser& parser, const std::string& input, std::size_t& used, Done done, error_code& ec) {
  while (!ec && !done()) {
    if (used == input.size()) {
      if (!parser.got_some())
        ec = bhttp::error::end_of_stream;  // as a read of nothing says
      else
        parser.put_eof(ec);
      return;
    }
    std::size_t n = 0;
    try {
      n = parser.put(asio::buffer(input.data() + used, input.size() - used), ec);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;  // the parser throws for some input, as the socket path knows
      return;
    }
    used += n;
    if (ec != bhttp::error::need_more) continue;
    ec = {};
    if (n == 0) return parser.put_eof(ec);  // what is left can never complete it
  }
}

asio::awaitable<std::expected<std::string, BodyError>> read_rest(std::shared_ptr<const std::string> input,
                                                                 std::shared_ptr<Parser> parser,
                                                                 std::shared_ptr<std::size_t> used,
                                                                 std::size_t limit) {
  if (auto length = parser->content_length(); length && *length > limit)
    co_return std::unexpected(BodyError::too_large);
  parser->body_limit(limit);
  error_code ec;
  feed(
      *parser, *input, *used, [&] { return parser->is_done(); }, ec);
  if (ec) co_return std::unexpected(body_error(ec));
  co_return std::move(parser->get().body());
}

// The rest of the input as one piece, then the end.
asio::awaitable<std::expected<std::string, BodyError>> rest_as_piece(std::shared_ptr<const std::string> input,
                                                                     std::shared_ptr<Parser> parser,
                                                                     std::shared_ptr<std::size_t> used,
                                                                     std::shared_ptr<bool> given, std::size_t limit) {
  if (std::exchange(*given, true)) co_return std::string();
  co_return co_await read_rest(std::move(input), std::move(parser), std::move(used), limit);
}

}  // namespace

asio::awaitable<std::optional<Response>> answer_bytes(std::string bytes, const Handler& handler) {
  // The parser keeps views into what it is given: one buffer that outlives it.
  auto input = std::make_shared<const std::string>(std::move(bytes));
  auto parser = std::make_shared<Parser>();
  limit(*parser);
  auto used = std::make_shared<std::size_t>(0);
  error_code ec;
  feed(
      *parser, *input, *used, [&] { return parser->is_header_done(); }, ec);
  if (ec) co_return refusal(ec);
  if (auto strict = strict_refusal(parser->get(), has_obs_fold(std::string_view(*input).substr(0, *used))))
    co_return Response::text(strict->status, std::move(strict->text));

  Request req = to_request(parser->get());
  if (!parser->is_done()) {
    req.read_body = [input, parser, used](std::size_t limit) {
      return read_rest(input, parser, used, limit);
    };
    req.read_piece = [input, parser, used, given = std::make_shared<bool>(false)](std::size_t limit) {
      return rest_as_piece(input, parser, used, given, limit);
    };
  }
  co_return co_await handler(std::move(req));
}

}  // namespace http
