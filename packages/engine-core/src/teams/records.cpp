/*
 * Reads the teams records, both current and legacy, from parsed JSON nodes and writes them back as
 * ordered JSON. Each record reader goes through read_fields, which accepts a record as an object
 * keyed by name or as an array read by position. Each reader fills a local value that replaces its
 * output only on success. Writers emit keys in the same order as the readers' known lists, and
 * file_text builds the whole store file from them.
 */
#include <engine_core/teams/teams.hpp>

#include <fmt/format.h>

#include <utility>

namespace engine_core::teams {

using strict::Node;

namespace {

// Reads a record given as an object (by key) or as an array (by position); `seen` tells
// which fields were there. An array shorter than its required fields or longer than the
// record is refused as serde refuses it.
template <std::size_t N, class F>
strict::Status read_fields(const Node& n, const std::string_view (&known)[N], std::size_t required_leading,
                           std::string_view record, std::vector<bool>& seen, F&& on_field) {
  // Array form: position k is field k. Example for Blueprint, with 8 fields of which 7 are
  // required: 7 items read with no enableSmallTalk, while 6 or 9 items are refused.
  if (n.type == Node::Type::array) {
    if (n.items.size() < required_leading || n.items.size() > N)
      return strict::Unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(), record, N));
    // Positions past the end of the array stay false, so those fields count as absent.
    seen.assign(N, false);
    for (std::size_t k = 0; k < n.items.size(); ++k) {
      seen[k] = true;
      if (auto r = on_field(k, n.items[k]); !r) return r;
    }
    return {};
  }
  if (!n.is_object()) return strict::invalid_type(n, fmt::format("struct {}", record));
  // Object form: walk marks each key it finds, and then every one of the first required_leading
  // fields must have been seen.
  if (auto r = strict::walk(n, known, seen, on_field); !r) return r;
  for (std::size_t k = 0; k < required_leading; ++k)
    if (!seen[k]) return strict::missing(known[k]);
  return {};
}

// Keeps the items of a sequence as raw nodes, so the caller can amend them before reading them;
// legacy members get their instance ids this way.
strict::Status read_node(std::vector<Node>& out, const Node& n) {
  if (n.type != Node::Type::array) return strict::invalid_type(n, "a sequence");
  out = n.items;
  return {};
}

// Reads a list of names into a set, so duplicates collapse and the names end up sorted.
strict::Status read_set(std::set<std::string>& out, const Node& n) {
  std::vector<std::string> names;
  if (auto r = strict::read_into(names, n); !r) return r;
  out = std::set<std::string>(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  return {};
}

}  // namespace

// Every field except enableSmallTalk is required. The record is built in b and moved to out only
// after every field has read, so a failure leaves out unchanged.
strict::Status read_into(Blueprint& out, const Node& n) {
  static constexpr std::string_view known[] = {"id",    "name", "systemPrompt", "allowedTools",
                                               "color", "icon", "agentClass",   "enableSmallTalk"};
  Blueprint b;
  std::vector<bool> seen;
  auto r = read_fields(n, known, 7, "Blueprint", seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(b.id, v);
      case 1:
        return strict::read_into(b.name, v);
      case 2:
        return strict::read_into(b.system_prompt, v);
      case 3:
        return strict::read_into(b.allowed_tools, v);
      case 4:
        return strict::read_into(b.color, v);
      case 5:
        return strict::read_into(b.icon, v);
      case 6:
        return strict::read_into(b.agent_class, v);
      default:
        return strict::read_into(b.enable_small_talk, v);
    }
  });
  if (!r) return r;
  out = std::move(b);
  return {};
}

// The first eight fields are required; isModified and enableSmallTalk may be absent.
strict::Status read_into(Member& out, const Node& n) {
  static constexpr std::string_view known[] = {"instanceId",   "blueprintId",    "name", "systemPrompt",
                                               "allowedTools", "color",          "icon", "agentClass",
                                               "isModified",   "enableSmallTalk"};
  Member m;
  std::vector<bool> seen;
  auto r = read_fields(n, known, 8, "Member", seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(m.instance_id, v);
      case 1:
        return strict::read_into(m.blueprint_id, v);
      case 2:
        return strict::read_into(m.name, v);
      case 3:
        return strict::read_into(m.system_prompt, v);
      case 4:
        return strict::read_into(m.allowed_tools, v);
      case 5:
        return strict::read_into(m.color, v);
      case 6:
        return strict::read_into(m.icon, v);
      case 7:
        return strict::read_into(m.agent_class, v);
      case 8:
        return strict::read_into(m.is_modified, v);
      default:
        return strict::read_into(m.enable_small_talk, v);
    }
  });
  if (!r) return r;
  out = std::move(m);
  return {};
}

// updatedAt may be absent; the other three fields are required.
strict::Status read_into(Team& out, const Node& n) {
  static constexpr std::string_view known[] = {"id", "name", "members", "updatedAt"};
  Team t;
  std::vector<bool> seen;
  auto r = read_fields(n, known, 3, "Team", seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(t.id, v);
      case 1:
        return strict::read_into(t.name, v);
      case 2:
        return strict::read_into(t.members, v);
      default:
        return strict::read_into(t.updated_at, v);
    }
  });
  if (!r) return r;
  out = std::move(t);
  return {};
}

