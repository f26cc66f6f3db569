/*
 * HTTP handlers for the local runtime's models. Listing first checks for the runtime binary, then
 * asks the runtime for its models. It marks each entry from the active choice and the catalog.
 * Unloading expands one id into every runtime name that may hold it. Deleting stops any pull of
 * that id, deletes it and, if it was the active model, settles the choice. The handlers read the
 * model choice fresh from `active_model` on each request, so they always use the current choice.
 */
#include "runtime/models_api.hpp"

#include "host/errors.hpp"
#include "runtime/pulls_api.hpp"
#include "model_choice/llm_api/custom_routes.hpp"

#include <engine_core/model_choice/active_model.hpp>
#include <http/extract.hpp>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace ollama = engine_core::ollama;
using engine_core::active_model::same_tag;
using nlohmann::json;

namespace {

// A missing value becomes JSON null, so every entry key is always present.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// The active local model as the model choice keeps it, and how a delete forgets it.
ModelChoice model_choice(const std::shared_ptr<AppState>& state) {
  ModelChoice choice;
  choice.active = state->active_model->active();
  auto* model = state->active_model.get();
  // `forget` keeps a raw pointer to the active model object. `llm_state` keeps the state itself
  // alive through its shared pointer.
  choice.forget = [model](std::string_view name) { model->forget(name); };
  choice.llm_state = [state]() { return llm_api::llm_state_of(state); };
  return choice;
}

}  // namespace

json model_entries(const std::vector<ollama::LocalModel>& models, const std::optional<std::string>& active,
                   const std::function<bool(std::string_view)>& in_catalog) {
  // First pass: find the alias entry. Only the first name matching it by `same_tag` is used.
  const ollama::LocalModel* alias = nullptr;
  for (const auto& m : models)
    if (same_tag(m.name, kActiveAlias)) {
      alias = &m;
      break;
    }
  auto out = json::array();
  for (const auto& m : models) {
    // Hides the engine's own names, including the alias found above.
    if (m.name.starts_with("zorvelle/")) continue;
    bool is_active = active && same_tag(*active, m.name);
    bool loaded = m.loaded;
    auto vram = m.vram;
    // The runtime loads the active model under its alias.
    if (is_active && alias && alias->loaded) {
      loaded = true;
      vram = alias->vram;
    }
    out.push_back({{"name", m.name},
                   {"size", m.size},
                   {"modifiedAt", or_null(m.modified_at)},
                   {"family", or_null(m.family)},
                   {"parameterSize", or_null(m.parameter_size)},
                   {"quantization", or_null(m.quantization_level)},
                   {"loaded", loaded},
                   {"vram", loaded ? or_null(vram) : json(nullptr)},
                   {"active", is_active},
                   {"inCatalog", in_catalog(m.name)}});
  }
  return out;
}

std::vector<std::string> unload_targets(std::string_view id, const std::optional<std::string>& active) {
  // For example, id "x" yields "x" and its session alias. "zorvelle/active" is added only when "x"
  // matches the active model.
  std::vector<std::string> targets{std::string(id), engine_core::active_model::session_alias(id)};
  if (active && same_tag(*active, id)) targets.emplace_back(kActiveAlias);
  return targets;
}

asio::awaitable<void> settle_deleted_active(std::shared_ptr<AppState> state, std::string id,
                                            ModelChoice choice) {
  // Nothing happens when no model is active or another model is.
  if (!choice.active || !same_tag(*choice.active, id)) co_return;
  if (choice.forget) choice.forget(id);
  auto dropped = co_await ollama::delete_model(state->ollama, std::string(kActiveAlias));
  (void)dropped;  // the alias may be gone already; the choice is cleared either way
  if (choice.llm_state) {
    // The state is read after forgetting, so the announcement reflects the cleared choice.
    auto llm = co_await choice.llm_state();
    state->events.emit("llm.changed", std::move(llm));
  }
}

asio::awaitable<http::Response> list_models(std::shared_ptr<AppState> state, http::Request req) {
  // Without the runtime binary the answer is still 200, with an empty list and no call to the
  // runtime.
  if (!ollama::binary_in(ollama::runtime_dir()))
    co_return http::json_response(200, {{"runtimeInstalled", false}, {"models", json::array()}});
  auto models = co_await ollama::list_models(state->ollama);
  // A failed listing becomes 503 carrying the runtime's error text.
  if (!models) co_return api_error(503, "runtime_unavailable", models.error());
  auto choice = model_choice(state);
  auto* catalog = state->catalog.get();
  auto entries = model_entries(*models, choice.active,
                               [catalog](std::string_view name) { return catalog->allows(name); });
  co_return http::json_response(200, {{"runtimeInstalled", true}, {"models", std::move(entries)}});
}

asio::awaitable<http::Response> unload_model(std::shared_ptr<AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  auto targets = unload_targets(id, model_choice(state).active);
  auto gone = co_await ollama::unload_named(state->ollama, std::move(targets));
  // A failure is 400. On success "model.unloaded" is emitted even when nothing was loaded.
  // "unloaded" is true only if the runtime returned at least one name.
  if (!gone) co_return api_error(400, "unload_failed", gone.error());
  state->events.emit("model.unloaded", {{"name", id}});
  co_return http::json_response(200, {{"unloaded", !gone->empty()}});
}

asio::awaitable<http::Response> delete_model(std::shared_ptr<AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  // Any pull of the same id is stopped before the delete is sent.
  abort_pull(*state, id);
  auto deleted = co_await ollama::delete_model(state->ollama, id);
  if (!deleted) co_return api_error(400, "delete_failed", deleted.error());
  // This runs only after a successful delete. Any "llm.changed" is therefore emitted before
  // "model.deleted".
  co_await settle_deleted_active(state, id, model_choice(state));
  state->events.emit("model.deleted", {{"name", id}});
  co_return http::json_response(200, {{"deleted", true}});
}

}  // namespace zorvelle_engine::api
