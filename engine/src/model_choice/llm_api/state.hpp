#pragma once
// The LLM state: one JSON object describing the whole model choice, answered by
// GET /engine/v1/llm and by every route that changes the choice, and the data of every
// "llm.changed" event.
#include <engine_core/model_choice/state.hpp>
#include <engine_core/catalog/catalog.hpp>

#include <boost/asio/awaitable.hpp>
#include <http/message.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace zorvelle_engine::api {
struct AppState;
}

namespace zorvelle_engine::llm_api {

// One saved endpoint as apps see it: whether a key is stored, never the key.
nlohmann::json custom_view(const engine_core::active_model::ActiveModel& model,
                           const engine_core::active_model::CustomEndpoint& endpoint);

// The state from the model choice, given whether the runtime answers: the facts of the
// active model are asked of it only while it runs, else taken from the cache. Never fails.
boost::asio::awaitable<nlohmann::json> llm_state_from(
    std::shared_ptr<engine_core::active_model::ActiveModel> model,
    std::shared_ptr<engine_core::catalog::CatalogStore> catalog, bool running);

// The same after asking the runtime whether it runs; never starts it.
boost::asio::awaitable<nlohmann::json> llm_state(std::shared_ptr<api::AppState> state);

// A refused change answers `status` with `code`; one that could not be saved answers 500
// with the same code and the reason.
http::Response change_error(std::uint16_t status, std::string_view code,
                            engine_core::active_model::ChangeError error);

}  // namespace zorvelle_engine::llm_api
