// Whole-file writes through a temporary file of their own: nothing planted at the temporary
// name, a link least of all, is ever written through.
#include <platform/file_write.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace fw = platform::file_write;
using test_support::read_file;
using test_support::write_file;

TEST(FileWrite, WhatLiesAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  test_support::TempHome home;
  const fs::path file = home.path() / "state.json", tmp = home.path() / "state.json.tmp";
  const fs::path target = home.path() / "elsewhere.txt", missing = home.path() / "made-by-a-link.txt";
  struct Case {
    std::string what;
    std::function<void()> plant;
  } cases[] = {
      {"nothing", [] {}},
      {"a leftover open to all", [&] {
         write_file(tmp, "old and longer than the new text");
         fs::permissions(tmp, fs::perms::all);
       }},
      {"a link to a file", [&] { fs::create_symlink(target, tmp); }},
      {"a link to nothing", [&] { fs::create_symlink(missing, tmp); }},
  };
  for (const auto& c : cases) {
    write_file(target, "not yours");
    c.plant();
    ASSERT_EQ(fw::replace_whole(file, tmp, "{\"a\":1}", 0600), 0) << c.what;
    EXPECT_EQ(read_file(file), "{\"a\":1}") << c.what;
    EXPECT_EQ(read_file(target), "not yours") << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
  }
}

TEST(FileWrite, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  test_support::TempHome home;
  const fs::path file = home.path() / "state.json";
  write_file(file, "old");
  // A folder at the temporary name is not removed: the write fails and says so.
  fs::create_directory(home.path() / "state.json.tmp");
  EXPECT_NE(fw::replace_whole(file, home.path() / "state.json.tmp", "new", 0600), 0);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_NE(fw::replace_whole(home.path() / "no" / "such" / "file", home.path() / "no" / "such" / "file.tmp", "x", 0600), 0);
}

TEST(FileWrite, AFileThatCouldNotBeSetAsideIsNotReplaced) {
  test_support::TempHome home;
  const fs::path file = home.path() / "store.json", tmp = home.path() / "store.json.tmp";
  const fs::path bad = home.path() / "store.json.bad";
  EXPECT_EQ(fw::set_aside(file), 0);  // nothing there
  write_file(file, "{unreadable");
  fs::create_directories(bad / "kept");
  EXPECT_NE(fw::set_aside(file), 0);
  EXPECT_NE(fw::replace_whole(file, tmp, "{}", 0600), 0);
  EXPECT_EQ(read_file(file), "{unreadable");
  EXPECT_FALSE(fs::exists(tmp));

  fs::remove_all(bad);
  ASSERT_EQ(fw::replace_whole(file, tmp, "{}", 0600), 0);
  EXPECT_EQ(read_file(bad), "{unreadable");
  EXPECT_EQ(read_file(file), "{}");
  // Set aside once: later writes replace the file as usual.
  ASSERT_EQ(fw::replace_whole(file, tmp, "{\"a\":1}", 0600), 0);
  EXPECT_EQ(read_file(bad), "{unreadable");
}

}  // namespace
