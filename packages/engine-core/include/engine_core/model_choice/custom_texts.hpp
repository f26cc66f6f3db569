#pragma once
// Sentences that the model choice state and the routes over it both give about custom
// endpoints, and the test that keeps a key fit for a request header.
#include <algorithm>
#include <string_view>

namespace engine_core::active_model {

inline constexpr std::string_view kNeedsAccess = "Custom endpoints need approved access. Request it first.";
inline constexpr std::string_view kNotApproved =
    "This endpoint is not approved for your account. Each address needs its own approval: request it in "
    "Zorvelle Hub > Settings > Models > Your API.";
inline constexpr std::string_view kEndpointGone = "This saved model no longer exists. Reload the list.";
inline constexpr std::string_view kKeyControl =
    "The API key contains a line break or another control character.";

// A key goes into a header as it is: a control character there could end the header and
// forge others.
inline bool has_control_character(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace engine_core::active_model
