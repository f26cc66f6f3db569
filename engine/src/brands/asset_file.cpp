/*
 * Finds the stored file of a brand's named image. Both names must be plain ids before any path is
 * built. Each extension of kAssetTypes is then tried in table order under the brand's assets
 * folder, and the first regular file wins.
 */
#include "brands/asset_file.hpp"

#include <engine_core/host/paths.hpp>
#include <engine_core/studio/studio.hpp>

#include <sys/stat.h>

#include <string>
#include <utility>

namespace zorvelle_engine::brands_api {

std::optional<AssetFile> asset_file(std::string_view brand_id, std::string_view asset) {
  if (!engine_core::studio::plain_id(brand_id) || !engine_core::studio::plain_id(asset)) return std::nullopt;
  const auto folder = engine_core::paths::home() / "design-systems" / std::string(brand_id) / "assets";
  for (const auto& [ext, mime] : kAssetTypes) {
    auto candidate = folder / (std::string(asset) + "." + std::string(ext));
    // stat follows symbolic links, so a link to a regular file counts as found, while a directory
    // named like an asset is skipped.
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return AssetFile{std::move(candidate), mime};
  }
  return std::nullopt;
}

}  // namespace zorvelle_engine::brands_api
