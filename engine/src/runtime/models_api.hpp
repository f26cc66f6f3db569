#pragma once
// The local runtime's models on disk: list them, take one out of memory, delete one.
#include "host/app_state.hpp"

#include <engine_core/runtime/ollama.hpp>
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::api {

// The runtime name under which the active model is prepared.
inline constexpr std::string_view kActiveAlias = "zorvelle/active";

// GET /engine/v1/models
boost::asio::awaitable<http::Response> list_models(std::shared_ptr<AppState> state, http::Request req);
// POST /engine/v1/models/{id}/unload
boost::asio::awaitable<http::Response> unload_model(std::shared_ptr<AppState> state, http::Request req);
// DELETE /engine/v1/models/{id}
boost::asio::awaitable<http::Response> delete_model(std::shared_ptr<AppState> state, http::Request req);

// ---- the parts that read the model choice, given what they need

// The list entries: the engine's own "zorvelle/" names hidden, each model flagged active
// and in the catalog, and the active model shown loaded when its alias is.
nlohmann::json model_entries(const std::vector<engine_core::ollama::LocalModel>& models,
                             const std::optional<std::string>& active,
                             const std::function<bool(std::string_view)>& in_catalog);

// What an unload of `id` takes out of memory: the model, its session alias, and the
// active model's alias when `id` is the active model.
std::vector<std::string> unload_targets(std::string_view id, const std::optional<std::string>& active);

// The model choice as a delete changes it.
struct ModelChoice {
  std::optional<std::string> active;
  std::function<void(std::string_view)> forget;                       // clears the choice of that model
  std::function<boost::asio::awaitable<nlohmann::json>()> llm_state;  // sent with "llm.changed"
};

// After `id` was deleted: when it was the active model, forget it, delete its alias
// (whatever the outcome) and announce "llm.changed" with the new LLM state.
boost::asio::awaitable<void> settle_deleted_active(std::shared_ptr<AppState> state, std::string id,
                                                   ModelChoice choice);

}  // namespace zorvelle_engine::api
