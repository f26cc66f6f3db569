#pragma once
// HTTP/1.1 server over a listener bound before anything else is built.
#include <http/message.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class Listener {
 public:
  // Binds and listens; failure: the system's description of why.
  static std::expected<Listener, std::string> bind(const boost::asio::any_io_executor& ex,
                                                   const std::string& address, std::uint16_t port);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  // Accepts until the listener fails or the wait is cancelled, serving each
  // connection in a task of its own. Returns how the loop ended.
  boost::asio::awaitable<std::string> serve(Handler handler);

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
