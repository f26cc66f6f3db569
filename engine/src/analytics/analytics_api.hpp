#pragma once
// Usage analytics over HTTP: every app reads the status and posts its events; only the Hub
// records the user's decision and previews what waits. Engine code records through `track`.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

namespace zorvelle_engine::analytics {

// An event raised by the engine itself for `app`; a refusal is only logged.
void track(api::AppState& state, std::string_view app, std::string_view event, const nlohmann::json& props);

boost::asio::awaitable<http::Response> get_analytics(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_consent(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_events(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_preview(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::analytics
