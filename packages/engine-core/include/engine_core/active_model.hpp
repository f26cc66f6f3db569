#pragma once
// Model names as the model choice compares them.
#include <string>
#include <string_view>

namespace engine_core::active_model {

// Equal, or one is the other followed by ":latest".
bool same_tag(std::string_view a, std::string_view b);

// The runtime name of a model's per-session alias: "zorvelle/s-" and the name with ASCII
// letters lower-cased, anything but [a-z0-9_.] turned into "-", and "-" trimmed off both ends.
std::string session_alias(std::string_view model);

}  // namespace engine_core::active_model
