// The flight plan's three JSON forms: the file, the request and the value.
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/airdock/plan.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace engine_core::airdock::plan {

namespace strict = engine_core::active_model::strict;
using nlohmann::json;
using nlohmann::ordered_json;
using strict::Node;

namespace {

// Index order is what read_into(Trigger) switches on: 0 schedule, 1 telegram, 2 folder, and any
// other index bot_event.
constexpr std::array<std::string_view, 4> kTriggerTypes = {"schedule", "telegram", "folder", "bot_event"};
// Index 0 means skip and 1 means fly_once.
constexpr std::array<std::string_view, 2> kMissed = {"skip", "fly_once"};

// Depth of a value, counted without recursion so any tree can be measured.
bool deeper_than(const json& root, std::size_t limit) {
  // The root is at depth 1 and only arrays and objects are tested, so a scalar never exceeds the
  // limit. Example with limit 2: [[1]] passes, since 1 is a scalar at depth 3, while [[[]]] fails
  // on the innermost array at depth 3.
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    // Each child is pushed at one level deeper. Visiting order does not matter, because any node
    // that is too deep ends the walk.
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// Callers bound the depth first.
Node to_node(const json& v) {
  // Recurses once per level, which is why the depth must already be bounded. A non-negative signed
  // integer becomes uinteger, so 5 reads the same whether it is stored as signed or unsigned; null
  // and any other type leave the default Node.
  Node n;
  switch (v.type()) {
    case json::value_t::boolean:
      n.type = Node::Type::boolean;
      n.b = v.get<bool>();
      break;
    case json::value_t::number_unsigned:
      n.type = Node::Type::uinteger;
      n.u = v.get<std::uint64_t>();
      break;
    case json::value_t::number_integer:
      if (v.get<std::int64_t>() >= 0) {
        n.type = Node::Type::uinteger;
        n.u = static_cast<std::uint64_t>(v.get<std::int64_t>());
      } else {
        n.type = Node::Type::sinteger;
        n.i = v.get<std::int64_t>();
      }
      break;
    case json::value_t::number_float:
      n.type = Node::Type::floating;
      n.d = v.get<double>();
      break;
    case json::value_t::string:
      n.type = Node::Type::string;
      n.s = v.get<std::string>();
      break;
    case json::value_t::array:
      n.type = Node::Type::array;
      for (const auto& item : v) n.items.push_back(to_node(item));
      break;
    case json::value_t::object:
      n.type = Node::Type::object;
      // Keys and items stay parallel: keys[i] names items[i].
      for (const auto& [k, item] : v.items()) {
        n.keys.push_back(k);
        n.items.push_back(to_node(item));
      }
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

// The tag first, then the variant's own members; members of other variants are ignored.
strict::Status read_into(Trigger& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "internally tagged enum Trigger");
  const Node* tag = nullptr;
  // The tag is found first, wherever it stands among the members; a second "type" is refused.
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    if (n.keys[m] != "type") continue;
    if (tag) return strict::duplicate("type");
    tag = &n.items[m];
  }
  if (!tag) return strict::missing("type");
  std::size_t kind = 0;
  if (auto r = strict::read_variant(kind, *tag, kTriggerTypes, "variant identifier"); !r) return r;
  std::vector<bool> seen;
  // read_pair reads a variant's two named members through strict::walk, index 0 into a and index 1
  // into b. When first_required is set, it then demands that the first member was present.
  auto read_pair = [&](std::string_view first, bool first_required, std::string_view second, auto& a,
                       std::optional<std::string>& b) -> strict::Status {
    const std::array<std::string_view, 2> known = {first, second};
    auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& v) {
      return k == 0 ? strict::read_into(a, v) : strict::read_into(b, v);
    });
    if (!r) return r;
    if (first_required) return strict::require(known, seen, {0});
    return {};
  };
  switch (kind) {
    case 0: {
      ScheduleTrigger t;
      // A schedule requires neither every nor cron; the other three variants require their first
      // member.
      if (auto r = read_pair("every", false, "cron", t.every, t.cron); !r) return r;
      out.kind = std::move(t);
      break;
    }
    case 1: {
      TelegramTrigger t;
      if (auto r = read_pair("chat", true, "command", t.chat, t.command); !r) return r;
      out.kind = std::move(t);
      break;
    }
    case 2: {
      FolderTrigger t;
      if (auto r = read_pair("path", true, "pattern", t.path, t.pattern); !r) return r;
      out.kind = std::move(t);
      break;
    }
    default: {
      BotEventTrigger t;
      if (auto r = read_pair("event", true, "from", t.event, t.from); !r) return r;
      out.kind = std::move(t);
      break;
    }
  }
  return {};
}

strict::Status read_into(Step& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct Step");
  bool have_id = false, have_type = false;
  // settings is reset first so that every member other than id and type lands there, converted
  // back to JSON. id is reported missing before type.
  out.settings = json::object();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const std::string& key = n.keys[m];
    if (key == "id" || key == "type") {
      bool& have = key == "id" ? have_id : have_type;
      // A repeated id or type is refused, whereas any other repeated key simply overwrites its
      // settings entry.
      if (have) return strict::duplicate(key);
      have = true;
      if (auto r = strict::read_into(key == "id" ? out.id : out.type, n.items[m]); !r) return r;
    } else {
      out.settings[key] = strict::to_json(n.items[m]);
    }
  }
  if (!have_id) return strict::missing("id");
  if (!have_type) return strict::missing("type");
  return {};
}

