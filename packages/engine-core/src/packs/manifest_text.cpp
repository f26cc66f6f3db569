// The only file that may replace the built-in manifest, and only through the test seam.
#include <engine_core/common/files.hpp>
#include <engine_core/packs/manifest.hpp>

#include <mutex>

namespace engine_core::packs {

std::string_view builtin_manifest_text();  // generated from manifest.json

namespace {
std::mutex override_mu;
std::optional<std::filesystem::path> override_file;
}  // namespace

void set_manifest_file(std::optional<std::filesystem::path> file) {
  std::lock_guard g(override_mu);
  override_file = std::move(file);
}

std::string manifest_text() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard g(override_mu);
    file = override_file;
  }
  if (file) {
    if (auto text = files::read_regular(*file, 1024 * 1024)) return *text;
    return {};  // an unreadable replacement is an invalid manifest, not the real one
  }
  return std::string(builtin_manifest_text());
}

}  // namespace engine_core::packs
