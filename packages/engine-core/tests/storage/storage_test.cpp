/*
 * These tests cover the storage side of the engine. They list drives from the platform's volume
 * list, match paths to drives by mount, and read free space and sameness of drive through a
 * replaceable system-volume reader. Further tests measure folder sizes, compare paths by whole
 * components, and step through moving the data folders: checking targets, planning which folders
 * move, checking free room, copying trees and undoing or finishing the steps. Tests that swap the
 * volume reader put nullptr back before they return.
 */
#include <engine_core/host/paths.hpp>
#include <engine_core/storage/storage.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

namespace fs = std::filesystem;
namespace storage = engine_core::storage;
namespace paths = engine_core::paths;
using platform::Volume;
using test_support::make_temp_dir;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

// A decimal gigabyte. check_space's messages show sizes in these units, so 10 * kGB prints as
// "10.0 GB".
constexpr std::uint64_t kGB = 1'000'000'000;

Volume vol(std::string name, std::string mount, std::uint64_t total = 100, bool read_only = false) {
  return {std::move(name), std::move(mount), total, total / 2, false, read_only};
}

// Drives are rendered as "name@mount", so a single comparison checks both the order and both
// fields.
std::vector<std::string> names(const std::vector<storage::Drive>& drives) {
  std::vector<std::string> out;
  for (const auto& d : drives) out.push_back(d.name + "@" + d.mount.string());
  return out;
}

// Replaces the volume reader for one test.
class FakeVolumes {
 public:
  // Installs a fake reader over the given list for as long as the object lives. The destructor
  // puts nullptr back.
  explicit FakeVolumes(std::vector<Volume> list) {
    platform::set_system_volumes(std::make_shared<platform::FakeSystemVolumes>(std::move(list)));
  }
  ~FakeVolumes() { platform::set_system_volumes(nullptr); }
};

// Only "/" and mounts exactly one level under /Volumes are kept, without a trailing slash.
// Read-only and zero-size volumes are dropped, and the first kept volume per mount wins, so
// "Later" survives at /Volumes/Locked. An empty name becomes the mount path. Sorting by name is
// stable, so B1 stays before B0.
TEST(Drives, KeepsTheRootAndVolumesOneLevelUnderVolumesSizedWritableOnceSortedByName) {
  auto drives = storage::drives_of({
      vol("Macintosh HD", "/"),
      vol("Other root", "/"),                 // same mount: the first one wins
      vol("Inner", "/Volumes/Backup/Inner"),  // nested
      vol("Slash", "/Volumes/Backup/"),       // three slashes
      vol("System", "/System/Volumes/Data"),  // not under /Volumes
      vol("Locked", "/Volumes/Locked", 100, true),
      vol("Empty", "/Volumes/Empty", 0),
      vol("Later", "/Volumes/Locked"),  // the read-only one was not kept
      vol("Backup", "/Volumes/Backup"),
      vol("", "/Volumes/NoName"),
      vol("Back", "/Volumes/B1"),
      vol("Back", "/Volumes/B0"),  // same name: listing order stays
      vol("\xff", "/Volumes/Odd"),
  });
  EXPECT_EQ(names(drives),
            (std::vector<std::string>{"/Volumes/NoName@/Volumes/NoName", "Back@/Volumes/B1",
                                      "Back@/Volumes/B0", "Backup@/Volumes/Backup", "Later@/Volumes/Locked",
                                      "Macintosh HD@/", "\xEF\xBF\xBD@/Volumes/Odd"}));
  EXPECT_EQ(drives[0].free, 50u);
}

