// Whole-file writes through a temporary file of their own: nothing planted at the temporary
// name, a link least of all, is ever written through.
#include <platform/file_write.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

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
  EXPECT_EQ(fw::set_aside(file), 0);  // nothing there
  write_file(file, "{unreadable");
  test_support::take_every_set_aside_name(file);
  EXPECT_EQ(fw::set_aside(file), EEXIST);
  EXPECT_NE(fw::replace_whole(file, tmp, "{}", 0600), 0);
  EXPECT_EQ(read_file(file), "{unreadable");
  EXPECT_FALSE(fs::exists(tmp));

  // Once a name is free, the file goes there first and the write goes through.
  const fs::path last = fw::set_aside_name(file, fw::kMaxSetAsides);
  fs::remove(last);
  ASSERT_EQ(fw::replace_whole(file, tmp, "{}", 0600), 0);
  EXPECT_EQ(read_file(last), "{unreadable");
  EXPECT_EQ(read_file(file), "{}");
  // Set aside once: later writes replace the file as usual.
  ASSERT_EQ(fw::replace_whole(file, tmp, "{\"a\":1}", 0600), 0);
  EXPECT_EQ(read_file(last), "{unreadable");
  EXPECT_EQ(read_file(fw::set_aside_name(file, 1)), "taken");
}

// Each set-aside keeps a name of its own: the first "<name>.bad", the next ones numbered.
TEST(FileWrite, EverySetAsideKeepsItsOwnCopy) {
  test_support::TempHome home;
  const fs::path file = home.path() / "secrets.json";
  EXPECT_EQ(fw::set_aside_name(file, 1), home.path() / "secrets.json.bad");
  EXPECT_EQ(fw::set_aside_name(file, 2), home.path() / "secrets.json.2.bad");
  EXPECT_EQ(fw::set_aside_name(file, 3), home.path() / "secrets.json.3.bad");
  const std::string copies[] = {"first \x01", "second \x02", "third \x03"};
  for (unsigned n = 1; n <= 3; ++n) {
    write_file(file, copies[n - 1]);
    fs::path kept;
    ASSERT_EQ(fw::set_aside(file, &kept), 0) << n;
    EXPECT_EQ(kept, fw::set_aside_name(file, n));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << n;
    for (unsigned k = 1; k <= n; ++k) EXPECT_EQ(read_file(fw::set_aside_name(file, k)), copies[k - 1]) << n;
  }
  EXPECT_FALSE(fs::exists(fw::set_aside_name(file, 4)));
  // A gap left by a copy the user took away is filled first; nothing else is touched.
  fs::remove(fw::set_aside_name(file, 2));
  write_file(file, "fourth");
  ASSERT_EQ(fw::set_aside(file), 0);
  EXPECT_EQ(read_file(fw::set_aside_name(file, 2)), "fourth");
  EXPECT_EQ(read_file(fw::set_aside_name(file, 1)), copies[0]);
  EXPECT_EQ(read_file(fw::set_aside_name(file, 3)), copies[2]);
}

// Whatever stands at a set-aside name, whenever it came there, stays as it is: the move claims
// a free name in one step and never replaces. A folder left at a temporary name goes the same way.
// Where the file system takes no RENAME_NOREPLACE the fallback keeps the same promise.
TEST(FileWrite, ASetAsideNeverReplacesWhatHoldsItsName) {
  test_support::TempHome home;
  const fs::path target = home.path() / "elsewhere.txt";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"a file", [](const fs::path& at) { write_file(at, "older"); },
       [](const fs::path& at) { EXPECT_EQ(read_file(at), "older"); }},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); },
       [](const fs::path& at) { EXPECT_TRUE(fs::is_empty(at)); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(target, at); },
       [&](const fs::path& at) { EXPECT_EQ(fs::read_symlink(at), target); }},
      {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(home.path() / "none", at); },
       [&](const fs::path& at) { EXPECT_EQ(fs::read_symlink(at), home.path() / "none"); }},
  };
  using Move = std::function<int(const fs::path& from, const fs::path& to)>;
  const std::pair<std::string, Move> moves[] = {
      {"set_aside", {}},
      {"without RENAME_NOREPLACE",
       [](const fs::path& from, const fs::path& to) {
         return fw::detail::move_without_noreplace(from.c_str(), to.c_str());
       }},
  };
  int k = 0;
  for (const auto& [how, move] : moves) {
    for (const auto& c : cases) {
      for (bool folder : {false, true}) {
        const fs::path file = home.path() / ("f" + std::to_string(k++));
        write_file(target, "not yours");
        c.plant(fw::set_aside_name(file, 1));
        if (folder) {
          write_file(file / "inside", "kept");
        } else {
          write_file(file, "damaged");
        }
        const std::string label = how + ", " + c.what + (folder ? ", a folder moved" : ", a file moved");
        const fs::path second = fw::set_aside_name(file, 2);
        if (move) {
          EXPECT_EQ(move(file, fw::set_aside_name(file, 1)), EEXIST) << label;
          ASSERT_EQ(move(file, second), 0) << label;
        } else {
          ASSERT_EQ(fw::set_aside(file), 0) << label;
        }
        c.check(fw::set_aside_name(file, 1));
        EXPECT_EQ(read_file(target), "not yours") << label;
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << label;
        EXPECT_EQ(read_file(folder ? second / "inside" : second), folder ? "kept" : "damaged") << label;
      }
    }
  }
  // A leftover folder at a temporary name with something in it goes aside the same way.
  const fs::path tmp = home.path() / "store.json.tmp";
  write_file(tmp / "a", "1");
  fw::remove_leftover(tmp);
  write_file(tmp / "b", "2");
  fw::remove_leftover(tmp);
  EXPECT_EQ(read_file(fw::set_aside_name(tmp, 1) / "a"), "1");
  EXPECT_EQ(read_file(fw::set_aside_name(tmp, 2) / "b"), "2");
}

// A file damaged again and again takes at most kMaxSetAsides names; then it stays and is not
// written over, and the copies already kept stay as they are.
TEST(FileWrite, SetAsidesOfOneFileAreBounded) {
  test_support::TempHome home;
  const fs::path file = home.path() / "grants.json", tmp = home.path() / "grants.json.tmp";
  for (unsigned n = 1; n <= fw::kMaxSetAsides; ++n) {
    write_file(file, std::to_string(n));
    ASSERT_EQ(fw::set_aside(file), 0) << n;
  }
  write_file(file, "one too many");
  EXPECT_EQ(fw::set_aside(file), EEXIST);
  EXPECT_NE(fw::replace_whole(file, tmp, "{}", 0600), 0);
  EXPECT_EQ(read_file(file), "one too many");
  std::size_t names = 0;
  for (const auto& entry : fs::directory_iterator(home.path())) names += entry.path() != file;
  EXPECT_EQ(names, fw::kMaxSetAsides);
  for (unsigned n = 1; n <= fw::kMaxSetAsides; ++n)
    EXPECT_EQ(read_file(fw::set_aside_name(file, n)), std::to_string(n)) << n;
  EXPECT_FALSE(fs::exists(fw::set_aside_name(file, fw::kMaxSetAsides + 1)));
}

}  // namespace
