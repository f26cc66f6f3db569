// The event catalogue, its checks, and turning an accepted event into a stored one.
#include <engine_core/analytics/analytics.hpp>

#include <engine_core/common/random.hpp>
#include <engine_core/common/version.hpp>
#include <engine_core/common/text.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace engine_core::analytics {

using nlohmann::json;

namespace {

// How fits checks a property value: a word from the spec's list, a JSON boolean, an id string per
// is_id, or a name from kApps.
enum class PropKind { OneOf, Boolean, Id, App };

struct PropSpec {
  std::string_view name;
  PropKind kind;
  std::vector<std::string_view> values;  // for OneOf
};

// engine_only events are rejected when check_event is told they come from an app.
struct EventSpec {
  std::string_view name;
  bool engine_only;
  std::vector<PropSpec> props;
};

// Apps recognised in App-kind properties and by app_label; any other app is reported as other.
constexpr std::array<std::string_view, 9> kApps = {"hub",     "ide", "studio",   "cloud", "tinkery",
                                                   "airdock", "cli", "cli-plus", "mobile"};

// Built once on first use. Each event lists the properties it may carry, none of which is
// required.
const std::vector<EventSpec>& catalogue() {
  static const std::vector<EventSpec> specs = {
      {"hub_opened", false, {{"launch", PropKind::OneOf, {"first", "returning"}}}},
      {"analytics_opted_in", true, {{"source", PropKind::OneOf, {"onboarding", "settings"}}}},
      {"onboarding_finished",
       false,
       {{"outcome", PropKind::OneOf, {"completed", "skipped"}},
        {"model", PropKind::OneOf, {"started", "existing", "none"}},
        {"signed_in", PropKind::Boolean, {}},
        {"tour", PropKind::Boolean, {}}}},
      {"signed_in", true, {}},
      {"model_download_started", true, {{"model", PropKind::Id, {}}}},
      {"model_download_finished",
       true,
       {{"model", PropKind::Id, {}}, {"outcome", PropKind::OneOf, {"done", "error", "paused"}}}},
      {"app_install_finished",
       false,
       {{"target", PropKind::App, {}},
        {"kind", PropKind::OneOf, {"install", "update"}},
        {"outcome", PropKind::OneOf, {"done", "error"}}}},
      {"app_opened", false, {{"target", PropKind::App, {}}}},
  };
  return specs;
}

// 1 to 80 bytes of lowercase ASCII letters, digits and - . / : _, so "model-7:q4" passes and
// "Model-7" fails on its capital.
bool is_id(std::string_view s) {
  return !s.empty() && s.size() <= 80 && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '/' || c == ':' ||
           c == '_';
  });
}

// OneOf compares against the spec's own words; a number or null fails every kind.
bool fits(const PropSpec& spec, const json& v) {
  switch (spec.kind) {
    case PropKind::Boolean:
      return v.is_boolean();
    case PropKind::Id:
      return v.is_string() && is_id(v.get_ref<const std::string&>());
    case PropKind::App:
      return v.is_string() && std::ranges::find(kApps, v.get_ref<const std::string&>()) != kApps.end();
    case PropKind::OneOf:
      return v.is_string() &&
             std::ranges::find(spec.values, v.get_ref<const std::string&>()) != spec.values.end();
  }
  return false;
}

