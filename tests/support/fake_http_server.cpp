#include "fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- responses

FakeResponse FakeResponse::text(unsigned status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.chunks.push_back(std::move(body));
  // The body is a single chunk, so head_of's Content-Length is its size.
  return r.header("Content-Type", "text/plain");
}

FakeResponse FakeResponse::redirect(unsigned status, std::string location) {
  FakeResponse r;
  r.status = status;
  // No chunks: head_of writes Content-Length: 0.
  return r.header("Location", std::move(location));
}

// With chunked false, the pieces still go out one write each, but under a summed Content-Length
// instead of chunk framing.
FakeResponse FakeResponse::stream(std::vector<std::string> chunks, std::chrono::milliseconds chunk_delay,
                                  bool chunked) {
  FakeResponse r;
  r.chunks = std::move(chunks);
  r.chunk_delay = chunk_delay;
  r.chunked = chunked;
  return r;
}

FakeResponse FakeResponse::close_without_answer() {
  FakeResponse r;
  // The session returns before writing anything; its Closed guard then closes the socket.
  r.no_answer = true;
  return r;
}

FakeResponse FakeResponse::never_answer() {
  FakeResponse r;
  // The session sends nothing and only reads until the client hangs up.
  r.hang = true;
  return r;
}

FakeResponse FakeResponse::bytes(const FakeRequest& request, std::string content) {
  FakeResponse r;
  r.header("Accept-Ranges", "bytes");
  auto range = request.headers.get("Range");
  std::size_t size = content.size();
  if (range && range->starts_with("bytes=") && range->find(',') == std::string_view::npos) {
    auto spec = range->substr(6);
    auto dash = spec.find('-');
    // With an empty body, last is 0 and first is never below size, so every well-formed range ends
    // in 416.
    std::size_t first = 0, last = size ? size - 1 : 0;
    bool ok = dash != std::string_view::npos;
    try {
      if (ok && dash == 0) {  // the last n bytes
        std::size_t n = std::stoull(std::string(spec.substr(1)));
        // A suffix longer than the body starts at 0. "-0" starts at size and so gets 416.
        first = n >= size ? 0 : size - n;
      } else if (ok) {
        first = std::stoull(std::string(spec.substr(0, dash)));
        if (dash + 1 < spec.size())
          last = std::min(last, std::size_t(std::stoull(std::string(spec.substr(dash + 1)))));
      }
    } catch (...) {
      // std::stoull throws on text that is not a number; the whole body is then sent.
      ok = false;
    }
    if (ok && (first >= size || first > last)) {
      r.status = 416;
      return r.header("Content-Range", "bytes */" + std::to_string(size));
    }
    if (ok) {
      r.status = 206;
      r.chunks.push_back(content.substr(first, last - first + 1));
      return r.header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                           std::to_string(size));
    }
  }
  r.chunks.push_back(std::move(content));
  return r;
}

FakeResponse& FakeResponse::header(std::string name, std::string value) {
  // Appends without replacing, so a repeated name is sent twice; returning *this lets builders
  // chain.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- server

struct FakeHttpServer::Impl {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::optional<ssl::context> tls;
  std::vector<std::thread> threads;
  mutable std::mutex mu;
  // Method, path and handler. An empty method matches any method, and the path is compared without
  // the query.
  std::vector<std::tuple<std::string, std::string, FakeRoute>> routes;
  FakeRoute fallback;
  // Every request whose head or body was read, in arrival order, across all connections.
  std::vector<FakeRequest> requests;
  std::vector<std::string> stalled_paths;
  // Connections currently open, decremented only after the socket is closed.
  std::atomic<std::size_t> open{0};
  // Counts every connection ever accepted. Its value at accept time becomes the 1-based number in
  // FakeRequest::connection.
  std::atomic<std::size_t> accepted{0};

  // Stalled requests are logged here, with headers but no body, because find is never reached for
  // them.
  bool stalls(const FakeRequest& r) {
    std::lock_guard g(mu);
    if (std::find(stalled_paths.begin(), stalled_paths.end(), r.path) == stalled_paths.end()) return false;
    requests.push_back(r);
    return true;
  }

  // Searching from the back lets a later route for the same method and path replace an earlier
  // one. The fallback may be empty, which the session turns into a 404.
  FakeRoute find(const FakeRequest& r) {
    std::lock_guard g(mu);
    requests.push_back(r);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      const auto& [method, path, handler] = *it;
      if ((method.empty() || method == r.method) && path == r.path) return handler;
    }
    return fallback;
  }
};

// Wakers are swapped out under the lock and run after it, so posting cancels never happens while
// mu_ is held.
void FakeGate::open() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard g(mu_);
    open_ = true;
    wake.swap(wakers_);
  }
  for (auto& w : wake) w();
}

