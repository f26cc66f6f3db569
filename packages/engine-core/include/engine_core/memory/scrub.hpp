#pragma once
// Keeps secrets out of memory: private keys, URL passwords, secret assignments, bearer
// tokens and the access keys of well-known services become "[secret removed]".
#include <string>
#include <string_view>

namespace engine_core::memory::scrub {

inline constexpr std::string_view kMarker = "[secret removed]";

struct Scrubbed {
  std::string text;
  bool changed = false;  // the text differs from the input
};

// Thread-safe; the patterns are compiled once. Text that makes a pattern run past its
// limits comes back as the marker alone: it is never passed on unscrubbed.
Scrubbed scrub(std::string_view text);

// At least 3 letters or digits once the markers are taken out.
bool has_substance(std::string_view text);

}  // namespace engine_core::memory::scrub