// The deepest mount that holds the path by whole components wins, compared without regard to case.
// When two mounts are equally long, the later one wins. "/Volumes/DataX" and "/volumes/backup2"
// fall back to the root, and a relative path matches no drive.
TEST(Drives, APathBelongsToTheLongestMountThatHoldsItIgnoringCase) {
  std::vector<storage::Drive> drives = {
      {"Macintosh HD", "/", 1, 1, false},        {"Data", "/Volumes/Data", 1, 1, true},
      {"Backup", "/Volumes/Backup", 1, 1, true}, {"A", "/Volumes/Twin", 1, 1, true},
      {"B", "/Volumes/TWIN", 1, 1, true},  // equally long: the later one wins
  };
  struct Case {
    std::string path;
    std::optional<std::string> drive;
  } cases[] = {
      {"/Volumes/Data/models", "Data"},
      {"/Volumes/Data", "Data"},
      {"/Volumes/DataX", "Macintosh HD"},
      {"/VOLUMES/DATA/a", "Data"},
      {"\\\\?\\\\\\?\\/Volumes/Data/x", "Data"},
      {"/volumes/backup2/x", "Macintosh HD"},
      {"/Volumes/twin/x", "B"},
      {"relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = storage::pick_drive(c.path, drives);
    EXPECT_EQ(d ? std::optional<std::string>(d->name) : std::nullopt, c.drive) << c.path;
  }
  // A mount written with its trailing slash holds everything that begins with it.
  EXPECT_TRUE(storage::under_mount("/volumes/x/y", "/Volumes/X/"));
  // "/volumes/xy" only shares characters with "/Volumes/X" and is not inside it, because the match
  // must end at a component boundary.
  EXPECT_FALSE(storage::under_mount("/volumes/xy", "/Volumes/X"));
}

// The path does not exist yet, so its nearest existing parent decides the drive. With only "/"
// listed, every absolute path lands on "/", whose fake free space is 50.
TEST(Drives, APathNotMadeYetBelongsToTheDriveOfItsNearestParent) {
  auto dir = make_temp_dir();
  {
    FakeVolumes volumes({vol("Root", "/", 100)});
    auto d = storage::drive_for(dir / "not" / "yet");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mount, "/");
    EXPECT_EQ(storage::free_space(dir / "x"), 50u);
    EXPECT_TRUE(storage::same_drive(dir, "/nowhere/at/all"));
  }
  {
    FakeVolumes none({});
    EXPECT_FALSE(storage::free_space(dir));
    EXPECT_FALSE(storage::same_drive(dir, dir));  // no drive known: never the same
  }
  fs::remove_all(dir);
}

TEST(Drives, FreeSpaceAndSameDriveComeFromTheFileSystemThatHoldsThePath) {
  auto fake = std::make_shared<platform::FakeSystemVolumes>(std::vector<Volume>{vol("Root", "/", 100)});
  // Each entry is {first, free} for a path prefix, and the deepest registered prefix of a path
  // supplies its figures. Paths whose prefixes give the same first number count as one drive: /srv
  // and / both give 1.
  fake->set_space("/", {1, 50});
  fake->set_space("/home", {7, 1234});
  fake->set_space("/home/dev/mnt", {9, 5});
  platform::set_system_volumes(fake);
  struct Case {
    fs::path path;
    std::uint64_t free;
  } const frees[] = {{"/home/dev/data/not/yet", 1234}, {"/home", 1234}, {"/home/dev/mnt/x", 5}, {"/srv", 50}};
  for (const auto& c : frees) EXPECT_EQ(storage::free_space(c.path), c.free) << c.path;
  struct Pair {
    fs::path a, b;
    bool same;
  } const pairs[] = {
      {"/home/dev/data", "/srv/models", false},
      {"/home/dev/data", "/home/other", true},
      {"/home/dev/data", "/home/dev/mnt/models", false},
      {"/srv", "/", true},
  };
  for (const auto& c : pairs) EXPECT_EQ(storage::same_drive(c.a, c.b), c.same) << c.a << " " << c.b;
  platform::set_system_volumes(nullptr);
}

