#pragma once
// Agents and teams shared by every app: eight built-in blueprints and the starter list
// compiled in, the user's own part kept in teams.json. One store per engine, one lock;
// every change rewrites the whole file while the lock is still held.
#include <engine_core/model_choice/strict_json.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::teams {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
namespace strict = engine_core::active_model::strict;

inline constexpr std::size_t kMaxAgents = 200;
inline constexpr std::size_t kMaxTeams = 100;
inline constexpr std::size_t kMaxMembers = 25;
inline constexpr std::size_t kMaxPromptBytes = 20000;
inline constexpr std::string_view kStarterId = "starter";

struct Blueprint {
  std::string id;
  std::string name;
  std::string system_prompt;
  std::vector<std::string> allowed_tools;
  std::string color;
  std::string icon;
  std::string agent_class;
  std::optional<bool> enable_small_talk;

  bool operator==(const Blueprint&) const = default;
};

struct Member {
  std::string instance_id;
  std::string blueprint_id;
  std::string name;
  std::string system_prompt;
  std::vector<std::string> allowed_tools;
  std::string color;
  std::string icon;
  std::string agent_class;
  bool is_modified = false;
  std::optional<bool> enable_small_talk;

  bool operator==(const Member&) const = default;
};

struct Team {
  std::string id;
  std::string name;
  std::vector<Member> members;
  std::uint64_t updated_at = 0;

  bool operator==(const Team&) const = default;
};

// The teams file's record and the store's whole mutable state.
struct Stored {
  std::uint32_t format = 0;
  std::vector<Blueprint> custom_agents;
  std::vector<Team> teams;
  std::map<std::string, std::string> assignments;  // app -> team id, byte order
  std::set<std::string> imported;                  // apps whose older presets were taken over

  bool operator==(const Stored&) const = default;
};

struct Defaults {
  std::vector<Blueprint> blueprints;
  std::vector<std::string> starter;
};

// What an app kept before the engine kept teams; instances are sorted out on import.
struct LegacyPreset {
  std::string name;
  std::vector<strict::Node> instances;
};

struct LegacyStore {
  std::vector<Blueprint> blueprints;
  std::vector<LegacyPreset> presets;
  std::vector<Member> active_instances;
};

struct AgentView {
  Blueprint agent;
  bool built_in = false;
};

struct TeamView {
  Team team;
  bool built_in = false;
  bool modified = false;
  std::vector<std::string> used_by;
};

struct Overview {
  std::vector<AgentView> agents;
  std::vector<TeamView> teams;
  std::map<std::string, std::string> assignments;
  std::string starter_id{kStarterId};
};

// Readers: unknown keys skipped, a known key twice fails, null only for enableSmallTalk.
// A record may also be given as an array holding its fields by position.
strict::Status read_into(Blueprint& out, const strict::Node& n);
strict::Status read_into(Member& out, const strict::Node& n);
strict::Status read_into(Team& out, const strict::Node& n);
strict::Status read_into(Stored& out, const strict::Node& n);
strict::Status read_into(LegacyPreset& out, const strict::Node& n);
strict::Status read_into(LegacyStore& out, const strict::Node& n);

// The JSON forms, keys in record order; enableSmallTalk left out when unset.
nlohmann::ordered_json to_json(const Blueprint& b);
nlohmann::ordered_json to_json(const Member& m);
nlohmann::ordered_json to_json(const Team& t);
nlohmann::ordered_json to_json(const Overview& o);
// Compact text of an ordered value, invalid UTF-8 replaced.
std::string compact(const nlohmann::ordered_json& value);
// The teams file's bytes: format 1, two-space indent, UTF-8 kept, no final line end.
std::string file_text(const Stored& state);

// Writes the file whole through "teams.json.tmp" (private); nothing, or the error text.
std::optional<std::string> write_teams_file(const std::filesystem::path& path, const Stored& state);

// 1 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool valid_id(std::string_view id);
// 1 to 32 of a-z, 0-9 and "-".
bool valid_app(std::string_view app);
// "<prefix>_" and 10 random lower-case hex digits.
std::string new_id(std::string_view prefix);
Member member_from_blueprint(const Blueprint& b, std::string instance_id);
// Trimmed (Unicode White_Space), then at most `max_chars` code points.
std::string clean_text(std::string_view s, std::size_t max_chars);
std::vector<std::string> clean_tools(const std::vector<std::string>& tools);

// One preset's instances as members; what cannot be read is skipped.
std::vector<Member> legacy_members(std::vector<strict::Node> values);

// The built-in blueprints and starter list; throws "teams_default.json is valid" when the
// compiled-in document does not read.
const Defaults& builtin_defaults();

// Why a change did not happen: its own checks refused it, or teams.json could not be
// written (`unsaved`); the store then stays as on disk.
struct ChangeError {
  std::string message;
  bool unsaved = false;
};
template <class T>
using Changed = std::expected<T, ChangeError>;

class Teams {
 public:
  // Never fails: a missing or unreadable file gives an empty state. An unreadable file is
  // kept as "teams.json.bad" before the first write replaces it.
  static std::shared_ptr<Teams> at(std::filesystem::path path);

  Changed<Blueprint> save_agent(Blueprint agent);
  Changed<void> delete_agent(std::string_view id);
  Changed<Team> save_team(std::string id, std::string_view name, std::vector<Member> members);
  Changed<void> delete_team(std::string_view id);
  Team starter_team() const;
  Result<std::vector<Member>> validate_members(std::vector<Member> members,
                                               const std::vector<Blueprint>& custom) const;

  Changed<void> assign(std::string_view app, std::string_view team_id);
  Team for_app(std::string_view app) const;
  Overview overview(std::span<const std::string_view> apps) const;

  // Once per app; later calls only answer with the app's team. One that fails (its write
  // included) changes nothing.
  Changed<Team> import_legacy(std::string_view app, std::string_view label, LegacyStore legacy);

  const Defaults& defaults() const { return defaults_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Teams(std::filesystem::path path, Stored state, bool keep_unreadable);

  std::vector<Team> all_teams(const Stored& state) const;  // lock held
  const Blueprint* builtin(std::string_view id) const;
  Status write_locked();  // lock held
  // Writes what `decided` changed since `before`; a refused or unsaved change puts `before`
  // back, so what is served stays what is on disk. Lock held.
  Changed<void> commit_locked(Stored before, Status decided);
  // The changes of save_team and assign without the write; lock held.
  Result<Team> put_team_locked(std::string id, std::string_view name, std::vector<Member> members);
  Status assign_locked(std::string_view app, std::string_view team_id);
  Team for_app_locked(std::string_view app) const;
  // The import's changes without the write; lock held.
  Status take_over_locked(std::string_view app, std::string_view label, LegacyStore legacy);

  const std::filesystem::path path_;
  const Defaults& defaults_;
  mutable std::mutex mu_;
  Stored state_;
  bool keep_unreadable_;  // the file at start did not read; set it aside before writing
};

}  // namespace engine_core::teams
