#pragma once
// One connection of the HTTP client: connect (TCP or TLS), send one request, read the
// head, then the body piece by piece. Private to the client.
#include <http/client.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace http {

struct Client::Config {
  Timeouts timeouts;
  RedirectPolicy redirect;
  Resolver resolver;
  std::optional<PinnedHost> pin;
  std::uint64_t id = 0;  // tells apart the idle connections of different clients
};

namespace detail {

// The TLS context every client shares: the system store and the extra CA file, loaded at
// the first TLS connection and again when the extra CA file changes.
Result<std::shared_ptr<boost::asio::ssl::context>> trust();

using Clock = std::chrono::steady_clock;

struct Limits {
  std::optional<Clock::time_point> deadline;  // from the overall time-out
  std::optional<std::chrono::milliseconds> connect, read_stall, write_stall;
};

struct Head {
  unsigned status = 0;
  Headers headers;
};

// How far a failed exchange got, for the one retry a reused connection may make.
enum class Reached {
  nothing_sent,      // the peer had closed: not a byte of the request went out
  nothing_answered,  // the request went out, the peer closed without a byte of answer
  further,
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // Sends the request (its body from `source` when there is one) and reads the response head.
  virtual boost::asio::awaitable<Result<Head>> exchange(const std::string& method, const Url& url,
                                                        const Headers& headers, const std::string& body,
                                                        BodySource* source) = 0;
  // The next piece of the body, or nothing at its end.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // next() would answer without waiting: a piece is here, or the body is over.
  virtual bool ready() const = 0;
  // After a failed exchange.
  virtual Reached reached() const = 0;
  // The last body was read whole, keep-alive was agreed and nothing else came: another
  // request may follow.
  virtual bool reusable() const = 0;
  // For an idle connection: the peer has neither closed it nor sent anything unasked.
  virtual bool idle_and_open() = 0;
  // False when its last answer had no body by rule (after HEAD, a 1xx, 204 or 304), where a
  // server may wrongly send one all the same: such a connection always gets the look above
  // before it is reused, however soon.
  virtual bool framed_to_its_end() const = 0;
  // Takes the next request's address and limits.
  virtual void reuse(const Url& url, Limits limits) = 0;
};

// Whether a connected socket's two ends are the same address and port (a TCP
// simultaneous open with itself); such a connection counts as refused.
bool connected_to_itself(int fd);

boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Url& url, const Client::Config& config,
                                                                 Limits limits);

}  // namespace detail
}  // namespace http
