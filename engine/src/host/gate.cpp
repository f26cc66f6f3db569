#include "host/gate.hpp"

#include "library/own_files.hpp"

#include "host/errors.hpp"
#include "host/engine_log.hpp"

#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvelle_engine::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAllowHeaders =
    "authorization, content-type, x-engine-api, x-engine-app, x-engine-run, x-engine-label, x-engine-model, "
    "x-engine-effort, x-engine-priority, x-engine-task";
constexpr std::string_view kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";

// Visible ASCII and tabs only; anything else makes a header unreadable.
std::optional<std::string_view> readable(const http::Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return v;
}

bool host_ok(const http::Request& req, std::uint16_t port) {
  auto host = readable(req, "host");
  if (!host) return false;
  std::string lowered(*host);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return lowered == fmt::format("127.0.0.1:{}", port) || lowered == fmt::format("localhost:{}", port);
}

bool open_path(const http::Request& req) {
  const auto& p = req.path;
  if (p == "/engine/v1/ping" || p == "/engine/v1/auth/callback" || p == "/engine/v1/auth/signed-out")
    return true;
  return req.method == "GET" && p.starts_with("/engine/v1/media/");
}

// Digits with one optional leading "+", as an unsigned 32-bit number.
bool api_version_ok(const http::Request& req) {
  auto v = readable(req, "x-engine-api");
  if (!v) return false;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  return n == kClientApi;
}

asio::awaitable<std::optional<std::string>> caller_app(AppState& state, const http::Request& req) {
  auto auth = readable(req, "authorization");
  if (!auth || !auth->starts_with("Bearer ")) co_return std::nullopt;
  auto secret = engine_core::text::trim(auth->substr(7));
  if (secret.empty()) co_return std::nullopt;
  if (auto app = state.clients.verify(secret)) co_return app;
  // A secret registered by another process since the last read; a wrong secret reads
  // nothing as long as the folder stays as it is.
  co_await refresh_clients(state);
  co_return state.clients.verify(secret);
}

http::Response unsupported_api() {
  nlohmann::json body = {{"error",
                          {{"code", "unsupported_api_version"},
                           {"message", "Update the app or the Engine."},
                           {"supported", {{"max", kClientApi}, {"min", kClientApi}}}}}};
  return http::json_response(426, body);
}

// Runs the rest of the chain; a failure of a handler becomes the engine's 500.
asio::awaitable<http::Response> run(AppState& state, const http::Next& next, http::Request req) {
  // Routes that read a file on an app's word need the engine's own files known: in the first
  // moments of a run they wait here, holding no thread, rather than on the blocking pool.
  if (own_files::reads_files(req.path) && !state.library->own_index()->built())
    co_await own_files::walked(state);
  std::exception_ptr failure;
  try {
    co_return co_await next(std::move(req));
  } catch (...) {
    failure = std::current_exception();
  }
  // The client going away cancels the handler: that unwinds, it is not an error.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  entry::engine_log("http: handler failed: " + what);
  co_return api_error_str(500, "engine_error", "The Engine hit an unexpected error.");
}

}  // namespace

asio::awaitable<void> refresh_clients(AppState& state) {
  if (!state.clients.changed()) co_return;
  co_await io::blocking([clients = &state.clients] { clients->refresh(); });
}

std::optional<Caller> caller_of(const http::Request& req) {
  if (!req.caller) return std::nullopt;
  return Caller{*req.caller};
}

http::Response with_cors(http::Response res, const std::optional<std::string>& origin) {
  // The answer differs with the origin, so a cache must key it by the origin also when the
  // request had none: a media file cached from an <img> would otherwise be reused, without
  // its CORS headers, for a page's fetch of the same address.
  if (!origin) {
    res.headers.add("vary", "origin");
    return res;
  }
  res.headers.set("access-control-allow-origin", *origin);
  res.headers.set("vary", "origin");
  res.headers.set("access-control-allow-headers", std::string(kAllowHeaders));
  res.headers.set("access-control-allow-methods", std::string(kAllowMethods));
  return res;
}

asio::awaitable<http::Response> api_guard(std::shared_ptr<AppState> state, http::Request req,
                                          http::Next next) {
  state->lifecycle->touch();
  std::optional<std::string> origin;
  if (auto o = req.headers.get("origin")) origin = std::string(*o);

  if (!host_ok(req, state->port))
    co_return api_error(421, "invalid_host",
                        fmt::format("Use http://127.0.0.1:{} to reach the Engine.", state->port));
  if (req.method == "OPTIONS") co_return with_cors(http::Response::empty(204), origin);

  if (open_path(req)) {
    req.caller.reset();
    co_return with_cors(co_await run(*state, next, std::move(req)), origin);
  }
  if (!api_version_ok(req)) co_return with_cors(unsupported_api(), origin);
  auto app = co_await caller_app(*state, req);
  if (!app)
    co_return with_cors(api_error_str(401, "unauthorized", "Missing or unknown client secret."), origin);
  req.caller = std::move(*app);
  co_return with_cors(co_await run(*state, next, std::move(req)), origin);
}

}  // namespace zorvelle_engine::api
