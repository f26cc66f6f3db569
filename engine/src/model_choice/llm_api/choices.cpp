/*
 * Builds the list of model choices an app sees: installed local models the catalog allows, each
 * with its settings and whether it is loaded, the custom endpoints, the hosted catalog from its
 * cache or the backend, the per-app defaults and the effort levels. get_choices wraps the value in
 * a 200 JSON answer, and a runtime that is absent or fails to list only leaves the local list
 * empty.
 */
#include "model_choice/llm_api/choices.hpp"

#include "host/app_state.hpp"
#include "model_choice/hosted_catalog.hpp"

#include <engine_core/model_choice/rules.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <http/extract.hpp>

#include <algorithm>

namespace zorvelle_engine::llm_api {

namespace am = engine_core::active_model;
namespace ollama = engine_core::ollama;
using nlohmann::json;

namespace {

// The installed models, or none when no runtime is installed or it cannot list them.
boost::asio::awaitable<std::vector<ollama::LocalModel>> installed_models(ollama::Ollama* runtime) {
  std::vector<ollama::LocalModel> none;
  // Checking for the runtime binary first means a runtime that is not installed is never asked.
  if (!ollama::binary_in(ollama::runtime_dir())) co_return none;
  auto listed = co_await ollama::list_models(*runtime);
  if (!listed) co_return none;
  co_return std::move(*listed);
}

json custom_choice(const am::CustomEndpoint& e) {
  return {{"choice", "custom:" + e.id},
          {"id", e.id},
          {"model", e.model},
          {"baseUrl", e.base_url},
          {"protocol", am::to_string(e.protocol)},
          {"effort", e.effort ? json(*e.effort) : json(nullptr)},
          {"contextLength", e.context_length}};
}

}  // namespace

json local_choice(std::string_view model, const std::optional<engine_core::catalog::CatalogModel>& entry,
                  const am::ModelSettings& settings, bool loaded, bool hub_default) {
  return {{"choice", "local:" + std::string(model)},
          {"model", model},
          {"name", entry ? entry->name : std::string(model)},
          {"vision", entry && entry->vision},
          {"contextLength", settings.context_length},
          {"thinking", settings.thinking},
          {"loaded", loaded},
          {"hubDefault", hub_default}};
}

boost::asio::awaitable<json> choices(std::shared_ptr<api::AppState> state) {
  auto models = co_await installed_models(&state->ollama);
  const auto active = state->active_model->active();
  const bool alias_loaded = std::any_of(models.begin(), models.end(), [](const ollama::LocalModel& m) {
    // The active alias appears in the runtime's listing under its own name, so a Hub default
    // counts as loaded when either it or the alias is.
    return m.loaded && am::same_tag(m.name, am::kActiveAlias);
  });

  auto local = json::array();
  for (const auto& m : models) {
    // Installed models outside the catalog are left out of the list entirely.
    if (!state->catalog->allows(m.name)) continue;
    const bool hub_default = active && am::same_tag(*active, m.name);
    local.push_back(local_choice(m.name, state->catalog->find(m.name),
                                 state->active_model->settings_for(m.name),
                                 m.loaded || (hub_default && alias_loaded), hub_default));
  }

  auto custom = json::array();
  for (const auto& e : state->active_model->customs()) custom.push_back(custom_choice(e));

  const std::string backend = state->account.config().backend_url;
  // The hosted catalog fetch never fails, so a backend that is down leaves only the hosted part
  // empty and closed, or stale, not the whole answer.
  auto fetching = hosted_catalog::fetch(state->hosted_catalog, *state->clock, backend);
  auto hosted = co_await std::move(fetching);

  co_return json{{"local", std::move(local)},
                 {"custom", std::move(custom)},
                 {"hosted", std::move(hosted)},
                 {"appDefaults", am::to_api_json(state->active_model->app_defaults())},
                 {"efforts", {"off", "low", "medium", "high", "xhigh", "max"}}};
}

boost::asio::awaitable<http::Response> get_choices(std::shared_ptr<api::AppState> state, http::Request) {
  auto building = choices(std::move(state));
  auto value = co_await std::move(building);
  co_return http::json_response(200, value);
}

}  // namespace zorvelle_engine::llm_api
