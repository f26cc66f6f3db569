/*
 * Checks mountinfo parsing and the volume reader against prepared input. parse_mountinfo gets
 * literal mountinfo text, while ProcVolumes reads a mountinfo file plus a sys folder and a dev
 * folder laid out under a temporary directory.
 */
#include <platform/volumes.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using test_support::make_temp_dir;
using test_support::write_file;

// Only the root, exFAT and second ext4 lines are expected back, in input order. The proc and nfs4
// lines, the line that ends right after the "-" separator and the garbage line are all dropped.
TEST(Mountinfo, KeepsLocalFileSystemsInOrderWithDecodedPathsAndReadOnlyFlags) {
  auto entries = platform::parse_mountinfo(
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "29 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 29 8:17 / /Volumes/My\\040Disk ro,relatime shared:7 master:2 - exfat /dev/sdb1 rw\n"
      "41 29 8:33 / /media/b rw - ext4 /dev/sdc1 ro,errors=continue\n"
      "42 29 0:50 / /mnt/share rw - nfs4 host:/x rw\n"
      "43 29 0:51 / /mnt/cut rw -\n"
      "garbage\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mount, "/");
  EXPECT_EQ(entries[0].device, "8:2");
  EXPECT_FALSE(entries[0].read_only);
  // The octal escape \040 in the mount point decodes to a space.
  EXPECT_EQ(entries[1].mount, "/Volumes/My Disk");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_TRUE(entries[1].read_only);  // the mount's own options
  EXPECT_TRUE(entries[2].read_only);  // the file system's options
}

TEST(ProcVolumes, ReadsLabelsRemovableFlagsAndStatvfsFromTheLaidOutFolders) {
  auto root = make_temp_dir();
  auto disk = root / "dev" / "sdb1";
  write_file(disk, "");
  fs::create_directories(root / "dev" / "disk" / "by-label");
  fs::create_symlink(disk, root / "dev" / "disk" / "by-label" / "My\\x20Stick");
  // 8:17 is a partition of a removable disk; 8:2 an internal one; 9:9 has no flag at all.
  fs::create_directories(root / "sys" / "dev" / "block" / "8:17");
  // This removable file sits in the block folder itself, one level above the 8:17 folder, which
  // has no file of its own.
  write_file(root / "sys" / "dev" / "block" / "removable", "1\n");
  write_file(root / "sys" / "dev" / "block" / "8:2" / "removable", "0\n");
  auto mounts = root / "mountinfo";
  auto tmp = root.string();
  // The second mount point is the temporary directory, so its size can be read, and its source is
  // the disk file the by-label link points to. The third names a path that does not exist.
  write_file(mounts,
             "1 0 8:2 / / rw - ext4 /dev/none rw\n"
             "2 1 8:17 / " +
                 tmp + " rw - vfat " + disk.string() +
                 " rw\n"
                 "3 1 9:9 / /does/not/exist rw - ext4 /dev/none rw\n");
  // The reader is pointed at the test's mountinfo, sys and dev paths in place of the system ones.
  platform::ProcVolumes reader(mounts, root / "sys", root / "dev");
  auto list = reader.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].mount, "/");
  EXPECT_FALSE(list[0].removable);
  EXPECT_GT(list[0].total, 0u);
  EXPECT_EQ(list[0].name, "");
  EXPECT_EQ(list[1].name, "My Stick");
  EXPECT_TRUE(list[1].removable);
  EXPECT_GT(list[1].total, 0u);
  EXPECT_EQ(list[2].total, 0u);  // statvfs failed: no size
  EXPECT_TRUE(list[2].removable);
  fs::remove_all(root);
}

}  // namespace
