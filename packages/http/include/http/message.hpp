#pragma once
// The project's own plain request and response types. Beast stays inside packages/http/src.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header list that keeps the order and spelling it was given; names compare without case.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string_view name, std::string value);  // replaces every value of that name
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

enum class BodyError {
  too_large,  // over the limit: refused unread, or cut while reading
  malformed,  // framing the parser rejects
  closed,     // the peer went away mid-body
  stalled,    // no new bytes for longer than the server waits
};

// Reads the rest of the request body whole, at most `limit` bytes. The server sets it;
// it may be called once.
using BodyReader =
    std::function<boost::asio::awaitable<std::expected<std::string, BodyError>>(std::size_t limit)>;

// About the most a piece of a body read piece by piece holds.
inline constexpr std::size_t kBodyPiece = 1024 * 1024;

// Reads the rest of the request body as it arrives, for routes that store a large body
// without holding it whole: each call gives the next piece (up to about kBodyPiece bytes),
// an empty one once the body is over. `limit` bounds the whole body and is the same on
// every call. The router hands it only to routes that read their body themselves.
using BodyPieceReader = BodyReader;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // target before "?"
  std::string query;   // target after "?", raw
  Headers headers;
  std::string body;      // filled by the router (through read_body) before the handler runs
  BodyReader read_body;  // empty when `body` already holds everything
  BodyPieceReader read_piece;  // the same body piece by piece; use one of the two
  std::map<std::string, std::string> params;  // path parameters, percent-decoded
  std::optional<std::string> caller;          // app id attached by the request gate

  std::string_view param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
};

// A body produced piece by piece. next() yields the next chunk, or nothing at the end.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // A hint: next() would answer without waiting (a piece is here, or the body is over).
  // The server then sends what is ready together in one write.
  virtual bool ready() const { return false; }
};

// A body already held, read as one piece.
std::shared_ptr<BodyStream> whole_body(std::string body);

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, sent chunked instead of `body`
  // With `stream`: the body's exact size, sent as Content-Length instead of in chunks. A
  // stream that ends short of it cuts the connection; bytes past it are not sent.
  std::optional<std::uint64_t> length;

  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }
  static Response text(unsigned status, std::string body);
  static Response json(unsigned status, std::string body);
  // A body of `length` bytes produced by `stream`.
  static Response streamed(unsigned status, std::shared_ptr<BodyStream> stream, std::uint64_t length);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace http
