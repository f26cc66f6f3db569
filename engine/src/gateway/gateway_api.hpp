#pragma once
// The Hub's routes over the connected-apps gateway: its state, the switch, a registry
// refresh, answers to connection requests and revoking an app. Open to every client app;
// each change answers the whole state.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvelle_engine::gateway {

boost::asio::awaitable<http::Response> get_state(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> set_enabled(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> sync_registry(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> decide_request(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> revoke_app(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::gateway