// /dev/shm is a file system of its own on most Linux systems: its figures are its own, not
// the root's.
TEST(Drives, AFolderOnAnotherFileSystemHasItsOwnFreeSpace) {
  const fs::path shm = "/dev/shm";
  auto dir = make_temp_dir();
  struct stat shm_st {}, dir_st {};
  // The test is skipped when either stat fails or /dev/shm shares a device with the temporary
  // folder.
  if (::stat(shm.c_str(), &shm_st) != 0 || ::stat(dir.c_str(), &dir_st) != 0 || shm_st.st_dev == dir_st.st_dev) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no /dev/shm on a file system of its own";
  }
  auto shm_free = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(shm.c_str(), &vfs), 0);
    // f_bavail blocks times f_frsize bytes per block gives the bytes free to unprivileged users,
    // and free_space is compared with this figure.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  // Other processes may write there meanwhile: the figure counts when /dev/shm's own was the
  // same just before and just after it was taken.
  bool compared = false;
  // Up to 100 tries. A reading counts only when /dev/shm's own figure was equal just before and
  // just after it.
  for (int attempt = 0; attempt < 100 && !compared; ++attempt) {
    auto before = shm_free();
    auto free = storage::free_space(shm / "zorvelle-not-made" / "data");
    ASSERT_TRUE(free);
    if (shm_free() != before) continue;
    EXPECT_EQ(*free, before);
    compared = true;
  }
  if (!compared) {
    fs::remove_all(dir);
    GTEST_SKIP() << "/dev/shm's free space kept changing";
  }
  // A path under /dev/shm that does not exist yet still resolves to that file system, so it is not
  // on the temporary folder's drive.
  EXPECT_FALSE(storage::same_drive(shm / "zorvelle-not-made", dir));
  EXPECT_TRUE(storage::same_drive(dir / "a", dir / "b"));
  fs::remove_all(dir);
}

// 10 + 5 = 15: the symlink to the 4096-byte file and the link to the outside folder add nothing. A
// missing path and a plain file both give 0.
TEST(DirSize, CountsRegularFilesOnceAndNeverFollowsLinks) {
  auto dir = make_temp_dir();
  auto outside = make_temp_dir();
  write_file(outside / "big", std::string(4096, 'x'));
  write_file(dir / "a", std::string(10, 'a'));
  write_file(dir / "sub" / "b", std::string(5, 'b'));
  fs::create_symlink(outside / "big", dir / "link");
  fs::create_directory_symlink(outside, dir / "sub" / "dirlink");
  EXPECT_EQ(storage::dir_size(dir), 15u);
  EXPECT_EQ(storage::dir_size(dir / "missing"), 0u);
  EXPECT_EQ(storage::dir_size(dir / "a"), 0u);  // a file is not a folder
  fs::remove_all(dir);
  fs::remove_all(outside);
}

// Trailing and doubled slashes do not change a path, but a relative path never equals an absolute
// one. A prefix must match whole components, so "/a/bc" does not start with "/a/b".
TEST(Paths, CompareByWholeComponents) {
  EXPECT_TRUE(storage::same_path("/a/b/", "/a/b"));
  EXPECT_TRUE(storage::same_path("/a//b", "/a/b"));
  EXPECT_FALSE(storage::same_path("/a/b", "a/b"));
  EXPECT_TRUE(storage::starts_with_components("/a/b/c", "/a/b/"));
  EXPECT_FALSE(storage::starts_with_components("/a/bc", "/a/b"));
  EXPECT_FALSE(storage::starts_with_components("/a", "/a/b"));
}

// Empty, relative and "~" paths all get the same message. Making a folder under a plain file
// reports the system's error text. A fresh path is created with its parents and left empty
// afterwards.
TEST(CheckWritable, RefusesPartialPathsAndFoldersThatCannotBeMade) {
  auto dir = make_temp_dir();
  write_file(dir / "file", "x");
  for (std::string bad : {"", "rel/dir", "~/Zorvelle"}) {
    auto r = storage::check_writable(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Pick a full folder path, like /Users/you/Zorvelle.") << bad;
  }
  auto under_file = dir / "file" / "sub";
  auto r = storage::check_writable(under_file);
  ASSERT_FALSE(r);
  // The text after the colon is the system's description of ENOTDIR.
  EXPECT_EQ(r.error(), "Could not create " + under_file.string() + ": Not a directory");

  auto fresh = dir / "new" / "Zorvelle";
  ASSERT_TRUE(storage::check_writable(fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));  // the test file is gone
  fs::remove_all(dir);
}

// A source and target that lie inside one another, in either direction, are refused. Siblings that
// only share a name prefix are allowed. An empty or missing target is allowed. A target holding
// any file, even a hidden one, is refused by its path, and here the second entry is the one named.
TEST(CheckTargets, RefusesNestedFoldersAndTargetsThatHoldFiles) {
  auto dir = make_temp_dir();
  fs::create_directories(dir / "hidden");
  write_file(dir / "hidden" / ".DS_Store", "");
  fs::create_directories(dir / "empty");
  auto entry = [&](fs::path from, fs::path to) { return storage::PlannedMove{from, to, "models", 0}; };
  struct Case {
    storage::Plan plan;
    std::optional<std::string> error;
  } cases[] = {
      {{}, std::nullopt},
      {{entry(dir / "models", dir / "models" / "L" / "Data" / "models")},
       "The new folder cannot be inside the current one (or the other way round)."},
      {{entry(dir / "L" / "Data" / "models", dir / "L")},
       "The new folder cannot be inside the current one (or the other way round)."},
      {{entry(dir / "a" / "b", dir / "a" / "bc")}, std::nullopt},
      {{entry(dir / "models", dir / "empty")}, std::nullopt},
      {{entry(dir / "models", dir / "missing")}, std::nullopt},
      {{entry(dir / "models", dir / "empty"), entry(dir / "packs", dir / "hidden")},
       (dir / "hidden").string() + " already has files. Pick an empty folder."},
  };
  for (const auto& c : cases) {
    auto r = storage::check_targets(c.plan);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error);
  }
  fs::remove_all(dir);
}

