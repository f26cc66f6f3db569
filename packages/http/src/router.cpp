/*
 * Maps a method and path to a handler through a tree of path segments. Each registration calls
 * route_for, which walks or grows the tree (literal children, one named parameter, one trailing
 * {*rest}) and returns the Route that the builder calls then adjust. build moves the tree into a
 * shared const Impl. Each request then runs the middleware, if any, around dispatch. dispatch
 * matches the path, picks the handler by method, decodes the parameters and reads or limits the
 * body before calling the handler.
 */
#include <http/router.hpp>

#include "ascii.hpp"
#include "utf8.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;

namespace detail {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
    // ASCII bytes are one character each.
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b >> 5) == 0x6) {
      len = 2, min = 0x80;
    } else if ((b >> 4) == 0xE) {
      len = 3, min = 0x800;
    } else if ((b >> 3) == 0x1E) {
      len = 4, min = 0x10000;
    } else {
      // A continuation byte (10xxxxxx) in lead position, or a lead byte of 0xF8 or more, is
      // refused.
      return false;
    }
    if (i + len > s.size()) return false;
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    // For "\xC3\xA9": c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
    // valid. For "\xC0\x80", c = 0 is overlong.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace detail

using detail::valid_utf8;

namespace {

using detail::hex_value;

struct Route {
  std::string pattern;
  std::vector<std::pair<std::string, Handler>> methods;  // registration order
  Handler any;
  // Checked against the buffered body, and passed as the cap to the reader.
  std::size_t body_limit = kDefaultBodyLimit;
  bool streamed = false;  // the handler reads the body itself
  bool raw_params = false;  // the handler decodes its path parameters itself
};

struct Node {
  // std::less<> lets find take the string_view segment without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> rest;  // `{*name}`: always a leaf
  std::string rest_name;
  Route* route = nullptr;
};

using RawParams = std::vector<std::pair<std::string_view, std::string_view>>;

// Segment by segment, most specific child first; a dead end backs up and tries the
// next kind of child, so `/a/{x}/d` still matches `/a/b/d` next to `/a/b/c`.
const Route* match(const Node& node, std::string_view path, std::size_t pos, RawParams& params) {
  // The path ends at this node: its route, or null when the node only leads to others.
  if (pos == path.size()) return node.route;
  // pos always sits on a '/' here, unless the path did not start with one.
  if (path[pos] != '/') return nullptr;
  auto start = pos + 1;
  auto end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  auto segment = path.substr(start, end - start);
  if (auto it = node.literals.find(segment); it != node.literals.end())
    if (auto r = match(*it->second, path, end, params)) return r;
  // An empty segment never binds a parameter, so "/u//x" does not match "/u/{id}/x".
  if (node.param && !segment.empty()) {
    params.emplace_back(node.param_name, segment);
    if (auto r = match(*node.param, path, end, params)) return r;
    // Popped on failure, so backtracking leaves params as they were.
    params.pop_back();
  }
  // Needs at least one character after the '/': "/files/" does not match "/files/{*p}", while
  // "/files/a/b" binds "a/b" with its slashes, undecoded here.
  if (node.rest && start < path.size()) {
    params.emplace_back(node.rest_name, path.substr(start));
    return node.rest->route;
  }
  return nullptr;
}

Response plain(unsigned status, std::string text) { return Response::text(status, std::move(text)); }

asio::awaitable<std::expected<std::string, BodyError>> held_piece(std::shared_ptr<std::string> held,
                                                                  std::size_t limit) {
  // A held body is checked against the limit whole. After the first call `held` is empty, so later
  // calls return an empty string.
  if (held->size() > limit) co_return std::unexpected(BodyError::too_large);
  co_return std::exchange(*held, {});
}

// The body of a streamed route, piece by piece, never past the route's limit: the
// connection's own reader, or the body the request already holds as one piece.
BodyPieceReader piece_reader(Request&& req, std::size_t route_limit) {
  // Cleared so that the handler has only read_piece to read with.
  req.read_body = nullptr;
  if (auto inner = std::exchange(req.read_piece, nullptr))
    return [inner = std::move(inner), route_limit](std::size_t limit) { return inner(std::min(limit, route_limit)); };
  auto held = std::make_shared<std::string>(std::exchange(req.body, {}));
  return [held, route_limit](std::size_t limit) { return held_piece(held, std::min(limit, route_limit)); };
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Fewer than two characters after '%' fails: "ab%4" gives nullopt.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // The decoded bytes must form valid UTF-8, so "%FF" fails even though the escape itself is well
  // formed.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::string percent_decode_lenient(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    int hi = -1, lo = -1;
    // Malformed escapes stay literal ("%zz" is kept as "%zz"), and nothing checks UTF-8.
    if (c == '%' && in.size() - i >= 3) {
      hi = hex_value(in[i + 1]);
      lo = hex_value(in[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c == '+' && plus_is_space ? ' ' : c);
    }
  }
  return out;
}

struct Router::Impl {
  Node root;
  std::vector<std::unique_ptr<Route>> routes;
  Handler fallback;
  Middleware middleware;

