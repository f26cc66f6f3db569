#pragma once
// HTTP/1.1 server over a listener bound before anything else is built.
#include <http/message.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// What one client may hold of the server. Event streams and streamed answers are never
// timed out while the server is the one writing.
struct ServerLimits {
  // A request head must arrive whole within this, counted from the connection's start or,
  // on a kept connection, from the head's first byte.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // A request body that brings no new bytes for this long is given up.
  std::chrono::milliseconds body_idle{std::chrono::seconds(30)};
  // A kept connection with no request for this long is closed.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(60)};
  // Connections served at once; more wait in the listen queue until one closes.
  std::size_t max_connections = 4096;
};

class Listener {
 public:
  // Binds and listens; failure: the system's description of why.
  static std::expected<Listener, std::string> bind(const boost::asio::any_io_executor& ex,
                                                   const std::string& address, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  // Picks the executor each accepted connection runs on; everything the connection starts
  // stays there.
  using Placement = std::function<boost::asio::any_io_executor()>;

  // Accepts until the listener fails or the wait is cancelled, serving each connection in
  // a task of its own, placed by `place` (unset: on the listener's own context). Returns
  // how the loop ended.
  boost::asio::awaitable<std::string> serve(Handler handler, ServerLimits limits = {}, Placement place = {});

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request given as raw bytes, answered without a socket: the connection's parser and
// limits, then the handler. Nothing when a connection would close without an answer.
// A streamed answer's body is left to the caller.
boost::asio::awaitable<std::optional<Response>> answer_bytes(std::string bytes, const Handler& handler);

}  // namespace http