// Each plan entry moves data_root/<item> to target/Data/<item> and carries the folder's size in
// bytes, 5 here. Only folders that exist are planned.
TEST(PlanMove, TakesTheFoldersThatExistAndDifferInTheirOrder) {
  TempHome home;
  paths::reset_location_cache_for_tests();
  auto root = home.data_root();
  write_file(root / "models" / "m", "12345");
  auto target = home.path() / "L";
  auto plan = storage::plan_move(target);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].item, "models");
  EXPECT_EQ(plan[0].from, root / "models");
  EXPECT_EQ(plan[0].to, target / "Data" / "models");
  EXPECT_EQ(plan[0].bytes, 5u);
  EXPECT_TRUE(storage::plan_move(std::nullopt).empty());  // already at the data root

  write_file(root / "packs" / "p", "1");
  fs::create_directories(root / "engine" / "runtime");
  // Moving to the target, written with a trailing slash, makes it the location in use. After that,
  // planning toward it is empty, and planning back lists only the folders that exist there.
  ASSERT_FALSE(paths::set_location(target.string() + "/"));
  write_file(target / "Data" / "models" / "m", "1");
  EXPECT_TRUE(storage::plan_move(target).empty());  // the location in use
  auto back = storage::plan_move(std::nullopt);
  ASSERT_EQ(back.size(), 1u);  // only the moved models folder exists there
  EXPECT_EQ(back[0].to, root / "models");
  paths::set_location(std::nullopt);
}

