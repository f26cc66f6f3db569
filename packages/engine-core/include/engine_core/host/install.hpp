#pragma once
// Finding an installed sibling app of the product.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::install {

struct InstalledApp {
  std::filesystem::path path;
  std::optional<std::string> version;
  std::filesystem::path exe;
};

// "/Applications", then the home folder's "Applications".
std::vector<std::filesystem::path> default_search_roots();

// `<display name>.app` in the search roots, or for "Zorvelle CLI" the tool in
// `<data root>/cli/bin`. Blocks while the tool reports its version.
std::optional<InstalledApp> installed_app(std::string_view display_name, std::string_view tool_name);
std::optional<InstalledApp> installed_app(std::string_view display_name, std::string_view tool_name,
                                          const std::vector<std::filesystem::path>& roots);

// The value after "<key>NAME</key>": the next <string>…</string>, trimmed.
std::optional<std::string> plist_value(std::string_view plist, std::string_view key);

}  // namespace engine_core::install