// One to five ASCII digits, the bound for each part of a version.
bool is_digit_run(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view project_token() { return "d9e3fb2e8ca194a88429c7acaea9e11d"; }

// The trailing return covers values outside the enumerators.
std::string_view message(Rejection r) {
  switch (r) {
    case Rejection::UnknownEvent:
      return "unknown event";
    case Rejection::EngineOnly:
      return "only the Engine sends this event";
    case Rejection::TooManyProperties:
      return "too many properties";
    case Rejection::UnknownProperty:
      return "unknown property";
    case Rejection::InvalidPropertyValue:
      return "invalid property value";
  }
  return "invalid property value";
}

// Checks run in this order: props must be null or an object, the event must be catalogued,
// engine-only events are refused from apps, null props become an empty object, more than eight
// members are refused, and each member must be listed and fit its spec. For app_opened,
// {"target":"ide"} passes, {"target":"other"} fails as an invalid value and {"x":1} as an unknown
// property; leaving listed properties out is fine.
std::expected<json, Rejection> check_event(std::string_view event, const json& props, bool from_app) {
  if (!props.is_null() && !props.is_object()) return std::unexpected(Rejection::InvalidPropertyValue);
  const auto& specs = catalogue();
  auto spec = std::ranges::find(specs, event, &EventSpec::name);
  if (spec == specs.end()) return std::unexpected(Rejection::UnknownEvent);
  if (from_app && spec->engine_only) return std::unexpected(Rejection::EngineOnly);
  if (props.is_null()) return json::object();
  if (props.size() > 8) return std::unexpected(Rejection::TooManyProperties);
  // nlohmann::json iterates its members in byte order of their names.
  for (const auto& [name, value] : props.items()) {
    auto prop = std::ranges::find(spec->props, name, &PropSpec::name);
    if (prop == spec->props.end()) return std::unexpected(Rejection::UnknownProperty);
    if (!fits(*prop, value)) return std::unexpected(Rejection::InvalidPropertyValue);
  }
  return props;
}

// Maps an unknown or empty app to "other", so stored events only carry known labels.
std::string_view app_label(std::string_view app) {
  auto it = std::ranges::find(kApps, app);
  return it != kApps.end() ? *it : std::string_view("other");
}

std::optional<std::string> accepted_version(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  std::string_view rest = *version;
  int parts = 0;
  for (;;) {
    auto dot = rest.find('.');
    if (!is_digit_run(rest.substr(0, dot))) return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 3) return std::nullopt;
  return version;
}

// Returns false without storing while consent is not granted. The fields set here overwrite any
// same-named member of props, and now serves as both the event time and the enqueue time.
bool Analytics::push_event(std::string_view event, json props, std::string_view app,
                           const std::optional<std::string>& app_version) {
  if (!granted()) return false;
  const auto now = now_ms();
  props["time"] = now;
  // Identified users are tracked by user id; others by the device id with a "$device:" prefix.
  props["distinct_id"] = user_id ? *user_id : "$device:" + device_id;
  props["$device_id"] = device_id;
  if (user_id) props["$user_id"] = *user_id;
  props["$insert_id"] = random::uuid_v4();
  props["app"] = app;
  if (app_version) props["app_version"] = *app_version;
  props["engine_version"] = kEngineVersion;
  props["os"] = "macos";
  props["arch"] = "aarch64";
  props["mp_lib"] = "zorvelle-engine";
  enqueue(Event{std::string(event), std::move(props)}, now);
  return true;
}

std::expected<bool, Rejection> record(AnalyticsState& state, std::string_view app, std::string_view event,
                                      const json& props, const std::optional<std::string>& app_version,
                                      bool from_app) {
  // A rejection comes back as the error; a valid event that is not stored because consent is
  // missing gives false instead.
  auto accepted = check_event(event, props, from_app);
  if (!accepted) return std::unexpected(accepted.error());
  auto label = app_label(app);
  auto version = accepted_version(app_version);
  bool stored = false;
  std::size_t waiting = 0;
  {
    std::lock_guard g(state.mu);
    stored = state.data.push_event(event, std::move(*accepted), label, version);
    if (stored) waiting = state.data.queue.size();
  }
  // state.wake is notified only once the queue holds at least kWakeAt events, not on every push.
  if (stored && waiting >= kWakeAt) state.wake.notify_one();
  return stored;
}

// available is true when project_token has non-blank text; decidedAt is null until a choice is
// made.
std::string status_json(const Analytics& a) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["available"] = !text::trim(project_token()).empty();
  o["consent"] = a.consent;
  o["decidedAt"] = a.decided_at ? nlohmann::ordered_json(*a.decided_at) : nlohmann::ordered_json(nullptr);
  o["identified"] = a.user_id.has_value();
  // The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Splices already serialised events into the header text rather than building one json tree.
std::string preview_json(const Analytics& a) {
  auto list = [](const std::deque<Event>& events) {
    std::string out = "[";
    for (const auto& e : events) {
      if (out.size() > 1) out += ',';
      out += e.write_json();
    }
    return out + "]";
  };
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["available"] = !text::trim(project_token()).empty();
  head["host"] = kIngestionBase;
  auto text = head.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Drops the header's closing brace so the two arrays can be appended inside the same object; the
  // header always has members, so the leading comma is valid.
  text.pop_back();
  return text + ",\"pending\":" + list(a.queue) + ",\"recentlySent\":" + list(a.recently_sent) + "}";
}

}  // namespace engine_core::analytics