  Route& route_for(std::string_view pattern) {
    // Bad patterns throw logic_error when registered, never while serving.
    if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route pattern must start with /");
    Node* node = &root;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
      auto start = pos + 1;
      auto end = pattern.find('/', start);
      if (end == std::string_view::npos) end = pattern.size();
      auto seg = pattern.substr(start, end - start);
      if (seg.empty()) throw std::logic_error("empty segment in route pattern");
      // A segment is a parameter only when braced whole; "a{b}" is a literal.
      if (seg.front() == '{' && seg.back() == '}') {
        auto name = std::string(seg.substr(1, seg.size() - 2));
        if (!name.empty() && name.front() == '*') {
          // {*rest} must be the last segment, since match returns its route without looking
          // further.
          if (end != pattern.size()) throw std::logic_error("{*rest} must end a route pattern");
          name.erase(0, 1);
          if (!node->rest) {
            node->rest = std::make_unique<Node>();
            node->rest_name = name;
          } else if (node->rest_name != name) {
            throw std::logic_error("conflicting parameter names in route patterns");
          }
          node = node->rest.get();
        } else {
          if (!node->param) {
            node->param = std::make_unique<Node>();
            node->param_name = name;
          } else if (node->param_name != name) {
            throw std::logic_error("conflicting parameter names in route patterns");
          }
          node = node->param.get();
        }
      } else {
        auto& child = node->literals[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
      pos = end;
    }
    // One Route per pattern, shared by every method registered on it. `routes` owns the Routes;
    // nodes only point to them.
    if (!node->route) {
      routes.push_back(std::make_unique<Route>());
      routes.back()->pattern = std::string(pattern);
      node->route = routes.back().get();
    }
    return *node->route;
  }

  static std::string allow_header(const Route& r) {
    std::string out;
    for (const auto& [m, h] : r.methods) {
      if (!out.empty()) out += ", ";
      out += m;
      // HEAD is listed after GET because dispatch serves HEAD with the GET handler.
      if (m == "GET") out += ", HEAD";
    }
    return out;
  }

  asio::awaitable<Response> dispatch(Request req) const {
    RawParams raw;
    const Route* r = match(root, req.path, 0, raw);
    if (!r) co_return co_await fallback(std::move(req));

    const Handler* handler = nullptr;
    const std::string_view method =
        req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    // There is no break, but route() refuses a method twice, so at most one entry matches.
    for (const auto& [m, h] : r->methods)
      if (m == method) handler = &h;
    // A method-specific handler takes precedence over `any`.
    if (!handler && r->any) handler = &r->any;
    if (!handler) {
      // The path matched but no handler fits the method.
      auto res = Response::empty(405);
      res.headers.set("allow", allow_header(*r));
      co_return res;
    }

    // Parameters are decoded only after a handler is chosen. insert_or_assign means that a name
    // used twice in one pattern keeps the later segment.
    for (const auto& [name, value] : raw) {
      if (r->raw_params) {
        req.params.insert_or_assign(std::string(name), std::string(value));
        continue;
      }
      auto decoded = percent_decode(value);
      // An undecodable parameter is answered before any of the body is read.
      if (!decoded)
        co_return plain(400, "Invalid URL: the path parameter `" + std::string(name) + "` cannot be decoded");
      req.params.insert_or_assign(std::string(name), std::move(*decoded));
    }

    if (r->streamed) {
      // piece_reader takes req by reference and only empties its body fields, so the rest of req
      // still goes to the handler.
      req.read_piece = piece_reader(std::move(req), r->body_limit);
    } else {
      req.read_piece = nullptr;
      if (req.read_body) {
        auto read = std::exchange(req.read_body, nullptr);
        // Reads the whole body under the route's limit; a failure maps to its status through
        // body_error_response.
        auto body = co_await read(r->body_limit);
        if (!body) co_return body_error_response(body.error());
        req.body = std::move(*body);
      } else if (req.body.size() > r->body_limit) {
        co_return body_error_response(BodyError::too_large);
      }
    }
    co_return co_await (*handler)(std::move(req));
  }

  // `self` is a shared_ptr, so the Impl stays alive across suspensions even while Next is still in
  // use.
  static asio::awaitable<Response> handle(std::shared_ptr<const Impl> self, Request req) {
    if (!self->middleware) co_return co_await self->dispatch(std::move(req));
    Next next = [self](Request r) { return self->dispatch(std::move(r)); };
    co_return co_await self->middleware(std::move(req), std::move(next));
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {
  // Unmatched paths get 404 unless fallback() replaces this.
  impl_->fallback = [](Request) -> asio::awaitable<Response> { co_return Response::empty(404); };
}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  // route_for may throw on a bad pattern before any handler is stored.
  auto& r = impl_->route_for(pattern);
  for (const auto& [m, h] : r.methods)
    if (m == method)
      throw std::logic_error("route registered twice: " + std::string(method) + " " + r.pattern);
  r.methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::any(std::string_view pattern, Handler handler) {
  impl_->route_for(pattern).any = std::move(handler);
  return *this;
}

Router& Router::body_limit(std::string_view pattern, std::size_t limit) {
  auto& r = impl_->route_for(pattern);
  // The route must be registered first, so this call has to come after route() or any() for the
  // pattern.
  if (r.methods.empty() && !r.any)
    throw std::logic_error("body limit for a path without routes: " + r.pattern);
  r.body_limit = limit;
  return *this;
}

Router& Router::stream_body(std::string_view pattern) {
  auto& r = impl_->route_for(pattern);
  if (r.methods.empty() && !r.any) throw std::logic_error("streamed body for a path without routes: " + r.pattern);
  r.streamed = true;
  return *this;
}

Router& Router::raw_params(std::string_view pattern) {
  auto& r = impl_->route_for(pattern);
  if (r.methods.empty() && !r.any) throw std::logic_error("raw parameters for a path without routes: " + r.pattern);
  r.raw_params = true;
  return *this;
}

Response body_error_response(BodyError error) {
  switch (error) {
    case BodyError::too_large:
      return plain(413, "Failed to buffer the request body: length limit exceeded");
    case BodyError::malformed:
      return plain(400, "Failed to read the request body: malformed framing");
    case BodyError::closed:
      return plain(400, "Failed to read the request body: the connection closed");
    case BodyError::stalled:
      // Breaks to the 408 after the switch, which also answers any value outside the listed cases.
      break;
  }
  return plain(408, "Failed to read the request body: no bytes arrived for too long");
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  // Only one middleware is kept; a later call replaces it.
  impl_->middleware = std::move(middleware);
  return *this;
}

// Callable only on an rvalue. The router is left with a fresh, empty Impl, and the returned
// handler shares the built one as const.
Handler Router::build() && {
  std::shared_ptr<const Impl> impl = std::move(impl_);
  impl_ = std::make_unique<Impl>();
  return [impl](Request req) { return Impl::handle(impl, std::move(req)); };
}

}  // namespace http
