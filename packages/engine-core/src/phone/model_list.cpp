/*
 * Builds the model list shown to the phone from the engine's choices, the caller's custom-endpoint
 * access and the hub's current LLM state. Each entry is rebuilt from a fixed set of keys, so other
 * members never pass through and missing ones become null. The hub block and the hubDefault flags
 * both follow the hub's source: with a custom source only custom entries can be flagged, otherwise
 * only local ones.
 */
#include <engine_core/phone/model_list.hpp>

#include <string_view>

#include "members.hpp"

namespace engine_core::phone_link {

using nlohmann::json;

using detail::array_member;
using detail::member;
using detail::string_member;

namespace {

// A missing key or non-object input gives null, so every output key is always present.
json copy(const json& obj, std::string_view key) {
  auto* m = member(obj, key);
  return m ? *m : json(nullptr);
}

// Only a JSON true counts; the string "true" or the number 1 do not.
bool is_true(const json& obj, std::string_view key) {
  auto* m = member(obj, key);
  return m && m->is_boolean() && m->get<bool>();
}

}  // namespace

json model_list(const json& choices, const std::optional<std::string>& custom_access, const json& llm_state) {
  // An absent or non-string source compares unequal, so the hub is then treated as local.
  const bool hub_custom = string_member(llm_state, "source") == "custom";
  const json* active = member(llm_state, "custom");
  std::optional<std::string> active_id;
  if (hub_custom && active) active_id = string_member(*active, "id");

  json custom = json::array();
  // Any access other than exactly "approved", including none, leaves the custom list empty.
  if (custom_access == "approved")
    for (const auto& e : array_member(choices, "custom")) {
      auto id = string_member(e, "id");
      custom.push_back({{"choice", copy(e, "choice")},
                        {"model", copy(e, "model")},
                        {"contextLength", copy(e, "contextLength")},
                        {"hubDefault", active_id.has_value() && id == active_id}});
    }

  json local = json::array();
  for (const auto& e : array_member(choices, "local"))
    local.push_back({{"choice", copy(e, "choice")},
                     {"name", copy(e, "name")},
                     {"vision", copy(e, "vision")},
                     {"contextLength", copy(e, "contextLength")},
                     {"loaded", copy(e, "loaded")},
                     {"hubDefault", !hub_custom && is_true(e, "hubDefault")}});

  json hub;
  if (hub_custom) {
    hub = {{"source", "custom"}, {"name", active ? copy(*active, "model") : json(nullptr)}};
  } else {
    // The first flagged local entry names the hub model, and the state's "model" is used only when
    // none is flagged.
    json name = copy(llm_state, "model");
    for (const auto& e : local)
      if (e["hubDefault"] == true) {
        name = e["name"];
        break;
      }
    hub = {{"source", "local"}, {"name", std::move(name)}};
  }

  const json* defaults = member(choices, "appDefaults");
  return {{"local", std::move(local)},
          {"custom", std::move(custom)},
          {"hosted", copy(choices, "hosted")},
          {"hub", std::move(hub)},
          {"appDefault", defaults ? copy(*defaults, "mobile") : json(nullptr)},
          {"efforts", copy(choices, "efforts")}};
}

}  // namespace engine_core::phone_link
