#pragma once
// Path router. Patterns are literal segments, `{name}` (one non-empty segment, handed over
// percent-decoded) and a final `{*name}` (the non-empty rest, slashes included, without
// its leading slash). The most specific pattern wins: literal, then parameter, then rest.
// A path that matches under another method answers 405; it never falls back to a less
// specific pattern.
#include <http/message.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// The rest of the chain for one request.
using Next = std::function<boost::asio::awaitable<Response>(Request)>;
// Wraps every request: matched routes, 405 answers and the fallback alike.
using Middleware = std::function<boost::asio::awaitable<Response>(Request, Next)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // `method` is an upper-case method name; a GET route also answers HEAD.
  // Throws std::logic_error on a malformed or conflicting pattern.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
  // Every method of the path.
  Router& any(std::string_view pattern, Handler handler);

  // Largest body, in bytes, a handler of this path reads (every method); the default is 2 MiB.
  // The path's routes must be registered first.
  Router& body_limit(std::string_view pattern, std::size_t limit);

  // The path's handlers read the body themselves, piece by piece, through
  // `Request::read_piece` (bounded by the path's body limit), instead of finding it whole
  // in `Request::body`. The path's routes must be registered first.
  Router& stream_body(std::string_view pattern);

  // The path's handlers get their path parameters as written, still percent-encoded, and
  // answer an undecodable one themselves. The path's routes must be registered first.
  Router& raw_params(std::string_view pattern);

  // Answers unmatched paths; 404 with an empty body unless replaced.
  Router& fallback(Handler handler);

  // Lays a middleware over everything (one; a second replaces the first).
  Router& layer(Middleware middleware);

  // The finished router, shared read-only by every connection.
  Handler build() &&;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The plain-text answer to a request body that could not be read.
Response body_error_response(BodyError error);

// Percent-decodes a path segment; nothing when an escape is broken or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space = false);

// Percent-decodes as browsers do, never failing: "%XX" becomes its byte, a broken escape
// (a "%" without two hexadecimal digits) stays as written, and so does "+" unless it is
// asked to mean a space.
std::string percent_decode_lenient(std::string_view in, bool plus_is_space = false);

}  // namespace http
