/*
 * Declares the engine routes as coroutines that take the shared AppState and the request by value
 * and yield the response; ping also takes the backend URL it puts in its reply body.
 */
#pragma once
// Routes about the engine itself: ping, status, the client list and revocation, shutdown.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <memory>
#include <string>

namespace zorvelle_engine::api {

boost::asio::awaitable<http::Response> ping(std::shared_ptr<AppState> state, http::Request req,
                                            std::string backend_url);
boost::asio::awaitable<http::Response> status(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> list_clients(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> revoke_client(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> request_shutdown(std::shared_ptr<AppState> state, http::Request req);

}  // namespace zorvelle_engine::api
