/*
 * Keeps users' custom agents, saved teams and the team each app uses, all in one JSON file.
 * Teams::at loads the file. Each change takes the mutex, copies the state, edits it in place, and
 * then calls commit_locked, which either writes the file or restores the copy, so a failed change
 * leaves memory as it was. The built-in starter team is not stored unless the user saves over its
 * id: all_teams adds it on read, and an app with no assignment uses it. validate_members is the
 * gate for team members: it cleans text, settles instance ids, marks edits against the source
 * blueprint and puts one supervisor first.
 */
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/teams/teams.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace engine_core::teams {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameChars = 60;
constexpr std::size_t kToolChars = 64;
constexpr std::string_view kSupervisor = "Supervisor";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Underscore is allowed too, so ids from new_id such as team_<hex> pass.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_id_char);
}

// App names are 1 to 32 bytes of lowercase ASCII letters, digits and hyphens.
bool valid_app(std::string_view app) {
  return !app.empty() && app.size() <= 32 && std::all_of(app.begin(), app.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The result is the prefix, an underscore and the hex of the first 5 random bytes.
std::string new_id(std::string_view prefix) {
  auto bytes = random::uuid_v4_bytes();
  return fmt::format("{}_{}", prefix, random::hex(bytes.data(), 5));
}

// Example: "héllo" with max_chars 2 counts h and the lead byte of é, skips é's continuation byte,
// and stops at the first l (i = 3), giving "hé".
std::string clean_text(std::string_view s, std::size_t max_chars) {
  s = text::trim(s);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a code point
    // The cut falls at the start of code point max_chars + 1. With max_chars 0, any non-empty text
    // gives an empty result.
    if (chars++ == max_chars) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// Sorted and unique, so two lists holding the same tools compare equal.
std::vector<std::string> clean_tools(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    auto cleaned = clean_text(t, kToolChars);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A fresh, unmodified member that copies every field of the blueprint.
Member member_from_blueprint(const Blueprint& b, std::string instance_id) {
  return Member{std::move(instance_id),
                b.id,
                b.name,
                b.system_prompt,
                b.allowed_tools,
                b.color,
                b.icon,
                b.agent_class,
                false,
                b.enable_small_talk};
}

// The file gets owner-only permissions. A folder failure is returned as it is, while a write
// failure gets a prefix.
std::optional<std::string> write_teams_file(const fs::path& path, const Stored& state) {
  if (auto err = files::create_dirs(path.parent_path())) return err;
  if (auto err = files::write_atomic(path, file_text(state), 0600))
    return fmt::format("Could not save teams: {}", *err);
  return std::nullopt;
}

std::shared_ptr<Teams> Teams::at(fs::path path) {
  Stored state;
  bool unreadable = false;
  if (auto bytes = files::read_regular(path, files::kMaxStoreFileBytes)) {
    auto tree = strict::parse(*bytes);
    Stored read;
    if (tree && read_into(read, *tree))
      state = std::move(read);
    else
      unreadable = true;
  } else {
    // A file that is there but does not read (no permission, a folder in its place) is
    // kept as well as one that does not parse.
    std::error_code ec;
    // symlink_status counts a dangling link as present. On any error other than not found the type
    // is none, which also counts as present.
    unreadable = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  }
  return std::shared_ptr<Teams>(new Teams(std::move(path), std::move(state), unreadable));
}

Teams::Teams(fs::path path, Stored state, bool keep_unreadable)
    : path_(std::move(path)),
      defaults_(builtin_defaults()),
      state_(std::move(state)),
      keep_unreadable_(keep_unreadable) {}

const Blueprint* Teams::builtin(std::string_view id) const {
  for (const auto& b : defaults_.blueprints)
    if (b.id == id) return &b;
  return nullptr;
}

Status Teams::write_locked() {
  // keep_unreadable_ is cleared only after the set-aside succeeds, so a failed attempt is tried
  // again on the next write.
  if (keep_unreadable_) {
    // The user's unreadable file is all that is left of their agents and teams: keep it.
    if (auto err = files::set_aside_bad(path_))
      return std::unexpected(fmt::format("Could not save teams: {}", *err));
    keep_unreadable_ = false;
  }
  if (auto err = write_teams_file(path_, state_)) return std::unexpected(std::move(*err));
  return {};
}

// decided carries the outcome of the change itself. A refused change is never written. A failed
// write also restores before, and only in that case is the error's second field true.
Changed<void> Teams::commit_locked(Stored before, Status decided) {
  const bool refused = !decided;
  if (decided) decided = write_locked();
  if (!decided) {
    state_ = std::move(before);
    return std::unexpected(ChangeError{std::move(decided.error()), !refused});
  }
  return {};
}

Changed<Blueprint> Teams::save_agent(Blueprint agent) {
  auto refused = [](std::string message) { return std::unexpected(ChangeError{std::move(message)}); };
  // Checked before the lock, because builtin reads only defaults_, which is set at construction.
  if (!valid_id(agent.id) || builtin(agent.id))
    return refused("Invalid agent id. Built-in agents cannot be changed; add a copy instead.");
  agent.name = clean_text(agent.name, kNameChars);
  if (agent.name.empty()) return refused("Give the agent a name.");
  if (agent.system_prompt.size() > kMaxPromptBytes) return refused("The instructions are too long.");
  agent.allowed_tools = clean_tools(agent.allowed_tools);

  std::lock_guard lock(mu_);
  Stored before = state_;
  auto& agents = state_.custom_agents;
  auto same =
      std::find_if(agents.begin(), agents.end(), [&](const Blueprint& b) { return b.id == agent.id; });
  // An agent with an existing id replaces that agent; a new id is appended, subject to kMaxAgents.
  if (same != agents.end())
    *same = agent;
  else if (agents.size() >= kMaxAgents)
    return refused(fmt::format("You can keep up to {} agents.", kMaxAgents));
  else
    agents.push_back(agent);
  if (auto c = commit_locked(std::move(before), {}); !c) return std::unexpected(std::move(c.error()));
  return agent;
}

Changed<void> Teams::delete_agent(std::string_view id) {
  if (builtin(id)) return std::unexpected(ChangeError{"Built-in agents cannot be removed."});
  std::lock_guard lock(mu_);
  Stored before = state_;
  // Members already made from this agent keep their own copies; validate_members will later find
  // no source for them and mark them modified.
  auto removed = std::erase_if(state_.custom_agents, [&](const Blueprint& b) { return b.id == id; });
  if (removed == 0) return std::unexpected(ChangeError{"This agent does not exist."});
  return commit_locked(std::move(before), {});
}

Result<std::vector<Member>> Teams::validate_members(std::vector<Member> members,
                                                    const std::vector<Blueprint>& custom) const {
  if (members.empty()) return std::unexpected("A team needs at least one agent.");
  if (members.size() > kMaxMembers)
    return std::unexpected(fmt::format("A team can have at most {} agents.", kMaxMembers));
  std::set<std::string> used;
  for (auto& m : members) {
    m.name = clean_text(m.name, kNameChars);
    if (m.name.empty()) return std::unexpected("Every agent needs a name.");
    if (m.system_prompt.size() > kMaxPromptBytes)
      return std::unexpected(fmt::format("{}'s instructions are too long.", m.name));
    m.allowed_tools = clean_tools(m.allowed_tools);
    m.agent_class = clean_text(m.agent_class, 40);
    m.color = clean_text(m.color, 16);
    m.icon = clean_text(m.icon, 40);
    // An instance id that is missing, malformed or already used in this team is replaced, so the
    // ids stay unique within the team.
    if (!valid_id(m.instance_id) || used.contains(m.instance_id)) m.instance_id = new_id("inst");
    used.insert(m.instance_id);

    const Blueprint* from = builtin(m.blueprint_id);
    if (!from)
      for (const auto& b : custom)
        if (b.id == m.blueprint_id) {
          from = &b;
          break;
        }
    // A member with no known source blueprint always counts as modified.
    if (!from) {
      m.is_modified = true;
    } else {
      // The source's tools are sorted to match the member's cleaned list. enableSmallTalk is not
      // part of the comparison.
      auto tools = from->allowed_tools;
      std::sort(tools.begin(), tools.end());
      m.is_modified = !(m.name == from->name && m.system_prompt == from->system_prompt &&
                        m.agent_class == from->agent_class && m.color == from->color &&
                        m.icon == from->icon && m.allowed_tools == tools);
    }
  }

  // Example: [A, S1, B, S2] becomes [S1, A, B]. The first supervisor leads, and any other
  // supervisors are dropped.
  auto first = std::find_if(members.begin(), members.end(),
                            [](const Member& m) { return m.agent_class == kSupervisor; });
  if (first != members.end()) {
    Member lead = std::move(*first);
    members.erase(first);
    std::erase_if(members, [](const Member& m) { return m.agent_class == kSupervisor; });
    members.insert(members.begin(), std::move(lead));
    return members;
  }
  // With no supervisor in the team, a fresh copy of the first built-in supervisor is put at the
  // front.
  for (const auto& b : defaults_.blueprints)
    if (b.agent_class == kSupervisor) {
      members.insert(members.begin(), member_from_blueprint(b, new_id("supervisor")));
      return members;
    }
  return std::unexpected("No supervisor agent is available.");
}

Changed<Team> Teams::save_team(std::string id, std::string_view name, std::vector<Member> members) {
  if (!valid_id(id)) return std::unexpected(ChangeError{"Invalid team id."});
  std::lock_guard lock(mu_);
  Stored before = state_;
  auto team = put_team_locked(std::move(id), name, std::move(members));
  if (!team) return std::unexpected(ChangeError{std::move(team.error())});
  if (auto c = commit_locked(std::move(before), {}); !c) return std::unexpected(std::move(c.error()));
  return std::move(*team);
}

Result<Team> Teams::put_team_locked(std::string id, std::string_view name, std::vector<Member> members) {
  // The caller must hold mu_ and commit afterwards: the team is placed in state_ but not written.
  // The same id replaces an existing team, and a new id is appended, subject to kMaxTeams.
  Team team{std::move(id), clean_text(name, kNameChars), {}, 0};
  if (team.name.empty()) return std::unexpected("Give the team a name.");
  auto valid = validate_members(std::move(members), state_.custom_agents);
  if (!valid) return std::unexpected(std::move(valid.error()));
  team.members = std::move(*valid);
  team.updated_at = now_ms();
  auto& teams = state_.teams;
  auto same = std::find_if(teams.begin(), teams.end(), [&](const Team& t) { return t.id == team.id; });
  if (same != teams.end())
    *same = team;
  else if (teams.size() >= kMaxTeams)
    return std::unexpected(fmt::format("You can keep up to {} teams.", kMaxTeams));
  else
    teams.push_back(team);
  return team;
}

Changed<void> Teams::delete_team(std::string_view id) {
  std::lock_guard lock(mu_);
  Stored before = state_;
  auto removed = std::erase_if(state_.teams, [&](const Team& t) { return t.id == id; });
  // The starter id may be deleted even when it is not stored, and the commit writes either way.
  // Removing a stored copy returns the starter to its built-in form. Its assignments are left
  // alone, since assign_locked never stores one for the starter.
  bool starter = id == kStarterId;
  if (removed == 0 && !starter) return std::unexpected(ChangeError{"This team does not exist."});
  if (!starter) std::erase_if(state_.assignments, [&](const auto& entry) { return entry.second == id; });
  return commit_locked(std::move(before), {});
}

Team Teams::starter_team() const {
  // Instance ids are fixed, so two builds of the starter compare equal. Starter ids that are not
  // among the built-ins are skipped.
  Team team{std::string(kStarterId), "Starter team", {}, 0};
  for (const auto& id : defaults_.starter)
    if (const Blueprint* b = builtin(id))
      team.members.push_back(
          member_from_blueprint(*b, b->agent_class == kSupervisor ? "supervisor_starter" : "inst_" + b->id));
  return team;
}

std::vector<Team> Teams::all_teams(const Stored& state) const {
  std::vector<Team> all = state.teams;
  // A stored team with the starter id replaces the built one; otherwise the built one goes first.
  bool stored_starter = std::any_of(all.begin(), all.end(), [](const Team& t) { return t.id == kStarterId; });
  if (!stored_starter) all.insert(all.begin(), starter_team());
  return all;
}

Changed<void> Teams::assign(std::string_view app, std::string_view team_id) {
  std::lock_guard lock(mu_);
  Stored before = state_;
  auto assigned = assign_locked(app, team_id);
  return commit_locked(std::move(before), std::move(assigned));
}

Status Teams::assign_locked(std::string_view app, std::string_view team_id) {
  if (!valid_app(app)) return std::unexpected("Invalid app.");
  auto all = all_teams(state_);
  if (std::none_of(all.begin(), all.end(), [&](const Team& t) { return t.id == team_id; }))
    return std::unexpected("This team does not exist.");
  // The starter is the default, so assigning it removes the app's entry instead of storing one.
  if (team_id == kStarterId)
    state_.assignments.erase(std::string(app));
  else
    state_.assignments.insert_or_assign(std::string(app), std::string(team_id));
  return {};
}

Team Teams::for_app(std::string_view app) const {
  std::lock_guard lock(mu_);
  return for_app_locked(app);
}

Team Teams::for_app_locked(std::string_view app) const {
  auto all = all_teams(state_);
  auto entry = state_.assignments.find(std::string(app));
  std::string_view wanted = entry == state_.assignments.end() ? kStarterId : std::string_view(entry->second);
  for (auto& t : all)
    if (t.id == wanted) return std::move(t);
  // Reached when the assigned id is no longer among all the teams.
  return starter_team();
}

Overview Teams::overview(std::span<const std::string_view> apps) const {
  std::lock_guard lock(mu_);
  auto all = all_teams(state_);
  const Team fresh = starter_team();
  Overview o;
  for (const auto& b : defaults_.blueprints) o.agents.push_back({b, true});
  for (const auto& b : state_.custom_agents) o.agents.push_back({b, false});
  for (auto& t : all) {
    TeamView view;
    view.built_in = t.id == kStarterId;
    // modified is true only for the starter, and only when its members differ from a freshly built
    // starter.
    view.modified = view.built_in && t.members != fresh.members;
    std::set<std::string> used;
    for (const auto& [app, team] : state_.assignments)
      if (team == t.id) used.insert(app);
    // Apps without an assignment use the starter, so they are listed under it.
    if (view.built_in)
      for (auto app : apps)
        if (!state_.assignments.contains(std::string(app))) used.emplace(app);
    view.used_by.assign(used.begin(), used.end());
    view.team = std::move(t);
    o.teams.push_back(std::move(view));
  }
  o.assignments = state_.assignments;
  return o;
}

}  // namespace engine_core::teams
