#pragma once
// The folder layout: where every file of the engine lives.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::paths {

namespace fs = std::filesystem;

struct Layout {
  fs::path models;
  fs::path packs;
  fs::path runtime;
};

fs::path home();  // the data root: <home folder>/.zorvelle
fs::path engine_dir();
fs::path airdock_dir();
fs::path clients_dir();
Layout layout_for(const std::optional<fs::path>& root);
fs::path models_dir();
fs::path engine_runtime_dir();
fs::path pack_dir(std::string_view relative);

// The custom data location; read from location.json once per process, then cached.
std::optional<fs::path> location();
// Records (or, without a root, forgets) the custom location. Failure: a message.
std::optional<std::string> set_location(const std::optional<std::string>& root);

// Test seam: forget the cached location so the next call reads the file again.
void reset_location_cache_for_tests();

}  // namespace engine_core::paths
