/*
 * Provides the HTTP routes for the local side of the model choice and the fall-back after a load
 * failure. Request bodies go through body_of, which runs the server's JSON check and then a strict
 * record reader. Each change that is stored ends in publish, which rebuilds the LLM state, emits
 * "llm.changed" and returns the state. set_active_route checks the catalog and the runtime's
 * installed models, stores the choice, then prepares the model. llm_settings_route starts the
 * runtime, fetches the model's facts and lets decide_settings clamp the window and test it against
 * the GPU budget inside ActiveModel::change. load_fallback first drops the draft model, and only
 * failing that reverts an over-limit window.
 */
#include "model_choice/local_model_routes.hpp"

#include "host/errors.hpp"
#include "host/engine_log.hpp"
#include "model_choice/llm_api/custom_access.hpp"
#include "model_choice/llm_api/state.hpp"

#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/hardware/context_fit.hpp>
#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>
#include <io/task.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
namespace fit = engine_core::context_fit;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

// The first context step serves as the lower clamp for windows, and a window of this size skips
// the GPU check.
constexpr std::uint32_t kSmallestWindow = fit::kContextSteps.front();

struct ActiveBody {
  std::optional<std::string> model;
};

struct LlmSettingsBody {
  std::optional<std::uint32_t> context_length;
  std::optional<bool> thinking;
  std::optional<bool> allow_over_limit;
};

// The reader has a single known key, so the index is ignored.
strict::Status read_into(ActiveBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"model"};
  if (n.type != strict::Node::Type::object) return strict::invalid_type(n, "struct ActiveBody");
  std::vector<bool> seen;
  return strict::walk(n, known, seen,
                      [&](std::size_t, const strict::Node& v) { return strict::read_into(out.model, v); });
}

// The order of `known` must match the branches below: index 0 is the context length, index 1
// thinking, and any other index allowOverLimit.
strict::Status read_into(LlmSettingsBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"contextLength", "thinking", "allowOverLimit"};
  if (n.type != strict::Node::Type::object) return strict::invalid_type(n, "struct LlmSettingsBody");
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.context_length, v);
    if (k == 1) return strict::read_into(out.thinking, v);
    return strict::read_into(out.allow_over_limit, v);
  });
}

// The body as the server's JSON extraction reads it: 415, 400, then 422 with the
// record reader's words (a key twice, a negative or fractional number, a wrong type).
template <class T>
std::expected<T, http::Response> body_of(const http::Request& req) {
  // Only the error answer of json_body is used; its parsed value is dropped, and the body is
  // parsed again by the strict parser.
  auto parsed = http::json_body(req);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto tree = strict::parse(req.body);
  if (!tree) return std::unexpected(http::Response::text(400, tree.error()));
  // Value-initialised, so every key missing from the body stays nullopt.
  T out{};
  if (auto r = read_into(out, *tree); !r)
    return std::unexpected(
        http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + r.error()));
  return out;
}

// The shared ending of a change: every app hears of the new state, then the caller gets it.
asio::awaitable<json> publish(std::shared_ptr<AppState> state) {
  auto building = llm_api::llm_state(state);
  auto value = co_await std::move(building);
  state->events.emit("llm.changed", value);
  co_return value;
}

// Divides by 2^30 and keeps one decimal; for example, 8589934592 bytes gives "8.0 GB".
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

// What the settings route decided: the entry to store and whether the window moved.
struct SettingsDecision {
  // Tells the route whether to call invalidate_applied.
  bool window_changed = false;
};

