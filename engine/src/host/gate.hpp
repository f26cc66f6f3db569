#pragma once
// The request gate laid over the whole engine API, and the CORS headers it adds.
#include "host/app_state.hpp"

#include <http/router.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::api {

inline constexpr unsigned kClientApi = 1;

// The calling app, known once its secret matched.
struct Caller {
  std::string app;
};
std::optional<Caller> caller_of(const http::Request& req);

// Re-reads the clients folder on the blocking pool when it changed since it was last read;
// at once otherwise. For a lookup that missed.
boost::asio::awaitable<void> refresh_clients(AppState& state);

http::Response with_cors(http::Response res, const std::optional<std::string>& origin);

// In order: stamp activity; Host must be this engine (421, no CORS); OPTIONS is 204;
// open paths go through; otherwise `x-engine-api` must be 1 (426) and the bearer
// secret a registered client's (401). A handler that throws answers 500 "engine_error".
boost::asio::awaitable<http::Response> api_guard(std::shared_ptr<AppState> state, http::Request req,
                                                 http::Next next);

}  // namespace zorvelle_engine::api