strict::Status read_into(Permissions& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct Permissions");
  // Permissions and Limits require none of their members; absent ones keep their prior values.
  static constexpr std::array<std::string_view, 3> known = {"hosts", "telegram", "mcpTools"};
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t k, const Node& v) {
    return strict::read_into(k == 0 ? out.hosts : k == 1 ? out.telegram : out.mcp_tools, v);
  });
}

strict::Status read_into(Limits& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct Limits");
  static constexpr std::array<std::string_view, 3> known = {"flightsPerDay", "tokensPerFlight", "timeoutSec"};
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t k, const Node& v) {
    return strict::read_into(k == 0   ? out.flights_per_day
                             : k == 1 ? out.tokens_per_flight
                                      : out.timeout_sec,
                             v);
  });
}

strict::Status read_into(FlightPlan& out, const Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct FlightPlan");
  static constexpr std::array<std::string_view, 10> known = {
      "id",    "name",        "description", "version",       "triggers",
      "steps", "permissions", "limits",      "missedFlights", "updatedAt"};
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.id, v);
      case 1:
        return strict::read_into(out.name, v);
      case 2:
        return strict::read_into(out.description, v);
      case 3:
        return strict::read_into(out.version, v);
      case 4:
        return strict::read_into(out.triggers, v);
      case 5:
        return strict::read_into(out.steps, v);
      case 6:
        return read_into(out.permissions, v);
      case 7:
        return read_into(out.limits, v);
      case 8: {
        std::size_t index = 0;
        if (auto s = strict::read_variant(index, v, kMissed, "enum MissedFlights"); !s) return s;
        // Index 0 of kMissed is skip and index 1 is fly_once.
        out.missed_flights = index == 0 ? MissedFlights::skip : MissedFlights::fly_once;
        return {};
      }
      default:
        return strict::read_into(out.updated_at, v);
    }
  });
  if (!r) return r;
  // Only id and name (indices 0 and 1) are required; the other members keep their defaults when
  // absent.
  return strict::require(known, seen, {0, 1});
}

