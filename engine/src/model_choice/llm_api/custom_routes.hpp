#pragma once
// The Hub's routes for custom endpoints (save, source, use, models, delete) and for the
// account's access to them and the account copies.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>

namespace zorvelle_engine::llm_api {

inline constexpr std::chrono::seconds kModelListTimeout{15};

// The LLM state that every route changing the model choice answers and publishes
// (llm_api::llm_state).
boost::asio::awaitable<nlohmann::json> llm_state_of(std::shared_ptr<api::AppState> state);

// POST /engine/v1/llm/custom
boost::asio::awaitable<http::Response> save_custom(std::shared_ptr<api::AppState> state, http::Request req);
// DELETE /engine/v1/llm/custom
boost::asio::awaitable<http::Response> clear_customs(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/llm/source
boost::asio::awaitable<http::Response> choose_source(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/llm/custom/{id}/use
boost::asio::awaitable<http::Response> activate_custom(std::shared_ptr<api::AppState> state,
                                                       http::Request req);
// DELETE /engine/v1/llm/custom/{id}
boost::asio::awaitable<http::Response> delete_custom(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/llm/custom/models
boost::asio::awaitable<http::Response> custom_models(std::shared_ptr<api::AppState> state, http::Request req);

// GET /engine/v1/custom-endpoint/access
boost::asio::awaitable<http::Response> get_custom_access(std::shared_ptr<api::AppState> state,
                                                         http::Request req);
// POST /engine/v1/custom-endpoint/access
boost::asio::awaitable<http::Response> request_custom_access(std::shared_ptr<api::AppState> state,
                                                             http::Request req);
// POST /engine/v1/llm/custom/{id}/account
boost::asio::awaitable<http::Response> set_account_copy(std::shared_ptr<api::AppState> state,
                                                        http::Request req);

}  // namespace zorvelle_engine::llm_api
