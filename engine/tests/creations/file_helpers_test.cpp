// The studio's file helpers: which brand asset file a lookup finds.
#include "brands/asset_file.hpp"

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using test_support::write_file;

TEST(AssetFile, TheFirstRegularFileInTypeOrderWins) {
  struct Case {
    std::string name;
    std::vector<std::string> files;    // stored under the brand's assets folder
    std::vector<std::string> folders;  // folders named like an asset file
    std::optional<std::string> found;  // the file name found
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"png before svg", {"logo.svg", "logo.png"}, {}, "logo.png", "image/png"},
      {"jpg before webp", {"logo.webp", "logo.jpg"}, {}, "logo.jpg", "image/jpeg"},
      {"svg alone", {"logo.svg"}, {}, "logo.svg", "image/svg+xml"},
      {"avif alone", {"logo.avif"}, {}, "logo.avif", "image/avif"},
      {"a folder is no file", {"logo.gif"}, {"logo.png"}, "logo.gif", "image/gif"},
      {"other names and types", {"logo.jpeg", "logo.PNG", "logo2.png"}, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempHome home;
    const auto assets = home.data_root() / "design-systems" / "acme" / "assets";
    for (const auto& f : c.files) write_file(assets / f, "x");
    for (const auto& d : c.folders) fs::create_directories(assets / d);
    auto found = brands_api::asset_file("acme", "logo");
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->path, assets / *c.found);
    EXPECT_EQ(found->mime, c.mime);
  }
}

TEST(AssetFile, LinksAreFollowedAndOddNamesBuildNoPath) {
  test_support::TempHome home;
  const auto assets = home.data_root() / "design-systems" / "acme" / "assets";
  write_file(home.path() / "elsewhere.webp", "x");
  fs::create_directories(assets);
  fs::create_symlink(home.path() / "gone.png", assets / "logo.png");
  fs::create_symlink(home.path() / "elsewhere.webp", assets / "logo.webp");
  auto found = brands_api::asset_file("acme", "logo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, assets / "logo.webp") << "a broken link is no file";
  EXPECT_EQ(found->mime, "image/webp");

  // A file the names would reach if they were joined as given.
  write_file(home.data_root() / "design-systems" / "x.png", "x");
  EXPECT_FALSE(brands_api::asset_file("acme", "../../x"));
  EXPECT_FALSE(brands_api::asset_file("..", "x"));
  EXPECT_FALSE(brands_api::asset_file("acme", ""));
  EXPECT_FALSE(brands_api::asset_file("acme", "lo_go"));
}

}  // namespace
