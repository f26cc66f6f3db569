/*
 * Serves the teams and agents routes over the shared teams store held in AppState. Each handler
 * reads its body with the strict reader and checks which app is calling. It then changes the store
 * either directly or, for saving a team and importing, through a task that run_team_job runs on
 * the blocking pool. After every successful change, emit_teams_changed reads a fresh overview back
 * from the store, so the event carries the assignments as they stand after the change. Store
 * refusals become 400 "invalid_team" answers, and failed writes become "unsaved" answers.
 */
#include "teams/teams_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace zorvelle_engine::teams_api {

namespace asio = boost::asio;
namespace teams = engine_core::teams;
namespace strict = engine_core::active_model::strict;

namespace {

// The only caller app that may read or choose the team of another app in get_my_team and
// assign_team.
constexpr std::string_view kHub = "hub";
// The apps that use the starter team unless they chose another.
constexpr std::string_view kListedApps[] = {"ide", "cli", "cloud"};

// Body of assign_team: app is optional and falls back to the caller, while teamId is required.
struct AssignBody {
  std::optional<std::string> app;
  std::string team_id;
};

// Body of put_team: both name and members must be present.
struct TeamBody {
  std::string name;
  std::vector<teams::Member> members;
};

// walk hands the lambda the index into known of each key it meets and marks it in seen: index 0
// fills app, the other fills team_id. require then insists on index 1, so {"app":"ide"} alone is
// refused even though every key in it was read.
strict::Status read_into(AssignBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"app", "teamId"};
  if (!n.is_object()) return strict::invalid_type(n, "struct AssignBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.app, v);
    return strict::read_into(out.team_id, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {1});
}

// The same pattern with both indices required, so a body with a name but no members, or the
// reverse, is refused.
strict::Status read_into(TeamBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"name", "members"};
  if (!n.is_object()) return strict::invalid_type(n, "struct TeamBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.name, v);
    return strict::read_into(out.members, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0, 1});
}

// A request without a caller falls back to the app of a default-constructed Caller rather than
// failing here.
std::string caller_app(const http::Request& req) { return api::caller_of(req).value_or(api::Caller{}).app; }

// For checks made in this file, such as the agent id not matching the address.
http::Response refused(std::string message) {
  return api::api_error(400, "invalid_team", std::move(message));
}

// A change the store refused, or one it could not write (500, with the reason).
http::Response refused(teams::ChangeError error) {
  // Keeps the "invalid_team" code in both cases; only unsaved errors go through api::unsaved,
  // under the "teams" area.
  if (error.unsaved) return api::unsaved("teams", std::move(error.message), "invalid_team");
  return api::api_error(400, "invalid_team", std::move(error.message));
}

http::Response ok_answer() { return http::Response::json(200, R"({"ok":true})"); }

// Label handed to the legacy import: the three listed apps get fixed labels and any other app
// keeps its own name, e.g. "cli" gives "CLI" and "hub" gives "hub".
std::string label_of(std::string_view app) {
  if (app == "ide") return "IDE";
  if (app == "cli") return "CLI";
  if (app == "cloud") return "Cloud";
  return std::string(app);
}

// The outcome of a blocking-pool job: the team (announced, then answered), the store's
// refusal, or 500 when the job itself broke.
template <class Task>
asio::awaitable<http::Response> run_team_job(std::shared_ptr<api::AppState> state, Task& task) {
  // Stays empty only when the blocking job threw. This keeps a broken job apart from a store
  // refusal, which arrives as an engaged outcome holding an error.
  std::optional<teams::Changed<teams::Team>> outcome;
  std::string broke;
  try {
    outcome = co_await io::blocking(task);
  } catch (const std::exception& e) {
    broke = e.what();
  }
  if (!outcome) co_return api::api_error(500, "internal", std::move(broke));
  // The event is sent only after a success, before the answer is built from the saved team.
  if (!*outcome) co_return refused(std::move(outcome->error()));
  emit_teams_changed(*state);
  co_return team_answer(std::move(**outcome));
}

}  // namespace

// Called on the blocking pool by run_team_job; the store's result goes back to the handler as it
// is.
teams::Changed<teams::Team> SaveTeamTask::operator()() {
  return store->save_team(std::move(id), name, std::move(members));
}

