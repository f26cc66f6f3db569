#pragma once
// Where a brand's asset image is stored: <data root>/design-systems/<brand id>/assets/
// <asset>.<ext>, one of a fixed list of image types.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvelle_engine::brands_api {

struct AssetType {
  std::string_view ext;
  std::string_view mime;
};

// The image types an asset may be stored as, in the order a lookup tries them.
inline constexpr std::array<AssetType, 6> kAssetTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
}};

struct AssetFile {
  std::filesystem::path path;
  std::string_view mime;
};

// The first of png, jpg, webp, gif, avif and svg, in that order, stored as a regular file
// (links followed); nothing when none is, or when the brand id or asset name is not a
// plain id (callers check both first; a path is never built from anything else). Blocking.
std::optional<AssetFile> asset_file(std::string_view brand_id, std::string_view asset);

}  // namespace zorvelle_engine::brands_api
