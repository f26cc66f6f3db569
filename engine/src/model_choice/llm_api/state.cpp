/*
 * Builds the single LLM state object. llm_state asks whether the runtime runs and hands that
 * answer to llm_state_from. llm_state_from gets the active model's facts: live while the runtime
 * runs, else from the cache, else an empty Info. It then runs assemble on the blocking pool,
 * because assembling reads the runtime's log and the keychain. assemble merges local_details
 * (saved settings and the GPU fit table) with the custom endpoint views, the app defaults and
 * catalog membership. When a custom endpoint is the active source, its fields fill the top level
 * instead of the local ones. change_error turns a refused or unsaved change into the error answer
 * used by the routes that change the choice.
 */
#include "model_choice/llm_api/state.hpp"

#include "host/app_state.hpp"
#include "host/errors.hpp"

#include <engine_core/hardware/context_fit.hpp>
#include <io/blocking.hpp>

namespace zorvelle_engine::llm_api {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
namespace fit = engine_core::context_fit;
using nlohmann::json;

namespace {

// Absent becomes JSON null.
json or_null(const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); }

// One row per option from fit::options, plus the safe maximum and the risky maximum, which is
// derived from it and max_context. The budget totals are echoed so the client can show the same
// numbers.
json fit_of(const fit::KvLayout& layout, std::uint64_t weights, const fit::GpuBudget& budget,
            std::optional<std::uint32_t> max_context) {
  json rows = json::array();
  for (const auto& o : fit::options(layout, weights, budget, max_context))
    rows.push_back({{"contextLength", o.context_length},
                    {"need", o.need},
                    {"percent", o.percent},
                    {"allowed", o.allowed},
                    {"risky", o.risky}});
  const auto safe = fit::safe_max(layout, weights, budget);
  return {{"gpu", budget.gpu},
          {"total", budget.total},
          {"other", budget.other},
          {"limitPercent", fit::kLimitPercent},
          {"options", std::move(rows)},
          {"maxSafe", safe},
          {"riskyMax", fit::risky_max(safe, max_context)}};
}

// The local details of the active model. Reads the runtime's log (the GPU budget).
json local_details(am::ActiveModel& model, const std::string& name, const am::Info& facts) {
  // The refresh comes first so that gpu_budget below reads the refreshed values.
  model.refresh_gpu();
  auto settings = model.settings_for(name);
  auto saved = model.snapshot();
  auto stored = saved.settings.find(name);
  // Without a saved entry, savedContextLength reports kDefaultContextLength, overLimit is false
  // and revertedFrom is null.
  const am::ModelSettings* entry = stored == saved.settings.end() ? nullptr : &stored->second;
  auto budget = model.gpu_budget();

  json fit = nullptr;
  // fit stays null unless layout, weights and budget are all known, as with an empty cached Info.
  if (facts.layout && facts.weights && budget)
    fit = fit_of(*facts.layout, *facts.weights, *budget, facts.max_context);
  // contextLength comes from settings_for, while savedContextLength comes from the stored record.
  // thinking is reported only when the model can think and the setting is on.
  return {{"model", name},
          {"contextLength", settings.context_length},
          {"savedContextLength", entry ? entry->context_length : am::kDefaultContextLength},
          {"thinking", facts.can_think && settings.thinking},
          {"canThink", facts.can_think},
          {"maxContext", or_null(facts.max_context)},
          {"fit", std::move(fit)},
          {"overLimit", entry && entry->over_limit},
          {"revertedFrom", entry ? or_null(entry->reverted_from) : json(nullptr)}};
}

// Everything after the facts: reads the runtime's log and the keychain, so it runs on
// the blocking pool.
json assemble(am::ActiveModel& model, const engine_core::catalog::CatalogStore& catalog,
              const std::optional<std::string>& active, const am::Info& facts) {
  // With no active model, the local part is just {"model": null}.
  json local = active ? local_details(model, *active, facts) : json{{"model", nullptr}};
  auto source = model.source();
  auto custom = model.custom();
  // Both conditions are needed: if the source is custom but no endpoint is active, the local
  // fields fill the top level while "source" still says "custom".
  const bool custom_on = source == am::Source::custom && custom;

  json out;
  if (custom_on) {
    // A custom endpoint always reports no thinking and a null maxContext.
    out = {{"model", custom->model}, {"contextLength", custom->context_length},
           {"thinking", false},      {"canThink", false},
           {"maxContext", nullptr},  {"effort", custom->effort ? json(*custom->effort) : json(nullptr)}};
  } else {
    out = local;
  }
  json customs = json::array();
  for (const auto& e : model.customs()) customs.push_back(custom_view(model, e));
  auto access = model.custom_access();
  // These keys are set after the copy, so they are added on top of whichever fields were chosen
  // above.
  out["source"] = source == am::Source::custom ? "custom" : "local";
  out["alias"] = am::kActiveAlias;
  out["local"] = std::move(local);
  out["custom"] = custom ? custom_view(model, *custom) : json(nullptr);
  out["customs"] = std::move(customs);
  out["activeCustom"] = custom ? json(custom->id) : json(nullptr);
  out["appDefaults"] = am::to_api_json(model.app_defaults());
  out["customAccess"] = access ? json(*access) : json(nullptr);
  // "inCatalog" appears only when a model is active.
  if (active) out["inCatalog"] = catalog.allows(*active);
  return out;
}

}  // namespace

// Only whether a key exists for the endpoint's base URL reaches the view.
json custom_view(const am::ActiveModel& model, const am::CustomEndpoint& endpoint) {
  return am::endpoint_view(endpoint, model.key_for(endpoint.base_url).has_value());
}

asio::awaitable<json> llm_state_from(std::shared_ptr<am::ActiveModel> model,
                                     std::shared_ptr<engine_core::catalog::CatalogStore> catalog,
                                     bool running) {
  auto active = model->active();
  am::Info facts;
  // Live facts are asked for only while the runtime runs, so building the state never waits on a
  // stopped runtime.
  if (active && running) {
    auto lookup = am::model_info(*model, *active);
    facts = co_await std::move(lookup);
  } else if (active) {
    facts = model->cached_info(*active).value_or(am::Info{});
  }
  // The pointers point into this frame, which outlives the blocking call.
  auto build = [m = model.get(), c = catalog.get(), a = &active, f = &facts] {
    return assemble(*m, *c, *a, *f);
  };
  auto state = co_await io::blocking(build);
  co_return state;
}

asio::awaitable<json> llm_state(std::shared_ptr<api::AppState> state) {
  auto running = co_await state->ollama.is_running();
  auto built = llm_state_from(state->active_model, state->catalog, running);
  auto out = co_await std::move(built);
  co_return out;
}

http::Response change_error(std::uint16_t status, std::string_view code, am::ChangeError error) {
  // An unsaved change ignores `status` and takes api::unsaved with the same code.
  if (error.unsaved) return api::unsaved("llm", std::move(error.message), code);
  return api::api_error(status, code, std::move(error.message));
}

}  // namespace zorvelle_engine::llm_api
