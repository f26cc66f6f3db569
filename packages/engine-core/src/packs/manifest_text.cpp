// The only file that may replace the built-in manifest, and only in test builds.
#include <engine_core/common/files.hpp>
#include <engine_core/packs/manifest.hpp>

#include <cstdlib>

namespace engine_core::packs {

std::string_view builtin_manifest_text();  // generated from manifest.json

std::string manifest_text() {
#ifdef ZORVELLE_TEST_SEAMS
  // Test builds: end-to-end tests start the engine with a manifest of small local files.
  if (const char* file = std::getenv("ZORVELLE_TEST_PACK_MANIFEST")) {
    if (auto text = files::read_regular(file, 1024 * 1024)) return *text;
    return {};  // an unreadable replacement is an invalid manifest, not the real one
  }
#endif
  return std::string(builtin_manifest_text());
}

}  // namespace engine_core::packs
