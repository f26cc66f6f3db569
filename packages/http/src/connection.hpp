#pragma once
// One connection of the HTTP client: connect (TCP or TLS), send one request, read the
// head, then the body piece by piece. Private to the client.
#include <http/client.hpp>

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

namespace http {

struct Client::Config {
  Timeouts timeouts;
  RedirectPolicy redirect;
  Resolver resolver;
  std::optional<PinnedHost> pin;
};

namespace detail {

// The TLS context every client shares: the system store and the extra CA file, loaded at
// the first TLS connection and again when the extra CA file changes.
Result<std::shared_ptr<boost::asio::ssl::context>> trust();

using Clock = std::chrono::steady_clock;

struct Limits {
  std::optional<Clock::time_point> deadline;  // from the overall time-out
  std::optional<std::chrono::milliseconds> connect, read_stall;
};

struct Head {
  unsigned status = 0;
  Headers headers;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the request and reads the response head.
  virtual boost::asio::awaitable<Result<Head>> exchange(const std::string& method, const Url& url,
                                                        const Headers& headers, const std::string& body) = 0;
  // The next piece of the body, or nothing at its end.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Url& url, const Client::Config& config,
                                                                 Limits limits);

}  // namespace detail
}  // namespace http
