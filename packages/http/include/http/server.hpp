#pragma once
// HTTP/1.1 server over a listener bound before anything else is built.
#include <http/message.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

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

  // Picks the executor each accepted connection runs on; everything the connection starts
  // stays there.
  using Placement = std::function<boost::asio::any_io_executor()>;

  // Accepts until the listener fails or the wait is cancelled, serving each connection in
  // a task of its own, placed by `place` (unset: on the listener's own context). Returns
  // how the loop ended.
  boost::asio::awaitable<std::string> serve(Handler handler, Placement place = {});

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
