#pragma once
// The small rules every road of a model request shares: model names and aliases, the
// effort vocabulary, the local runtime's request profile, and the base address of a custom
// endpoint. All pure. (Choice::parse and Choice::text live with Choice in records.hpp.)
#include <engine_core/model_choice/records.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::active_model {

// Limits of the text form of a reference, in bytes.
inline constexpr std::size_t kLocalRefMax = 200;    // after "local:", before trimming
inline constexpr std::size_t kCustomRefMax = 64;    // after "custom:", before trimming
inline constexpr std::size_t kZorvelleIdMax = 120;  // the trimmed id after "zorvelle:"

// The alias under which the runtime serves the active local model.
inline constexpr std::string_view kActiveAlias = "zorvelle/active";

// Equal, or one is the other followed by ":latest".
bool same_tag(std::string_view a, std::string_view b);

// The runtime name of a model's per-session alias: "zorvelle/s-" and the name with ASCII
// letters lower-cased, anything but [a-z0-9_.] turned into "-", and "-" trimmed off both ends.
std::string session_alias(std::string_view model);

// Nothing for no value, a blank one or "default"; one of off, low, medium, high, xhigh,
// max (trimmed, exact case); anything else fails with the sentence for the user.
Result<std::optional<std::string>> clean_session_effort(std::optional<std::string_view> value);

// Fits an OpenAI-style body to the local runtime: sets "model", drops
// "chat_template_kwargs", and sets "reasoning_effort" to what the runtime knows.
// A body that is not an object is left alone.
void apply_profile_to(nlohmann::json& body, std::string_view model, std::optional<std::string_view> effort);

// A 5xx answer of the runtime whose text says the model could not be loaded.
bool is_load_failure(std::uint16_t status, std::string_view body);

// The example address that ends the base-address messages.
inline constexpr std::string_view kExampleBaseUrl = "https://api.openai.com/v1";

// Trimmed, trailing "/" removed, https with a public host name and no credentials; the
// text as typed otherwise. Fails with a sentence for the user.
Result<std::string> normalize_base_url(std::string_view text);

// A host name that only a local network can mean (single label, .local, .lan, ...).
bool is_local_name(std::string_view host);

// The ASCII serialization of the URL's origin ("https://host[:port]", "null" for schemes
// without one); nothing when the text is not an absolute URL.
std::optional<std::string> origin_of(std::string_view text);

// 12 random lower-case hexadecimal digits.
std::string new_endpoint_id();

}  // namespace engine_core::active_model
