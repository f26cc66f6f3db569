/*
 * Serves the expert settings the apps share and each app's default model over HTTP. get_expert
 * returns the current expert settings as they are. put_expert reads a strict patch, applies it on
 * the blocking pool, emits "llm.expert" and returns the result. post_app_default works out which
 * app is meant from the caller and the body, and refuses a change to another app's default unless
 * the caller is "hub". It then parses the optional choice, stores it on the blocking pool,
 * rebuilds the whole LLM state, emits it as "llm.changed" and returns it. Both writers answer
 * failures through change_error, so a change that could not be saved answers differently from a
 * refused one.
 */
#include "model_choice/llm_api/expert_routes.hpp"

#include "host/app_state.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"
#include "model_choice/llm_api/sessions.hpp"
#include "model_choice/llm_api/state.hpp"

#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <array>

namespace zorvelle_engine::llm_api {

namespace am = engine_core::active_model;

namespace {

// Answered with 403 "hub_only" when a caller other than "hub" names an app that is not its own
// effective id.
constexpr std::string_view kNotOwnDefault =
    "An app can only change its own default. Change other apps in Zorvelle Hub > Settings > Models.";
// Answered with 400 when the trimmed choice does not parse as an am::Choice.
constexpr std::string_view kUnknownChoice =
    "Unknown model choice. Use local:<model>, custom:<id> or zorvelle:<id>.";

}  // namespace

// walk passes the index of the matched key in kKeys, so index 0 fills app and 1 fills choice, and
// every other index fills effort. The order of kKeys must match these branches.
am::strict::Status read_into(AppDefaultBody& out, const am::strict::Node& n) {
  static constexpr std::array<std::string_view, 3> kKeys = {"app", "choice", "effort"};
  if (!n.is_object()) return am::strict::invalid_type(n, "struct AppDefaultBody");
  std::vector<bool> seen;
  return am::strict::walk(n, kKeys, seen, [&](std::size_t k, const am::strict::Node& v) {
    if (k == 0) return am::strict::read_into(out.app, v);
    if (k == 1) return am::strict::read_into(out.choice, v);
    return am::strict::read_into(out.effort, v);
  });
}

// The request is not read: the answer is always 200 with the model's current expert settings.
boost::asio::awaitable<http::Response> get_expert(std::shared_ptr<api::AppState> state, http::Request) {
  co_return http::json_response(200, am::to_api_json(state->active_model->expert()));
}

boost::asio::awaitable<http::Response> put_expert(std::shared_ptr<api::AppState> state, http::Request req) {
  // strict_body yields either the patch or a ready error response, which is returned unchanged.
  auto patch = api::strict_body<am::ExpertPatch>(req);
  if (!patch) co_return std::move(patch.error());

  am::ActiveModel* model = state->active_model.get();
  const am::ExpertPatch* given = &*patch;
  // The lambda holds raw pointers. They stay valid because `state` and `patch` live in the
  // coroutine frame until io::blocking completes.
  auto write = [model, given] { return model->set_expert(*given); };
  auto settings = co_await io::blocking(write);
  // A refused patch answers 400 "invalid_expert"; one that could not be saved takes change_error's
  // unsaved answer instead.
  if (!settings) co_return change_error(400, "invalid_expert", std::move(settings.error()));

  // One JSON value serves as both the event data and the response body, so subscribers and the
  // caller see the same settings.
  auto form = am::to_api_json(*settings);
  state->events.emit("llm.expert", form);
  co_return http::json_response(200, form);
}

boost::asio::awaitable<http::Response> post_app_default(std::shared_ptr<api::AppState> state,
                                                        http::Request req) {
  // Without an identified caller, the app of a default-constructed Caller is used.
  const std::string caller = api::caller_of(req).value_or(api::Caller{}).app;
  auto body = api::strict_body<AppDefaultBody>(req);
  if (!body) co_return std::move(body.error());

  // Compared as sent: white space or letter case never reaches another app's default.
  const std::string me = app_header(caller, req.headers);
  // Without "app" in the body, the target is the caller's effective id. For example, "cli" sending
  // x-engine-app: cli-plus targets "cli-plus".
  const std::string target = body->app.value_or(me);
  // The hub test uses the raw caller id, while the target is compared with the effective id. For
  // example, caller "cli" with body app "editor" gets 403.
  if (caller != "hub" && target != me) co_return api::api_error_str(403, "hub_only", kNotOwnDefault);

  std::optional<am::AppChoice> pick;
  // An absent, empty or all-white-space choice leaves `pick` as nullopt, and that nullopt is what
  // set_app_default receives. Effort is then dropped as well.
  if (body->choice && !engine_core::text::trim(*body->choice).empty()) {
    auto choice = am::Choice::parse(engine_core::text::trim(*body->choice));
    if (!choice) co_return api::api_error_str(400, "invalid_model_choice", kUnknownChoice);
    // Effort is passed on as sent, neither trimmed nor checked here.
    pick = am::AppChoice{std::move(*choice), body->effort};
  }

  am::ActiveModel* model = state->active_model.get();
  const std::string* app = &target;
  const std::optional<am::AppChoice>* chosen = &pick;
  // `target` and `pick` live in the coroutine frame, so the pointers stay valid until the blocking
  // write returns.
  auto write = [model, app, chosen] { return model->set_app_default(*app, *chosen); };
  auto done = co_await io::blocking(write);
  if (!done) co_return change_error(400, "invalid_model_choice", std::move(done.error()));

  // The whole state is rebuilt and broadcast, not just the default, because the state carries
  // "appDefaults".
  auto building = llm_state(state);
  auto view = co_await std::move(building);
  state->events.emit("llm.changed", view);
  co_return http::json_response(200, view);
}

}  // namespace zorvelle_engine::llm_api
