#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS, on a thread of its own.
// Routes are lambdas; every request is recorded; answers can be streamed piece by piece
// with delays, hang, be cut off mid-body, or never come.
//
//   test_support::FakeHttpServer server;
//   server.route("GET", "/file", [](const FakeRequest& r) { return FakeResponse::text(200, "hi"); });
//   auto url = server.url("/file");  // http://127.0.0.1:<port>/file
#include "test_ca.hpp"

#include <http/message.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  http::Headers headers;
  std::string body;
  std::size_t connection = 0;  // which of the server's connections carried it: 1 for the first accepted
};

// A gate answers wait for: opened and closed by a test (or a fake's control route), waking
// every held answer when it opens.
class FakeGate {
 public:
  void open();
  void close();
  bool is_open() const;

 private:
  friend struct FakeGateWaiter;
  mutable std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> wakers_;
};

struct FakeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;            // the body, written one piece at a time
  std::size_t repeat = 1;                     // the pieces are sent this many times over (large bodies)
  bool chunked = false;                       // Transfer-Encoding: chunked instead of Content-Length
  std::optional<std::size_t> content_length;  // claimed length (then the connection closes after the body)
  std::chrono::milliseconds delay{0};         // before the head
  std::chrono::milliseconds chunk_delay{0};   // before each piece
  bool no_answer = false;                     // close without answering
  bool hang = false;                          // never answer (until the client closes)
  std::optional<std::size_t> cut_after;       // close after this many body bytes
  std::optional<std::size_t> hang_after;      // stop sending after this many body bytes
  std::shared_ptr<class FakeGate> release;    // when set, piece `hold_at` waits until it is open
  std::optional<std::size_t> hold_at;         // the piece that waits (the last when unset)
  bool hold_head = false;                     // with `release`: the head waits for it too

  static FakeResponse text(unsigned status, std::string body);
  static FakeResponse redirect(unsigned status, std::string location);
  static FakeResponse stream(std::vector<std::string> chunks, std::chrono::milliseconds chunk_delay = {},
                             bool chunked = true);
  static FakeResponse close_without_answer();
  static FakeResponse never_answer();
  // `content` whole, or the part a single "Range: bytes=a-b" asks for (206 with Content-Range).
  static FakeResponse bytes(const FakeRequest& request, std::string content);

  FakeResponse& header(std::string name, std::string value);
};

using FakeRoute = std::function<FakeResponse(const FakeRequest&)>;

class FakeHttpServer {
 public:
  FakeHttpServer();  // plain HTTP
  // Plain HTTP on a fixed port; waits while the kernel still holds it for a closed connection,
  // throws when it stays taken. More than one thread serves
  // connections side by side (routes must then bear concurrent calls).
  explicit FakeHttpServer(std::uint16_t port, unsigned threads = 1);
  explicit FakeHttpServer(const IssuedCert& tls);  // HTTPS with this certificate
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "<scheme>://<host>:<port><path>"; `host` is what the client asks for (resolve it to loopback).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // `method` empty: any method. The path is matched exactly, without the query.
  void route(std::string method, std::string path, FakeRoute handler);
  void route(std::string path, FakeRoute handler) { route("", std::move(path), std::move(handler)); }
  // Requests to `path` are recorded once their head arrived (body empty) and then neither
  // read further nor answered: a server that stops taking an upload.
  void stall_body(std::string path);
  // Answers requests no route matches (404 "no route" unless set).
  void fallback(FakeRoute handler);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  std::size_t open_connections() const;  // connections the server has not seen closed

  struct Impl;

 private:
  void start(const IssuedCert* tls, std::uint16_t port = 0, unsigned threads = 1);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A loopback port whose listener accepts nothing: its queue is kept full, so a connection
// attempt is never completed (the SYN goes unanswered).
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
