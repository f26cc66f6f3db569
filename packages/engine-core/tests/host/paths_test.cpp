/*
 * Tests where data is kept: a data root under the user's home folder, plus an optional custom
 * location read from location.json in that root. The custom location moves only models, packs and
 * the runtime, placing them under its Data folder. It is read once and cached. set_location
 * rewrites or removes the file and changes the cache only on success, and
 * reset_location_cache_for_tests forces a reread.
 */
#include <engine_core/host/paths.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace paths = engine_core::paths;
using test_support::TempHome;

TEST(DataRoot, ComesFromUserProfileThenHomeThenCurrentFolder) {
  TempHome home;
  EXPECT_EQ(paths::home(), home.path() / ".zorvelle");
  ::setenv("USERPROFILE", "/profile", 1);
  // USERPROFILE is checked before HOME; HOME applies only while USERPROFILE is unset, and with
  // neither variable set the folder is relative to the current directory.
  EXPECT_EQ(paths::home(), fs::path("/profile/.zorvelle"));
  ::setenv("USERPROFILE", "", 1);  // set but empty still wins over HOME
  EXPECT_EQ(paths::home(), fs::path(".zorvelle"));
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(paths::home(), fs::path("./.zorvelle"));
  EXPECT_EQ(paths::engine_dir(), fs::path("./.zorvelle/engine"));
  EXPECT_EQ(paths::airdock_dir(), fs::path("./.zorvelle/airdock"));
  EXPECT_EQ(paths::clients_dir(), fs::path("./.zorvelle/engine/clients"));
}

TEST(Location, FileContentsDecideTheCustomLocation) {
  // root must be a string that is non-empty after trimming and absolute. A relative path, a
  // number, null, an array or broken JSON gives no location, and extra members are ignored.
  struct Case {
    const char* content;
    std::optional<std::string> location;
  } cases[] = {
      {R"({"root":"  /Volumes/Disk  "})", "/Volumes/Disk"},
      {R"({"root":"/Volumes/Disk","other":1})", "/Volumes/Disk"},
      {R"({"root":"Volumes/Disk"})", std::nullopt},
      {R"({"root":""})", std::nullopt},
      {R"({"root":"   "})", std::nullopt},
      {R"({"root":42})", std::nullopt},
      {"null", std::nullopt},
      {"[\"/a\"]", std::nullopt},
      {"{broken", std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    test_support::write_file(home.data_root() / "location.json", c.content);
    auto got = paths::location();
    if (c.location)
      EXPECT_EQ(got, fs::path(*c.location)) << c.content;
    else
      EXPECT_EQ(got, std::nullopt) << c.content;
  }
}

TEST(Location, MovesOnlyModelsPacksAndRuntime) {
  TempHome home;
  EXPECT_EQ(paths::engine_runtime_dir(), home.data_root() / "engine" / "runtime");
  EXPECT_EQ(paths::models_dir(), home.data_root() / "models");
  test_support::write_file(home.data_root() / "location.json", R"({"root":"/Volumes/Disk"})");
  paths::reset_location_cache_for_tests();
  // Moved folders go under Data inside the chosen root, not directly into it.
  EXPECT_EQ(paths::models_dir(), fs::path("/Volumes/Disk/Data/models"));
  EXPECT_EQ(paths::engine_runtime_dir(), fs::path("/Volumes/Disk/Data/runtime"));
  EXPECT_EQ(paths::pack_dir("packs/tinkery"), fs::path("/Volumes/Disk/Data/packs/tinkery"));
  EXPECT_EQ(paths::pack_dir("packs"), fs::path("/Volumes/Disk/Data/packs"));
  // A backslash after packs also ends the component, so this path moves and keeps the backslash
  // verbatim; packsx stays put because the whole first component is compared.
  EXPECT_EQ(paths::pack_dir("packs\\win"), fs::path("/Volumes/Disk/Data/packs\\win"));
  EXPECT_EQ(paths::pack_dir("packsx/a"), home.data_root() / "packsx/a");
  EXPECT_EQ(paths::pack_dir("cli/bin"), home.data_root() / "cli/bin");
  EXPECT_EQ(paths::engine_dir(), home.data_root() / "engine");
  EXPECT_EQ(paths::clients_dir(), home.data_root() / "engine" / "clients");
}

TEST(Location, IsReadOnceThenOnlyChangedBySetLocation) {
  TempHome home;
  EXPECT_EQ(paths::location(), std::nullopt);
  // Another program writes the file later: not seen until restart.
  test_support::write_file(home.data_root() / "location.json", R"({"root":"/elsewhere"})");
  EXPECT_EQ(paths::location(), std::nullopt);

  // set_location returns nullopt on success or the error text on failure; on success the cache and
  // the file change together.
  EXPECT_EQ(paths::set_location("/Volumes/Disk"), std::nullopt);
  EXPECT_EQ(paths::location(), fs::path("/Volumes/Disk"));
  EXPECT_EQ(test_support::read_file(home.data_root() / "location.json"), "{\n  \"root\": \"/Volumes/Disk\"\n}");
  EXPECT_FALSE(fs::exists(home.data_root() / "location.json.tmp"));

  EXPECT_EQ(paths::set_location(std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(home.data_root() / "location.json"));
  EXPECT_EQ(paths::location(), std::nullopt);
  EXPECT_EQ(paths::set_location(std::nullopt), std::nullopt) << "removing a missing file never fails";
}

TEST(Location, SetLocationFailureKeepsTheCache) {
  TempHome home;
  // A non-empty folder where the file should be: the write cannot replace it (even as root).
  test_support::write_file(home.data_root() / "location.json" / "keep", "x");
  auto err = paths::set_location("/Volumes/Disk");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("Could not save the Zorvelle folder: ", 0), 0u) << *err;
  EXPECT_EQ(paths::location(), std::nullopt);
}

TEST(Location, DataRootThatCannotBeCreatedGivesTheSystemText) {
  TempHome home;
  // A file where the home folder should be: the data root cannot be made under it.
  test_support::write_file(home.path() / "blocker", "x");
  ::setenv("HOME", (home.path() / "blocker").c_str(), 1);
  auto err = paths::set_location("/Volumes/Disk");
  ASSERT_TRUE(err.has_value());
  // When the data root itself cannot be made, the error is the system's message with no prefix,
  // unlike a failed save of the file.
  EXPECT_EQ(err->find("Could not"), std::string::npos) << "the system's text alone: " << *err;
  EXPECT_EQ(paths::location(), std::nullopt);
}