// Decides the new entry of `name` on the record `s` (inside the serialised change, so a
// fall-back landing meanwhile is decided upon, not overwritten). A refusal is the message.
am::Result<SettingsDecision> decide_settings(am::ActiveModel& model, am::Saved& s, const std::string& name,
                                             const am::Info& facts, const LlmSettingsBody& body) {
  // The current settings are the baseline: a field missing from the body keeps its current value.
  const auto current = model.settings_for(name);
  const auto requested = body.context_length.value_or(current.context_length);
  // A window below the smallest step is raised to it. Otherwise it is capped at max_context, but
  // never below the smallest step. For example, a request of 131072 with max_context 32768 becomes
  // 32768.
  std::uint32_t window = requested;
  if (requested < kSmallestWindow)
    window = kSmallestWindow;
  else if (facts.max_context)
    window = std::min(requested, std::max(*facts.max_context, kSmallestWindow));

  bool over_limit = false;
  auto budget = model.gpu_budget();
  // The check is skipped for the smallest window and whenever layout, weights or budget is
  // unknown, so such a window is accepted unchecked.
  if (facts.layout && facts.weights && budget && window > kSmallestWindow) {
    const auto safe = fit::safe_max(*facts.layout, *facts.weights, *budget);
    const auto need = fit::need(*facts.layout, *facts.weights, window);
    // A saturating add: a `need` close to UINT64_MAX gives UINT64_MAX instead of wrapping to a
    // small number.
    const auto fill = need > UINT64_MAX - budget->other ? UINT64_MAX : need + budget->other;
    const auto limit = fit::usable(*budget);
    const auto percent = fit::percent_of(fill, budget->total);
    bool decided = false;
    // A window above the safe maximum that overfills the GPU but is no larger than the risky
    // maximum needs allowOverLimit. An overfill past the risky maximum, or at or below the safe
    // maximum, falls to the refusal after this block.
    if (window > safe && fill > limit) {
      const auto risky = fit::risky_max(safe, facts.max_context);
      if (window <= risky) {
        // An absent flag and false are treated alike.
        if (body.allow_over_limit != true)
          return std::unexpected(
              fmt::format("A {}K window would fill {}% of your {}. The model can crash or slow down. Confirm "
                          "the warning in "
                          "Zorvelle Hub > Settings > Models to use it anyway.",
                          window / 1024, percent, budget->gpu));
        // The window is accepted and marked as over the limit.
        over_limit = true;
        decided = true;
      }
    }
    // The refusal suggests the safe maximum in K, using integer division; for example, a safe
    // maximum of 40960 shows as 40K.
    if (!decided && fill > limit)
      return std::unexpected(fmt::format(
          "A {}K window would fill {}% of your {} ({}, other programs use {}). Over {}% the model can "
          "crash. Pick {}K or smaller.",
          window / 1024, percent, budget->gpu, gigabytes(budget->total), gigabytes(budget->other),
          fit::kLimitPercent, safe / 1024));
  }

  am::ModelSettings entry;
  entry.context_length = window;
  // Thinking is forced off for a model that cannot think, even when the body asks for it.
  entry.thinking = body.thinking.value_or(current.thinking) && facts.can_think;
  // no_draft survives only while the window is unchanged, so any window change turns the draft
  // model back on.
  entry.no_draft = window == current.context_length && current.no_draft;
  entry.over_limit = over_limit;
  s.settings.insert_or_assign(name, entry);
  // The flag compares the clamped window, not the requested one, with the current window.
  return SettingsDecision{window != current.context_length};
}

}  // namespace

asio::awaitable<http::Response> llm_state_route(std::shared_ptr<AppState> state, http::Request req) {
  auto ex = co_await asio::this_coro::executor;
  // The refresh is spawned on its own; the answer does not wait for it.
  io::spawn(ex, access_refresh_task(state), "custom access refresh");
  auto building = llm_api::llm_state(state);
  auto value = co_await std::move(building);
  co_return http::json_response(200, value);
}