void FakeGate::close() {
  // Waiters already woken stay woken; only later waits block again.
  std::lock_guard g(mu_);
  open_ = false;
}

bool FakeGate::is_open() const {
  std::lock_guard g(mu_);
  return open_;
}

struct FakeGateWaiter {
  // Waits until the gate is open; a timer that never expires is cancelled by the opening.
  static asio::awaitable<void> wait(FakeGate& gate) {
    auto ex = co_await asio::this_coro::executor;
    // The timer is shared so the waker still holds it if this frame is gone. Checking open_ and
    // registering the waker under the same lock means an open in between cannot be missed.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard g(gate.mu_);
      if (gate.open_) co_return;
      gate.wakers_.push_back([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    }
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  // Errors, such as cancellation when the context stops, are ignored.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string head_of(const FakeResponse& res) {
  // Example: chunks "ab" and "cde" with repeat 2 give Content-Length 10, unless content_length
  // states another value.
  std::string reason(bhttp::obsolete_reason(bhttp::int_to_status(res.status)));
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
  for (const auto& [n, v] : res.headers) head += n + ": " + v + "\r\n";
  if (res.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    std::size_t total = 0;
    for (const auto& c : res.chunks) total += c.size();
    total *= res.repeat;
    head += "Content-Length: " + std::to_string(res.content_length.value_or(total)) + "\r\n";
  }
  return head + "\r\n";
}

// Holds the connection open without answering until the client closes it.
template <class Stream>
asio::awaitable<void> wait_for_close(Stream& stream) {
  char sink[1024];
  error_code ec;
  // Bytes are read and discarded until EOF, a reset or cancellation.
  while (!ec)
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<void> session(Stream stream, FakeHttpServer::Impl* impl) {
  ++impl->open;
  std::size_t number = ++impl->accepted;
  // Counted as closed once the socket is: a client that sees the count drop sees the close.
  struct Closed {
    FakeHttpServer::Impl* impl;
    Stream* stream;
    ~Closed() {
      error_code ignored;
      stream->lowest_layer().close(ignored);
      --impl->open;
    }
  } closed{impl, &stream};
  beast::flat_buffer buffer;
  error_code ec;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A failed TLS handshake ends the session without logging any request.
    if (ec) co_return;
  }
  for (;;) {
    // A fresh parser for each request on a kept-alive connection, while buffer carries bytes
    // already read of the next request. The 4 GiB limit keeps Beast's smaller default from
    // rejecting large uploads.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    // Only the head is read first, so a stalled path is caught before its body is read.
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      FakeRequest head;
      head.method = std::string(parser.get().method_string());
      head.target = std::string(parser.get().target());
      head.path = head.target.substr(0, head.target.find('?'));
      for (const auto& f : parser.get()) head.headers.add(std::string(f.name_string()), std::string(f.value()));
      head.connection = number;
      if (impl->stalls(head)) {
        // Waits on a timer that never expires, so the session ends only when the context stops.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
    }
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& m = parser.get();
    FakeRequest req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : m) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = m.body();
    req.connection = number;
    auto handler = impl->find(req);
    // The handler runs on an io_context thread without mu_ held.
    FakeResponse res = handler ? handler(req) : FakeResponse::text(404, "no route");

    // The delay comes before every outcome, including no_answer and hang.
    if (res.delay.count() > 0) co_await sleep_for(res.delay);
    if (res.no_answer) co_return;  // the stream closes as it goes
    if (res.hang) {
      co_await wait_for_close(stream);
      co_return;
    }
    // hold_head stops before any byte is sent, so the client sees no status line until the gate
    // opens.
    if (res.release && res.hold_head) co_await FakeGateWaiter::wait(*res.release);
    std::string head = head_of(res);
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // cut_after wins when both are set; either counts body bytes only. With a limit of 5 and
    // chunks "abc","def": 3 bytes go out, then 3+3 >= 5 trims the next piece to "de" and stops.
    std::optional<std::size_t> limit = res.cut_after ? res.cut_after : res.hang_after;
    std::size_t sent = 0;
    // A limit of 0 sends the head only.
    bool stop = limit && *limit == 0;
    for (std::size_t i = 0; i < res.chunks.size() * res.repeat && !stop; ++i) {
      if (res.chunk_delay.count() > 0) co_await sleep_for(res.chunk_delay);
      // Without hold_at, the wait comes before the last piece: index 2 for three chunks with
      // repeat 1.
      if (res.release && i == res.hold_at.value_or(res.chunks.size() * res.repeat - 1)) {
        co_await FakeGateWaiter::wait(*res.release);
      }
      // The index wraps, so repeat replays the chunk list in order.
      std::string_view data = res.chunks[i % res.chunks.size()];
      if (limit && sent + data.size() >= *limit) {
        data = data.substr(0, *limit - sent);
        stop = true;
      }
      // Skipped because, in chunked encoding, a zero-size chunk would end the body early.
      if (data.empty()) continue;
      std::array<asio::const_buffer, 3> out;
      char size[32];
      if (res.chunked) {
        // The chunk size is in hex: a 26-byte piece is framed as "1a\r\n".
        int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        out = {asio::buffer(size, std::size_t(n)), asio::buffer(data), asio::buffer("\r\n", 2)};
      } else {
        // Default buffers are empty, so only the data is written.
        out = {asio::const_buffer(), asio::buffer(data), asio::const_buffer()};
      }
      co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sent += data.size();
    }
    // A stopped body gets no chunked terminator. The session then returns (closing the socket) or,
    // for hang_after, first waits for the client to close.
    if (stop) {
      if (res.hang_after) co_await wait_for_close(stream);
      co_return;  // closing here cuts the body
    }
    if (res.chunked) {
      // The last-chunk marker that ends a chunked body.
      co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // A claimed length the body does not match leaves the connection unusable.
    if (!m.keep_alive() || res.content_length) co_return;
  }
}

asio::awaitable<void> accept_loop(FakeHttpServer::Impl* impl) {
  for (;;) {
    error_code ec;
    // Fails once the acceptor is closed or the context stops, which ends the loop.
    auto socket = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // As real servers do: small pieces of a streamed answer go out at once, not after an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    // TLS connections are wrapped here; the handshake happens inside session.
    if (impl->tls)
      asio::co_spawn(impl->ctx, session(ssl::stream<tcp::socket>(std::move(socket), *impl->tls), impl),
                     asio::detached);
    else
      asio::co_spawn(impl->ctx, session(std::move(socket), impl), asio::detached);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer() { start(nullptr); }
FakeHttpServer::FakeHttpServer(const IssuedCert& tls) { start(&tls); }
FakeHttpServer::FakeHttpServer(std::uint16_t port, unsigned threads) { start(nullptr, port, threads); }

// Stalls every later request whose path, without the query, equals this one.
void FakeHttpServer::stall_body(std::string path) {
  std::lock_guard g(impl_->mu);
  impl_->stalled_paths.push_back(std::move(path));
}

void FakeHttpServer::fallback(FakeRoute handler) {
  std::lock_guard g(impl_->mu);
  impl_->fallback = std::move(handler);
}

void FakeHttpServer::start(const IssuedCert* tls, std::uint16_t port, unsigned threads) {
  impl_ = std::make_unique<Impl>();
  if (tls) {
    tls_ = true;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // The same steps serve the first bind, each retry and the rebind away from 48500.
  auto listen = [&ep](tcp::acceptor& acceptor) {
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  };
  if (port == 0) {
    listen(impl_->acceptor);
  } else {
    // A fixed port (the runtime's) may still be held by a connection that used it as its own
    // port, for up to a minute after it closed: wait for the kernel to let it go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      try {
        listen(impl_->acceptor);
        break;
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::address_in_use || std::chrono::steady_clock::now() >= until) throw;
        impl_->acceptor.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  // While held stays bound to 48500, listen cannot be given it again; held closes at the end of
  // the block.
  if (port == 0 && impl_->acceptor.local_endpoint().port() == 48500) {
    // The runtime's fixed port lies in the range port 0 picks from: hold it while taking another.
    tcp::acceptor held(std::move(impl_->acceptor));
    impl_->acceptor = tcp::acceptor(impl_->ctx);
    listen(impl_->acceptor);
  }
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ctx, accept_loop(impl_.get()), asio::detached);
  // At least one thread runs the context. With more, sessions run side by side, which is why
  // Impl's shared state is locked.
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    impl_->threads.emplace_back([this] { impl_->ctx.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Stopping abandons pending sessions; joining before impl_ is destroyed keeps threads off freed
  // state.
  impl_->ctx.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string FakeHttpServer::url(std::string_view path, std::string_view host) const {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(tls_ ? "https" : "http") + "://" + h + ":" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::route(std::string method, std::string path, FakeRoute handler) {
  std::lock_guard g(impl_->mu);
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard g(impl_->mu);
  // Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
  return impl_->requests;
}

// Atomic, so no lock is taken.
std::size_t FakeHttpServer::open_connections() const { return impl_->open.load(); }

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests.size();
}

// ---- a listener that completes no connection

StalledListener::StalledListener() {
  // Port 0 in addr lets bind choose the port, which getsockname reads back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("stalled listener: cannot listen");
  port_ = ntohs(addr.sin_port);
  // With a backlog of 0 the queue holds one connection; this one fills it for good.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("stalled listener: cannot fill the queue");
  // The filler stays connected until the destructor, keeping the queue full for the listener's
  // lifetime.
  fillers_.push_back(filler);
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace test_support