// No field is required, so an empty object reads as an empty store. imported is read through
// read_set.
strict::Status read_into(Stored& out, const Node& n) {
  static constexpr std::string_view known[] = {"format", "customAgents", "teams", "assignments", "imported"};
  Stored s;
  std::vector<bool> seen;
  auto r = read_fields(n, known, 0, "Stored", seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(s.format, v);
      case 1:
        return strict::read_into(s.custom_agents, v);
      case 2:
        return strict::read_into(s.teams, v);
      case 3:
        return strict::read_into(s.assignments, v);
      default:
        return read_set(s.imported, v);
    }
  });
  if (!r) return r;
  out = std::move(s);
  return {};
}

// Only name is required. instances stays as raw nodes for legacy_members.
strict::Status read_into(LegacyPreset& out, const Node& n) {
  static constexpr std::string_view known[] = {"name", "instances"};
  LegacyPreset p;
  std::vector<bool> seen;
  auto r =
      read_fields(n, known, 1, "LegacyPreset", seen, [&](std::size_t k, const Node& v) -> strict::Status {
        if (k == 0) return strict::read_into(p.name, v);
        return read_node(p.instances, v);
      });
  if (!r) return r;
  out = std::move(p);
  return {};
}

// Every field is optional, so any subset of the legacy keys reads.
strict::Status read_into(LegacyStore& out, const Node& n) {
  static constexpr std::string_view known[] = {"blueprints", "presets", "activeInstances"};
  LegacyStore l;
  std::vector<bool> seen;
  auto r = read_fields(n, known, 0, "LegacyStore", seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(l.blueprints, v);
      case 1:
        return strict::read_into(l.presets, v);
      default:
        return strict::read_into(l.active_instances, v);
    }
  });
  if (!r) return r;
  out = std::move(l);
  return {};
}

// Key order matches the reader's known list. enableSmallTalk is written only when it is set, so a
// record read without it is written back without it.
nlohmann::ordered_json to_json(const Blueprint& b) {
  nlohmann::ordered_json j;
  j["id"] = b.id;
  j["name"] = b.name;
  j["systemPrompt"] = b.system_prompt;
  j["allowedTools"] = b.allowed_tools;
  j["color"] = b.color;
  j["icon"] = b.icon;
  j["agentClass"] = b.agent_class;
  if (b.enable_small_talk) j["enableSmallTalk"] = *b.enable_small_talk;
  return j;
}

nlohmann::ordered_json to_json(const Member& m) {
  nlohmann::ordered_json j;
  j["instanceId"] = m.instance_id;
  j["blueprintId"] = m.blueprint_id;
  j["name"] = m.name;
  j["systemPrompt"] = m.system_prompt;
  j["allowedTools"] = m.allowed_tools;
  j["color"] = m.color;
  j["icon"] = m.icon;
  j["agentClass"] = m.agent_class;
  // isModified is written every time, unlike enableSmallTalk.
  j["isModified"] = m.is_modified;
  if (m.enable_small_talk) j["enableSmallTalk"] = *m.enable_small_talk;
  return j;
}

nlohmann::ordered_json to_json(const Team& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["members"] = nlohmann::ordered_json::array();
  for (const auto& m : t.members) j["members"].push_back(to_json(m));
  j["updatedAt"] = t.updated_at;
  return j;
}

namespace {

// Maps app to team id. Iterating a std::map writes the apps in sorted order.
nlohmann::ordered_json to_json(const std::map<std::string, std::string>& assignments) {
  auto j = nlohmann::ordered_json::object();
  for (const auto& [app, team] : assignments) j[app] = team;
  return j;
}

}  // namespace

// Built-in agents come out flagged builtIn. Each team is written with its stored fields plus
// builtIn, modified and usedBy.
nlohmann::ordered_json to_json(const Overview& o) {
  nlohmann::ordered_json j;
  j["agents"] = nlohmann::ordered_json::array();
  for (const auto& a : o.agents) {
    auto view = to_json(a.agent);
    view["builtIn"] = a.built_in;
    j["agents"].push_back(std::move(view));
  }
  j["teams"] = nlohmann::ordered_json::array();
  for (const auto& t : o.teams) {
    auto view = to_json(t.team);
    view["builtIn"] = t.built_in;
    view["modified"] = t.modified;
    view["usedBy"] = t.used_by;
    j["teams"].push_back(std::move(view));
  }
  j["assignments"] = to_json(o.assignments);
  j["starterId"] = o.starter_id;
  return j;
}

// Dumps on one line, with invalid UTF-8 replaced instead of throwing.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The file always carries format 1. imported comes from a std::set, so its names are written
// sorted. The output is indented by 2 spaces.
std::string file_text(const Stored& state) {
  nlohmann::ordered_json j;
  j["format"] = 1;
  j["customAgents"] = nlohmann::ordered_json::array();
  for (const auto& b : state.custom_agents) j["customAgents"].push_back(to_json(b));
  j["teams"] = nlohmann::ordered_json::array();
  for (const auto& t : state.teams) j["teams"].push_back(to_json(t));
  j["assignments"] = to_json(state.assignments);
  j["imported"] = nlohmann::ordered_json::array();
  for (const auto& app : state.imported) j["imported"].push_back(app);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace engine_core::teams
