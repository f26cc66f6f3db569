#pragma once
// Outgoing HTTP/1.1 over TCP or TLS. Bodies arrive piece by piece; nothing is held whole
// unless the caller reads it whole under a size cap. Beast and Asio types stay in src/.
//
// A plain-HTTP connection whose answer was read to its end, with keep-alive, serves the next
// request of the same client (or a copy) to the same host and port on the same I/O context;
// any other ending closes it.
//
// TLS trusts the system's certificate store, loaded once, at the first TLS connection. Tests
// may add one CA file through http::set_extra_ca_file; the engine users run never sets it.
#include <http/message.hpp>
#include <http/result.hpp>
#include <http/url.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Each limit is optional; none is set by default.
struct Timeouts {
  std::optional<std::chrono::milliseconds> connect;     // per connection: resolve, TCP and TLS handshake
  std::optional<std::chrono::milliseconds> overall;     // the whole request: redirects and body included
  std::optional<std::chrono::milliseconds> read_stall;  // longest wait for the next bytes of the answer
  std::optional<std::chrono::milliseconds> write_stall;  // longest wait for the peer to take a streamed piece
};

// A redirect chain holds the original address and every target followed; at this many
// addresses the next redirect is refused.
inline constexpr std::size_t max_redirect_chain = 10;
inline constexpr std::string_view too_many_redirects = "Too many redirects.";

// A response header section larger than this fails the request.
inline constexpr std::size_t max_header_bytes = 64 * 1024;

class RedirectPolicy {
 public:
  // Decides on one redirect: `target` the next address, `chain` the addresses requested so
  // far (the original first). A failure stops the request with its message.
  using Check = std::function<Result<void>(const Url& target, const std::vector<Url>& chain)>;

  // Whatever the policy, a request carrying Authorization, Cookie or Proxy-Authorization
  // never follows, and a body is never sent on to another origin: the 3xx is then the
  // answer. Requests that carry a credential elsewhere (in the body, another header) use
  // none(), the default; only plain downloads follow.
  static RedirectPolicy none();                // a 3xx is returned as it is
  static RedirectPolicy unchecked();           // follows any target, up to the chain cap
  static RedirectPolicy checked(Check check);  // the check decides every hop, cap included

  bool follows() const { return follows_; }
  Result<void> decide(const Url& target, const std::vector<Url>& chain) const;

 private:
  bool follows_ = true;
  Check check_;
};

// Maps a host name to the IP addresses to try, in order. Not asked for IP literals.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct PinnedHost {
  std::string host;
  std::vector<std::string> addresses;
};

// A request body read piece by piece while it is sent, in place of `ClientRequest::body`:
// exactly `length` bytes, the Content-Length. `next` gives the next piece; an empty piece
// before `length` bytes went out, or a failure, fails the request, and bytes past `length`
// are never sent. Read once only: a streamed request is never repeated on a fresh
// connection and never follows a redirect.
struct BodySource {
  std::uint64_t length = 0;
  std::function<Result<std::string>()> next;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // Host is set from the URL
  std::string body;
  std::shared_ptr<BodySource> source;  // when set, the body (and `body` is ignored)
  Timeouts timeouts;  // each limit set here replaces the client's
  // The address itself holds a secret (a token in its path): nothing keeps it past the request.
  bool secret_in_address = false;
};

class ClientResponse {
 public:
  struct Body;  // the open connection the body is read from

  ClientResponse(unsigned status, Headers headers, Url url, std::shared_ptr<Body> body);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();  // closes the connection

  unsigned status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const Url& url() const { return url_; }  // the address that answered, after redirects

  // The next piece of the body as it arrives, or nothing once the body is complete.
  // A body cut short (before its length or last chunk) is an error. One call at a time.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // Whether next() answers without waiting: a piece already arrived, or the body is over.
  bool ready() const;
  // The rest of the body; fails when it would exceed `cap` bytes.
  boost::asio::awaitable<Result<std::string>> read_all(std::size_t cap);

 private:
  unsigned status_;
  Headers headers_;
  Url url_;
  std::shared_ptr<Body> body_;
};

class Client;

class ClientBuilder {
 public:
  ClientBuilder& connect_timeout(std::chrono::milliseconds d);
  ClientBuilder& overall_timeout(std::chrono::milliseconds d);
  ClientBuilder& read_stall_timeout(std::chrono::milliseconds d);
  ClientBuilder& write_stall_timeout(std::chrono::milliseconds d);
  ClientBuilder& redirect(RedirectPolicy policy);
  ClientBuilder& resolver(Resolver resolver);
  // Connects only to `addresses` (IP texts, tried in order) and only for `host` (as Url
  // serialises it); a request to any other host fails. TLS still sends `host` as the server
  // name and verifies the certificate against it. For addresses that were checked before
  // use: a second lookup could lead somewhere else.
  ClientBuilder& pin(std::string host, std::vector<std::string> addresses);

  // A trust store that cannot be loaded fails each HTTPS request, not the build.
  Result<Client> build() const;

 private:
  Timeouts timeouts_;
  RedirectPolicy redirect_ = RedirectPolicy::none();
  Resolver resolver_;
  std::optional<PinnedHost> pin_;
};

// Cheap to copy; copies share their settings. A call runs on the caller's executor and is
// cancelled with the caller (per-operation cancellation), which closes its connection.
class Client {
 public:
  struct Config;

  static ClientBuilder builder() { return {}; }

  boost::asio::awaitable<Result<ClientResponse>> send(ClientRequest request) const;
  boost::asio::awaitable<Result<ClientResponse>> get(std::string url) const;

  const Timeouts& timeouts() const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
  std::shared_ptr<const Config> config_;
};

// Closes every kept-alive connection waiting for a next request, each in its own I/O
// context, and returns once they are closed (or after a second, should a context not be
// running), so their buffers can go back once the engine is quiet; the next request opens a
// fresh one. From a thread that runs no I/O context (it would wait on itself).
void close_kept_connections();

// Test seam: sets (or, with nothing, clears) one extra trusted CA file for this process,
// read when a TLS connection is made.
void set_extra_ca_file(std::optional<std::string> path);

}  // namespace http