namespace {

// Declaration order; settings (already sorted) after "id" and "type".
template <class J>
J plan_members(const FlightPlan& p) {
  // Instantiated with json for to_value, whose objects sort their keys, and with ordered_json for
  // the text and file forms, which keep this insertion order.
  J out = J::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["description"] = p.description;
  out["version"] = p.version;
  J triggers = J::array();
  for (const Trigger& t : p.triggers) {
    J o = J::object();
    // Absent optional members are left out rather than written as null: a schedule with only every
    // has no cron key.
    auto put = [&o](const char* key, const std::optional<std::string>& v) {
      if (v) o[key] = *v;
    };
    // std::visit picks the branch by the trigger's held type; each branch writes type first, then
    // its own members.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ScheduleTrigger>) {
            o["type"] = "schedule";
            put("every", v.every);
            put("cron", v.cron);
          } else if constexpr (std::is_same_v<T, TelegramTrigger>) {
            o["type"] = "telegram";
            o["chat"] = v.chat;
            put("command", v.command);
          } else if constexpr (std::is_same_v<T, FolderTrigger>) {
            o["type"] = "folder";
            o["path"] = v.path;
            put("pattern", v.pattern);
          } else {
            o["type"] = "bot_event";
            o["event"] = v.event;
            put("from", v.from);
          }
        },
        t.kind);
    triggers.push_back(std::move(o));
  }
  out["triggers"] = std::move(triggers);
  J steps = J::array();
  for (const Step& s : p.steps) {
    J o = J::object();
    o["id"] = s.id;
    o["type"] = s.type;
    for (const auto& [k, v] : s.settings.items())
      if (k != "id" && k != "type") o[k] = J(v);
    steps.push_back(std::move(o));
  }
  out["steps"] = std::move(steps);
  out["permissions"] = J{{"hosts", p.permissions.hosts},
                         {"telegram", p.permissions.telegram},
                         {"mcpTools", p.permissions.mcp_tools}};
  J limits = J::object();
  limits["flightsPerDay"] = p.limits.flights_per_day;
  limits["tokensPerFlight"] = p.limits.tokens_per_flight;
  limits["timeoutSec"] = p.limits.timeout_sec;
  out["limits"] = std::move(limits);
  out["missedFlights"] = p.missed_flights == MissedFlights::skip ? "skip" : "fly_once";
  out["updatedAt"] = p.updated_at;
  return out;
}

std::string dump(const ordered_json& j, int indent) {
  // An indent of -1 gives one compact line; invalid UTF-8 is replaced rather than thrown on.
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string depth_error() { return fmt::format("the plan nests deeper than {} levels", kMaxDepth); }

}  // namespace

Result<FlightPlan> FlightPlan::from_value(const json& value) {
  // Depth is checked before to_node, which recurses.
  if (deeper_than(value, kMaxDepth)) return std::unexpected(depth_error());
  FlightPlan plan;
  // The strict reader's message is passed through as the error.
  if (auto r = read_into(plan, to_node(value)); !r) return std::unexpected(std::move(r.error()));
  return plan;
}

json FlightPlan::to_value() const { return plan_members<json>(*this); }

// Compact, in declaration order.
std::string FlightPlan::to_direct_text() const { return dump(plan_members<ordered_json>(*this), -1); }

}  // namespace engine_core::airdock::plan

namespace engine_core::airdock {

plan::Status write_flight_plan(const std::filesystem::path& path, const plan::FlightPlan& p) {
  // The file form: declaration order, indented by pretty, saved through write_json_file under its
  // per-path lock.
  return write_json_file(path, pretty(plan::plan_members<nlohmann::ordered_json>(p)));
}

std::optional<plan::FlightPlan> read_flight_plan(const std::filesystem::path& path) {
  auto text = read_json_file(path);
  // An unreadable file and bad contents both give nothing; the reason is not kept.
  if (!text) return std::nullopt;
  return parse_flight_plan(*text);
}

std::optional<plan::FlightPlan> parse_flight_plan(std::string_view text) {
  // The parser itself takes the depth bound, then the same strict reader as from_value fills the
  // plan; any error becomes nothing.
  auto tree = active_model::strict::parse(text, plan::kMaxDepth);
  if (!tree) return std::nullopt;
  plan::FlightPlan out;
  if (!plan::read_into(out, *tree)) return std::nullopt;
  return out;
}

}  // namespace engine_core::airdock