teams::Changed<teams::Team> ImportTask::operator()() {
  return store->import_legacy(app, label, std::move(body));
}

// Built from a fresh overview of the listed apps rather than from the request, so a change that
// moved several assignments is reported whole, one key per app.
void emit_teams_changed(const api::AppState& state) {
  auto overview = state.teams->overview(kListedApps);
  nlohmann::json assignments = nlohmann::json::object();
  for (auto& [app, team] : overview.assignments) assignments[app] = std::move(team);
  state.events.emit("teams.changed", {{"assignments", std::move(assignments)}});
}

http::Response team_answer(teams::Team team) {
  return http::Response::json(200, teams::compact(teams::to_json(team)));
}

// Open to any caller: the overview for the listed apps, with no Hub check.
asio::awaitable<http::Response> get_teams(std::shared_ptr<api::AppState> state, http::Request) {
  co_return http::Response::json(200, teams::compact(teams::to_json(state->teams->overview(kListedApps))));
}

// A malformed query is answered with query_fields' own error. E.g. the Hub asking ?app=cli gets
// cli's team, while cli asking ?app=ide still gets cli's.
asio::awaitable<http::Response> get_my_team(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = caller_app(req);
  auto query = http::query_fields(req, {"app"});
  if (!query) co_return std::move(query.error());
  auto named = query->find("app");
  // Only the Hub may look at another app's team; anyone else gets their own.
  std::string app = caller == kHub && named != query->end() ? named->second : caller;
  co_return team_answer(state->teams->for_app(app));
}

// A caller that is not the Hub may only name itself: {"app":"cli"} from cli passes, but from ide
// it gets 403. The store's assign decides whether teamId exists, and the answer is the app's team
// read back after the event.
asio::awaitable<http::Response> assign_team(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = caller_app(req);
  auto body = api::strict_body<AssignBody>(req);
  if (!body) co_return std::move(body.error());
  if (body->app && *body->app != caller && caller != kHub)
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can choose the team of another app.");
  std::string app = body->app.value_or(caller);
  if (auto done = state->teams->assign(app, body->team_id); !done) co_return refused(std::move(done.error()));
  emit_teams_changed(*state);
  co_return team_answer(state->teams->for_app(app));
}

// Imports always into the caller's own app, labelled by label_of; the parse happens here and the
// store work on the blocking pool.
asio::awaitable<http::Response> import_teams(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = caller_app(req);
  auto body = api::strict_body<teams::LegacyStore>(req);
  if (!body) co_return std::move(body.error());
  ImportTask task{state->teams, caller, label_of(caller), std::move(*body)};
  co_return co_await run_team_job(state, task);
}

// The team id comes from the address; name and members come from the checked body.
asio::awaitable<http::Response> put_team(std::shared_ptr<api::AppState> state, http::Request req) {
  std::string id(req.param("id"));
  auto body = api::strict_body<TeamBody>(req);
  if (!body) co_return std::move(body.error());
  SaveTeamTask task{state->teams, std::move(id), std::move(body->name), std::move(body->members)};
  co_return co_await run_team_job(state, task);
}

// Runs on the calling thread, unlike saving; a refusal or failed write goes through the
// ChangeError overload of refused.
asio::awaitable<http::Response> delete_team(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto done = state->teams->delete_team(req.param("id")); !done)
    co_return refused(std::move(done.error()));
  emit_teams_changed(*state);
  co_return ok_answer();
}

// The body's id must equal the address id, else 400. The answer is the agent as the store saved
// it, not the body.
asio::awaitable<http::Response> put_agent(std::shared_ptr<api::AppState> state, http::Request req) {
  std::string id(req.param("id"));
  auto body = api::strict_body<teams::Blueprint>(req);
  if (!body) co_return std::move(body.error());
  if (body->id != id) co_return refused("The agent id does not match the address.");
  auto saved = state->teams->save_agent(std::move(*body));
  if (!saved) co_return refused(std::move(saved.error()));
  emit_teams_changed(*state);
  co_return http::Response::json(200, teams::compact(teams::to_json(*saved)));
}

asio::awaitable<http::Response> delete_agent(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto done = state->teams->delete_agent(req.param("id")); !done)
    co_return refused(std::move(done.error()));
  emit_teams_changed(*state);
  co_return ok_answer();
}

}  // namespace zorvelle_engine::teams_api
