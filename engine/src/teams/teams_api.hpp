#pragma once
// The teams and agents routes: the overview, an app's team, choosing it, the one-time
// import of an app's older presets, and saving or deleting teams and agents. Every
// successful change is announced as "teams.changed".
#include "host/app_state.hpp"

#include <engine_core/teams/teams.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zorvelle_engine::teams_api {

inline constexpr std::size_t kImportBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTeamBodyLimit = 2 * 1024 * 1024;

// Work for the blocking pool; each owns its share of the store and its inputs.
struct SaveTeamTask {
  std::shared_ptr<engine_core::teams::Teams> store;
  std::string id;
  std::string name;
  std::vector<engine_core::teams::Member> members;
  engine_core::teams::Changed<engine_core::teams::Team> operator()();
};

struct ImportTask {
  std::shared_ptr<engine_core::teams::Teams> store;
  std::string app;
  std::string label;
  engine_core::teams::LegacyStore body;
  engine_core::teams::Changed<engine_core::teams::Team> operator()();
};

// "teams.changed" with the assignments as they stand now.
void emit_teams_changed(const api::AppState& state);
http::Response team_answer(engine_core::teams::Team team);

boost::asio::awaitable<http::Response> get_teams(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_my_team(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> assign_team(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> import_teams(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_team(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> delete_team(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_agent(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> delete_agent(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::teams_api
