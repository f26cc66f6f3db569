#pragma once
// The routes through which apps read and change the local side of the model choice, and
// the fall-back after the runtime failed to load the active model.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvelle_engine::api {

// GET /engine/v1/llm: the LLM state; starts the custom-access refresh beside the answer.
boost::asio::awaitable<http::Response> llm_state_route(std::shared_ptr<AppState> state, http::Request req);
// POST /engine/v1/llm/active {"model"}: picks (or clears) the active local model.
boost::asio::awaitable<http::Response> set_active_route(std::shared_ptr<AppState> state, http::Request req);
// POST /engine/v1/llm/settings {"contextLength","thinking","allowOverLimit"}.
boost::asio::awaitable<http::Response> llm_settings_route(std::shared_ptr<AppState> state, http::Request req);

// After a load failure of the active model: turns its draft model off, else takes back a
// confirmed over-limit window. True when a setting changed, so a new attempt may succeed.
boost::asio::awaitable<bool> load_fallback(std::shared_ptr<AppState> state);

}  // namespace zorvelle_engine::api
