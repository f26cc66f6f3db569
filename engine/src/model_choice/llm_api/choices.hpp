#pragma once
// The one list every model picker shows: local models the catalog allows, saved endpoints,
// hosted models, each app's default and the effort words.
#include <engine_core/model_choice/records.hpp>
#include <engine_core/catalog/catalog.hpp>
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace zorvelle_engine::api {
struct AppState;
}

namespace zorvelle_engine::llm_api {

// One local entry; `entry` is the model's catalog entry, when it has one.
nlohmann::json local_choice(std::string_view model,
                            const std::optional<engine_core::catalog::CatalogModel>& entry,
                            const engine_core::active_model::ModelSettings& settings, bool loaded,
                            bool hub_default);

// The whole list. Never fails: an unlisted runtime gives no local entries, and the hosted
// part is whatever the hosted catalog gives.
boost::asio::awaitable<nlohmann::json> choices(std::shared_ptr<api::AppState> state);

// GET /engine/v1/llm/choices.
boost::asio::awaitable<http::Response> get_choices(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::llm_api
