/*
 * Runs a local WebSocket relay for tests on its own io_context thread, optionally over TLS. Each
 * accepted connection runs as a detached coroutine. A plain HTTP request is answered by the test's
 * HTTP hook, and an upgrade becomes a WebSocket whose open and text hooks return actions to send.
 * Test-thread calls change hooks and flags under mu, or post actions to the newest connection.
 * Every recorded event calls changed, which wakes wait so a test can block until a condition
 * holds.
 */
#include "fake_relay.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What the test's actions reach: the newest connection, whatever its stream.
struct AnyConn {
  virtual ~AnyConn() = default;
  // Only called on the server thread, from session or from a handler posted by act.
  virtual void enqueue(std::vector<RelayAction> actions) = 0;
};

}  // namespace

// The hooks and flags are copied under mu before each use, so a hook always runs with mu released
// and may call back into the relay.
struct FakeRelay::Impl {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  mutable std::mutex mu;
  OnOpen on_open;
  OnText on_text;
  HttpAnswer http_answer;
  // When set, WebSocket upgrades get a 404 instead, while plain HTTP requests are still served.
  bool refuse = false;
  // When set, new connections are read and discarded without any TLS handshake or answer.
  bool silent = false;
  std::optional<ssl::context> tls;
  std::shared_ptr<AnyConn> newest;  // touched on the server thread only
  // Counts successful WebSocket accepts only, not plain HTTP connections.
  std::size_t connections = 0;
  // received holds every message read from any connection, in order; pongs holds every pong
  // payload.
  std::vector<std::string> received, pongs;
  // True once the newest connection ended with the client's close frame; cleared by each new
  // connection.
  bool client_closed = false;
  // A separate mutex, so a wait predicate may call the accessors that lock mu while cv_mu is held.
  mutable std::mutex cv_mu;
  mutable std::condition_variable cv;

  // Briefly taking cv_mu ensures that a waiter which has just checked its predicate is asleep
  // before the notify, so the wake-up is not lost.
  void changed() {
    { std::lock_guard g(cv_mu); }
    cv.notify_all();
  }

  // One WebSocket with a queue of pending actions; the writing flag keeps a single drain running,
  // so writes never overlap.
  template <class Stream>
  struct Conn final : AnyConn, std::enable_shared_from_this<Conn<Stream>> {
    Conn(Impl& impl, Stream s) : impl(impl), stream(std::move(s)) {}
    Impl& impl;
    ws::stream<Stream> stream;
    std::deque<RelayAction> queue;
    bool writing = false;

    void enqueue(std::vector<RelayAction> actions) override {
      for (auto& a : actions) queue.push_back(std::move(a));
      // shared_from_this keeps the connection alive for as long as drain runs.
      if (!writing && !queue.empty()) asio::co_spawn(impl.ctx, drain(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<Conn> c) {
      c->writing = true;
      while (!c->queue.empty()) {
        auto a = std::move(c->queue.front());
        c->queue.pop_front();
        error_code ec;
        // Errors land in ec and do not stop the loop; the remaining queued actions are still
        // attempted.
        switch (a.kind) {
          case RelayAction::Kind::text:
          case RelayAction::Kind::binary:
            // Sets whether the next message is sent as text or binary.
            c->stream.text(a.kind == RelayAction::Kind::text);
            co_await c->stream.async_write(asio::buffer(a.data), asio::redirect_error(asio::use_awaitable, ec));
            break;
          case RelayAction::Kind::ping:
            co_await c->stream.async_ping(ws::ping_data(a.data), asio::redirect_error(asio::use_awaitable, ec));
            break;
          case RelayAction::Kind::close:
            co_await c->stream.async_close(ws::close_code::normal,
                                           asio::redirect_error(asio::use_awaitable, ec));
            break;
          case RelayAction::Kind::drop:
            // Closes the TCP socket with no close frame.
            beast::get_lowest_layer(c->stream).close(ec);
            break;
          case RelayAction::Kind::close_reset: {
            // An unmasked close frame with code 1000, written under the WebSocket layer.
            static const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};
            co_await asio::async_write(c->stream.next_layer(), asio::buffer(frame, sizeof frame),
                                       asio::redirect_error(asio::use_awaitable, ec));
            // The client's close frame in reply: the handshake is done, then the reset.
            char reply[64];
            (void)co_await c->stream.next_layer().async_read_some(asio::buffer(reply),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
            auto& socket = beast::get_lowest_layer(c->stream);
            // Zero linger makes close reset the connection instead of ending it gracefully.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            break;
          }
        }
      }
      c->writing = false;
    }
  };

  // Takes the TLS handshake when the relay speaks TLS; false when it failed.
  static asio::awaitable<bool> secure(tcp::socket&) { co_return true; }
  // The plain-socket overload succeeds at once; this one fails the session when the handshake
  // errors.
  static asio::awaitable<bool> secure(ssl::stream<tcp::socket>& s) {
    error_code ec;
    co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Plain requests on one kept-alive connection, each answered by the test's hook.
  template <class Stream>
  asio::awaitable<void> serve_http(Stream& socket, beast::flat_buffer& buffer,
                                   bhttp::request<bhttp::string_body> req) {
    // The hook is copied again for each request, so answer_http takes effect mid-connection;
    // without a hook the connection ends unanswered.
    for (;;) {
      HttpAnswer answer;
      {
        std::lock_guard g(mu);
        answer = http_answer;
      }
      if (!answer) co_return;
      // The hook gets the method and target and returns the status and body.
      auto [status, body] = answer(std::string(req.method_string()), std::string(req.target()));
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), req.version());
      res.set(bhttp::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(body);
      res.prepare_payload();
      error_code ec;
      co_await bhttp::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
      // Clears the previous request so the next read fills an empty message, while buffer keeps
      // any bytes already read ahead.
      req = {};
      co_await bhttp::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> session(Stream socket) {
    // silent is read once, when the connection arrives, so toggling it affects only later
    // connections.
    bool quiet;
    {
      std::lock_guard g(mu);
      quiet = silent;
    }
    auto& raw = beast::get_lowest_layer(socket);
    if (quiet) {
      char sink[512];
      error_code ignored;
      // Reads until the client closes or the context stops.
      while (!ignored)
        co_await raw.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    // Runs before the first request is read, so under TLS even plain HTTP requests are encrypted.
    bool secured = co_await secure(socket);
    if (!secured) co_return;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!ws::is_upgrade(req)) {
      co_await serve_http(socket, buffer, std::move(req));
      co_return;
    }
    OnOpen open;
    {
      std::lock_guard g(mu);
      // Answers with 404 and "no relay" over HTTP/1.1, then ends without an upgrade.
      if (refuse) {
        bhttp::response<bhttp::string_body> res(bhttp::status::not_found, 11);
        res.body() = "no relay";
        res.prepare_payload();
        co_await bhttp::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      open = on_open;
    }
    auto c = std::make_shared<Conn<Stream>>(*this, std::move(socket));
    // Every pong payload is recorded; other control frames are ignored here.
    c->stream.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind != ws::frame_type::pong) return;
      {
        std::lock_guard g(mu);
        pongs.emplace_back(payload);
      }
      changed();
    });
    co_await c->stream.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Set only after a successful accept; older connections keep running, but act no longer
    // reaches them.
    newest = c;
    {
      std::lock_guard g(mu);
      ++connections;
      client_closed = false;
    }
    changed();
    // Open actions are queued before the first read.
    if (open) c->enqueue(open());
    for (;;) {
      beast::flat_buffer in;
      co_await c->stream.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto text = beast::buffers_to_string(in.data());
      OnText reply;
      {
        std::lock_guard g(mu);
        received.push_back(text);
        reply = on_text;
      }
      changed();
      // The reply hook runs outside mu, and its actions join any still queued.
      if (reply) c->enqueue(reply(text));
    }
    {
      std::lock_guard g(mu);
      // Only a clean close by the client on the newest connection counts; drops, read errors or an
      // older connection's close leave the flag as it is.
      if (ec == ws::error::closed && newest == c) client_closed = true;
    }
    changed();
  }

  // Ends on the first accept error; sessions run on the same thread, one coroutine each.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls)
        asio::co_spawn(ctx, session(ssl::stream<tcp::socket>(std::move(socket), *tls)), asio::detached);
      else
        asio::co_spawn(ctx, session(std::move(socket)), asio::detached);
    }
  }
};