asio::awaitable<http::Response> set_active_route(std::shared_ptr<AppState> state, http::Request req) {
  auto body = body_of<ActiveBody>(req);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> name;
  // The name is trimmed. An absent "model" passes nullopt to set_active, which clears the choice
  // and skips the checks below.
  if (body->model) name = std::string(engine_core::text::trim(*body->model));

  std::vector<std::string> installed;
  if (name) {
    // The catalog is checked before the runtime is asked, so a refused name costs no runtime call.
    if (!state->catalog->allows(*name))
      co_return api_error_str(403, "not_in_catalog", "Only models from the Zorvelle catalog can be used.");
    auto listing = engine_core::ollama::list_models(state->ollama);
    auto models = co_await std::move(listing);
    if (!models) co_return api_error(503, "runtime_unavailable", models.error());
    // Names with this prefix are left out of the installed list handed to set_active.
    for (const auto& m : *models)
      if (!m.name.starts_with("zorvelle/")) installed.push_back(m.name);
  }

  auto* model = state->active_model.get();
  // `name` and `installed` live in the frame until the blocking call returns.
  auto choose = [model, n = &name, i = &installed] { return model->set_active(*n, *i); };
  auto chosen = co_await io::blocking(choose);
  if (!chosen) co_return llm_api::change_error(400, "invalid_model", std::move(chosen.error()));

  // The model is prepared only when one is still active after the change.
  if (model->active()) {
    auto preparing = model->apply();
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      // The choice stays stored, so every app must see it even though it did not load.
      auto told = publish(state);
      (void)co_await std::move(told);
      // The state is published first, then the caller gets 502.
      co_return api_error(502, "model_prepare_failed", prepared.error());
    }
  }
  auto told = publish(state);
  auto value = co_await std::move(told);
  co_return http::json_response(200, value);
}

asio::awaitable<http::Response> llm_settings_route(std::shared_ptr<AppState> state, http::Request req) {
  auto body = body_of<LlmSettingsBody>(req);
  if (!body) co_return std::move(body.error());
  // Unlike llm_state, this route starts the runtime, because it needs live facts.
  auto started = co_await state->ollama.ensure_running();
  if (!started) co_return api_error(503, "runtime_unavailable", started.error());
  auto* model = state->active_model.get();
  auto active = model->active();
  if (!active) co_return api_error_str(400, "invalid_settings", "Pick a model first.");
  auto lookup = am::model_info(*model, *active);
  auto facts = co_await std::move(lookup);

  // The GPU values are refreshed on the blocking pool right before the change, so decide_settings
  // works from current values.
  auto change = [model, name = &*active, f = &facts, b = &*body] {
    model->refresh_gpu();
    return model->change([&](am::Saved& s) { return decide_settings(*model, s, *name, *f, *b); });
  };
  auto decided = co_await io::blocking(change);
  if (!decided) co_return llm_api::change_error(400, "invalid_settings", std::move(decided.error()));
  // Only a moved window invalidates the applied model; a change to thinking alone does not.
  if (decided->window_changed) model->invalidate_applied();
  auto told = publish(state);
  auto value = co_await std::move(told);
  co_return http::json_response(200, value);
}

asio::awaitable<bool> load_fallback(std::shared_ptr<AppState> state) {
  auto* model = state->active_model.get();
  // Dropping the draft model is tried first. The over-limit revert runs only when nothing was
  // dropped.
  auto without_draft = [model] { return model->disable_draft(); };
  bool dropped = co_await io::blocking(without_draft);
  if (dropped) {
    entry::engine_log(
        "the model could not load with its draft model; retrying without it (Hub keeps this until the "
        "context "
        "window changes)");
    // Returns without publishing, unlike the revert below.
    co_return true;
  }
  auto back_to_safe = [model] { return model->revert_over_limit(); };
  bool reverted = co_await io::blocking(back_to_safe);
  if (!reverted) co_return false;
  entry::engine_log(
      "the model could not load with the confirmed context window over the GPU limit; back to the safe "
      "window");
  // The revert changes the stored window, so the new state is published before returning true.
  auto told = publish(state);
  (void)co_await std::move(told);
  co_return true;
}

}  // namespace zorvelle_engine::api
