/*
 * Brings an app's saved agents and team presets from the older format into the teams store, once
 * per app. import_legacy takes the store's lock and snapshots the state. take_over_locked then
 * adds the blueprints, the presets and the app's active team, and everything is committed in one
 * write or rolled back. The app's name is recorded in imported only as the last step, so an import
 * that fails can run again.
 */
#include <engine_core/common/time.hpp>
#include <engine_core/teams/teams.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace engine_core::teams {

using strict::Node;

// Legacy members may lack an instance id, which the Member reader requires, so such objects get a
// fresh one before reading. keys and items are parallel lists and are appended together. A value
// that still does not read as a Member is dropped rather than failing the whole preset.
std::vector<Member> legacy_members(std::vector<Node> values) {
  std::vector<Member> out;
  for (auto& v : values) {
    if (v.is_object() && std::find(v.keys.begin(), v.keys.end(), "instanceId") == v.keys.end()) {
      Node id;
      id.type = Node::Type::string;
      id.s = new_id("inst");
      v.keys.emplace_back("instanceId");
      v.items.push_back(std::move(id));
    }
    Member m;
    if (read_into(m, v)) out.push_back(std::move(m));
  }
  return out;
}

Changed<Team> Teams::import_legacy(std::string_view app, std::string_view label, LegacyStore legacy) {
  // One hold of the lock and one write: an import that fails leaves the store as it was,
  // so a retry cannot take the presets over a second time, and overlapping imports for
  // one app take them over once.
  std::lock_guard lock(mu_);
  // The app was already imported, so nothing is written and the app's current team is returned.
  if (state_.imported.contains(std::string(app))) return for_app_locked(app);
  Stored before = state_;
  auto taken = take_over_locked(app, label, std::move(legacy));
  if (auto c = commit_locked(std::move(before), std::move(taken)); !c)
    return std::unexpected(std::move(c.error()));
  return for_app_locked(app);
}

Status Teams::take_over_locked(std::string_view app, std::string_view label, LegacyStore legacy) {
  auto& agents = state_.custom_agents;
  for (auto& b : legacy.blueprints) {
    bool taken = std::any_of(agents.begin(), agents.end(), [&](const Blueprint& a) { return a.id == b.id; });
    // Blueprints are skipped without error when their id is invalid, built in or already kept, or
    // when kMaxAgents is reached.
    if (!valid_id(b.id) || builtin(b.id) || taken || agents.size() >= kMaxAgents) continue;
    agents.push_back(std::move(b));
  }
  for (auto& preset : legacy.presets) {
    // Presets are checked against the custom agents, including any just added. A preset that fails
    // validation, or that arrives after kMaxTeams is reached, is skipped.
    auto members = validate_members(legacy_members(std::move(preset.instances)), state_.custom_agents);
    if (!members || state_.teams.size() >= kMaxTeams) continue;
    auto name = clean_text(preset.name, 60);
    if (name.empty()) name = "Saved team";
    state_.teams.push_back(Team{new_id("team"), std::move(name), std::move(*members), now_ms()});
  }

  const Team starter = starter_team();
  auto working = validate_members(legacy.active_instances, state_.custom_agents);
  // The active team counts as the starter when it is empty, when it does not validate, or when it
  // has the same blueprints in the same order with none edited. In that case no team is saved and
  // the app stays on the starter.
  bool is_starter = legacy.active_instances.empty() || !working ||
                    (working->size() == starter.members.size() &&
                     std::equal(working->begin(), working->end(), starter.members.begin(),
                                [](const Member& a, const Member& b) {
                                  return a.blueprint_id == b.blueprint_id && !a.is_modified;
                                }));
  if (!is_starter) {
    // Any other active team is saved as "<label> team" and assigned to the app. An error here
    // fails the whole import, and the commit rolls it back.
    auto saved =
        put_team_locked(new_id("team"), fmt::format("{} team", label), std::move(legacy.active_instances));
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (auto a = assign_locked(app, saved->id); !a) return a;
  }
  state_.imported.emplace(app);
  return {};
}

}  // namespace engine_core::teams
