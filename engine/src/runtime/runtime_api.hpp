#pragma once
// The local runtime's routes: start it, empty its memory, read its log.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <memory>

namespace zorvelle_engine::api {

boost::asio::awaitable<http::Response> runtime_start(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> runtime_unload(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> runtime_log(std::shared_ptr<AppState> state, http::Request req);

// The runtime's own API, `/ollama/{*path}`: an allow-list forwarded as it is.
boost::asio::awaitable<http::Response> ollama_proxy(std::shared_ptr<AppState> state, http::Request req);

}  // namespace zorvelle_engine::api
