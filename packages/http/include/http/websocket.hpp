#pragma once
// Outgoing WebSocket over the client's TCP/TLS path (resolver and dial seams, SNI, host-name
// check, the system store plus the test CA). The upgrade carries only the standard headers.
//
// One read and one write may be in flight at once, and both must be started from the same
// strand (or single-threaded context) the connection was opened on. A ping is answered by
// the reader at once with a pong of the same payload (Beast always does so); the caller
// never sees it.
#include <http/client.hpp>
#include <http/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace http {

struct WsFrame {
  enum class Kind {
    text,    // a whole message, fragments joined
    binary,  // a whole binary message, for the caller to ignore
    close,   // the peer's close frame
    ended,   // the stream ended without a close frame
  };
  Kind kind = Kind::text;
  std::string data;
};

// The reader never takes a message larger than this; a larger one fails the read.
inline constexpr std::size_t ws_read_limit = 16 * 1024 * 1024;

class WebSocket {
 public:
  struct Impl;

  // Opens "ws://" or "wss://" `url` within `limit` (TCP, TLS and the upgrade). The failure
  // is a text for the user.
  static boost::asio::awaitable<Result<WebSocket>> connect(std::string url, std::chrono::milliseconds limit);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next frame; a failure is the transport's error text.
  boost::asio::awaitable<Result<WsFrame>> read();
  boost::asio::awaitable<Result<void>> write_text(std::string text);
  // Sends a close frame and waits for the peer's within `limit`, then drops the socket.
  boost::asio::awaitable<void> close(std::chrono::milliseconds limit);

  // A handle on the same connection, for a writer beside the reader.
  WebSocket share() const { return WebSocket(impl_); }

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