// Free space must reach need + need/50 + 1 GiB. For 10 GB that is 10,000,000,000 + 200,000,000 +
// 1,073,741,824 = 11,273,741,824, and one byte less fails, shown as 11.3 GB. When free space is
// unknown the check passes. UINT64_MAX still fails rather than wrapping into a pass.
TEST(CheckSpace, WantsTwoPercentAndOneGibibyteToSpare) {
  constexpr std::uint64_t kGiB = 1'073'741'824;
  struct Case {
    std::uint64_t need;
    std::optional<std::uint64_t> free;
    std::optional<std::string> error;
  } cases[] = {
      {10 * kGB, 10'500'000'000, "Not enough space: 10.0 GB to move, 10.5 GB free there."},
      {10 * kGB, 10 * kGB + 10 * kGB / 50 + kGiB, std::nullopt},
      {10 * kGB, 10 * kGB + 10 * kGB / 50 + kGiB - 1,
       "Not enough space: 10.0 GB to move, 11.3 GB free there."},
      {2'500'000'000, 0, "Not enough space: 2.5 GB to move, 0.0 GB free there."},
      {0, 0, std::nullopt},
      {10 * kGB, std::nullopt, std::nullopt},
      {UINT64_MAX, UINT64_MAX - 1,
       "Not enough space: 18446744073.7 GB to move, 18446744073.7 GB free there."},
  };
  for (const auto& c : cases) {
    auto r = storage::check_space(c.need, c.free);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.need;
  }
}

// An entry's bytes count only when its source and target are not on the same drive. When the drive
// is unknown the bytes count too. The second FakeVolumes replaces the first, and both destructors
// put nullptr back.
TEST(CheckSpace, OnlyFoldersOnAnotherDriveNeedRoom) {
  FakeVolumes volumes({vol("Root", "/", 100)});
  auto dir = make_temp_dir();
  storage::Plan plan = {{dir / "models", dir / "L" / "models", "models", 7}};
  EXPECT_EQ(storage::bytes_to_carry(plan, dir / "L"), 0u);  // same drive: a rename
  FakeVolumes none({});
  EXPECT_EQ(storage::bytes_to_carry(plan, dir / "L"), 7u);  // drive unknown: counted
  fs::remove_all(dir);
}

// The callback receives each chunk as it is written. The large file comes as one full buffer and
// then 3 bytes, the small file as 3 bytes, for a total of kCopyBuffer + 6. Symlinks are made again
// with the same target, not followed.
TEST(CopyTree, CopiesFilesAndFoldersAndMakesLinksAgainWithoutFollowingThem) {
  auto dir = make_temp_dir();
  auto from = dir / "from";
  write_file(from / "a.bin", std::string(storage::kCopyBuffer + 3, 'z'));
  write_file(from / "sub" / "b.txt", "bee");
  fs::create_directory_symlink("/", from / "root-link");
  std::vector<std::uint64_t> chunks;
  auto r = storage::copy_tree(from, dir / "to", [&](std::uint64_t n) { chunks.push_back(n); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "to" / "a.bin").size(), storage::kCopyBuffer + 3);
  EXPECT_EQ(read_file(dir / "to" / "sub" / "b.txt"), "bee");
  EXPECT_TRUE(fs::is_symlink(dir / "to" / "root-link"));
  EXPECT_EQ(fs::read_symlink(dir / "to" / "root-link"), "/");
  std::uint64_t sum = 0;
  for (auto n : chunks) sum += n;
  EXPECT_EQ(sum, storage::kCopyBuffer + 3 + 3);
  EXPECT_EQ(chunks.size(), 3u);  // two chunks of the large file, one of the small one

  // Deleting the copy removes the link, not the system it names.
  storage::remove_tree(dir / "to");
  EXPECT_FALSE(fs::exists(dir / "to"));
  EXPECT_TRUE(fs::exists("/"));
  fs::remove_all(dir);
}

// FileOps lets the test replace the read call. A read that fails with EIO stops the copy, and the
// error names the source file together with the system's error text.
TEST(CopyTree, AReadThatFailsNamesTheFile) {
  auto dir = make_temp_dir();
  write_file(dir / "from" / "f", "data");
  auto ops = storage::FileOps::system();
  ops.read = [](int, char*, std::size_t) -> long {
    errno = EIO;
    return -1;
  };
  auto r = storage::copy_tree(
      dir / "from", dir / "to", [](std::uint64_t) {}, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not read " + (dir / "from" / "f").string() + ": Input/output error");
  fs::remove_all(dir);
}

// rollback walks the steps last first: the copied target is deleted while its source stays, then
// the renamed folder is moved back.
TEST(MoveSteps, UndoGoesBackLastFirstAndFinishDeletesOnlyCopiedSources) {
  auto dir = make_temp_dir();
  write_file(dir / "renamed-to" / "r", "r");
  write_file(dir / "copied-from" / "c", "c");
  write_file(dir / "copied-to" / "c", "c");
  storage::Moved moved{{{storage::MoveStep::Kind::Renamed, dir / "renamed-from", dir / "renamed-to"},
                        {storage::MoveStep::Kind::Copied, dir / "copied-from", dir / "copied-to"}}};
  storage::rollback(moved);
  EXPECT_EQ(read_file(dir / "renamed-from" / "r"), "r");
  EXPECT_FALSE(fs::exists(dir / "renamed-to"));
  EXPECT_FALSE(fs::exists(dir / "copied-to"));
  EXPECT_TRUE(fs::exists(dir / "copied-from" / "c"));

  write_file(dir / "copied-to" / "c", "c");
  // finish deletes only the sources of copied steps. A renamed step has no source left to delete.
  moved.finish();
  EXPECT_FALSE(fs::exists(dir / "copied-from"));
  EXPECT_TRUE(fs::exists(dir / "copied-to" / "c"));
  EXPECT_TRUE(fs::exists(dir / "renamed-from" / "r"));  // a rename leaves nothing behind
  fs::remove_all(dir);
}

}  // namespace
