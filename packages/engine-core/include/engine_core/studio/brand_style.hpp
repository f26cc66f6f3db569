#pragma once
// A brand's colours in plain words, for image prompts: "#2563eb" reads "vivid blue", and a
// brand kit's colours become one sentence ("Color palette: vivid blue main color ...").
// Pure functions; where nothing can be said the answer is empty.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace engine_core::brand_style {

// The colour words of a hexadecimal colour text ("#abc", "#aabbcc", "aabbcc", "#aabbccdd"),
// or nothing when the text is not a readable colour.
std::optional<std::string> color_name(std::string_view text);

// "Color palette: {parts}{background tail}." from the `colors` object of a brand document,
// or nothing when none of its primary, secondary and accent colours reads.
std::optional<std::string> brand_phrase(const nlohmann::json& brand);

}  // namespace engine_core::brand_style
