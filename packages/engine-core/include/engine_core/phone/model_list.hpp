#pragma once
// The phone's model list: a trimmed copy of the desktop apps' picker list. The phone sees the
// choice strings and a few display facts, never an endpoint's id, address or protocol.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace engine_core::phone_link {

// {"appDefault","custom","efforts","hosted","hub","local"} from the picker list
// (`llm_api::choices`), the account's custom-endpoint access and the LLM state. Saved
// endpoints are listed only when the access is exactly "approved". Members missing or of
// another type give null members or empty arrays.
nlohmann::json model_list(const nlohmann::json& choices, const std::optional<std::string>& custom_access,
                          const nlohmann::json& llm_state);

}  // namespace engine_core::phone_link