FakeRelay::FakeRelay() : FakeRelay(nullptr) {}

FakeRelay::FakeRelay(const IssuedCert& tls) : FakeRelay(&tls) {}

FakeRelay::FakeRelay(const IssuedCert* tls) : impl_(std::make_unique<Impl>()) {
  // Loads the certificate chain and the PEM private key from the issued certificate.
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the OS pick a free port, which base reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before run starts, so run has work and does not return at once.
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

// stop makes run return and join waits for it, so Impl is destroyed only after the server thread
// has finished.
FakeRelay::~FakeRelay() {
  impl_->ctx.stop();
  impl_->thread.join();
}

std::string FakeRelay::base() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeRelay::script(OnOpen on_open, OnText on_text) {
  std::lock_guard g(impl_->mu);
  impl_->on_open = std::move(on_open);
  impl_->on_text = std::move(on_text);
}

// Sends auth:required on open, answers auth with auth:ok and link:hello with link:ok, and ignores
// any other or non-JSON message.
void FakeRelay::script_link_ok() {
  script([] { return std::vector{RelayAction::text(R"({"type":"auth:required"})")}; },
         [](const std::string& text) {
           auto message = nlohmann::json::parse(text, nullptr, false);
           auto type = message.is_object() ? message.value("type", "") : "";
           if (type == "auth") return std::vector{RelayAction::text(R"({"type":"auth:ok"})")};
           if (type == "link:hello") return std::vector{RelayAction::text(R"({"type":"link:ok"})")};
           return std::vector<RelayAction>{};
         });
}

void FakeRelay::answer_http(HttpAnswer answer) {
  std::lock_guard g(impl_->mu);
  impl_->http_answer = std::move(answer);
}

void FakeRelay::refuse(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->refuse = on;
}

void FakeRelay::silent(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->silent = on;
}

// Posted to the server thread, because newest is only touched there; with no connection yet the
// action is dropped.
void FakeRelay::act(RelayAction action) {
  asio::post(impl_->ctx, [impl = impl_.get(), a = std::move(action)]() mutable {
    if (impl->newest) impl->newest->enqueue({std::move(a)});
  });
}

std::size_t FakeRelay::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->connections;
}

std::vector<std::string> FakeRelay::received() const {
  std::lock_guard g(impl_->mu);
  return impl_->received;
}

std::vector<std::string> FakeRelay::pongs() const {
  std::lock_guard g(impl_->mu);
  return impl_->pongs;
}

bool FakeRelay::client_closed() const {
  std::lock_guard g(impl_->mu);
  return impl_->client_closed;
}

// Rechecks ready on every changed and returns false if it still fails after 30 seconds.
bool FakeRelay::wait(const std::function<bool()>& ready) const {
  std::unique_lock g(impl_->cv_mu);
  return impl_->cv.wait_for(g, std::chrono::seconds(30), ready);
}

}  // namespace test_support
