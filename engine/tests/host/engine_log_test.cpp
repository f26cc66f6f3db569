/*
 * Checks the engine's log writer through its file on disk. Each call adds a line with a numeric
 * prefix, and the folder and file are created on first use. A file over 2 MiB is dropped before
 * the next line, and a symbolic link at the log's path is reported on stderr and left alone. A
 * path that cannot be written loses the line without throwing, and lines from many threads come
 * out whole. Each test has its own TempHome, so the log starts absent every time.
 */
#include "host/engine_log.hpp"

#include <engine_process.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using zorvelle_engine::entry::engine_log;

namespace {
// This is where engine_log writes under the temporary data root; the tests fill and read this path
// directly.
fs::path log_file(const test_support::TempHome& h) {
  return h.data_root() / "engine" / "logs" / "engine.log";
}
}  // namespace

TEST(EngineLog, FirstLineCreatesFolderAndFile) {
  test_support::TempHome home;
  engine_log("started on 127.0.0.1:1, pid 2, idle exit 120s");
  engine_log("two\nlines");
  auto text = test_support::read_file(log_file(home));
  // Only the start of each call gets the digits-and-space prefix. The newline inside "two\nlines"
  // is written as it stands, so "lines" begins a line of its own with no prefix.
  static const std::regex shape(
      "[0-9]+ started on 127\\.0\\.0\\.1:1, pid 2, idle exit 120s\n[0-9]+ two\nlines\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(EngineLog, DeletesOnlyAFileLargerThanTheCap) {
  struct Case {
    std::size_t size;
    bool deleted;
  } cases[] = {{2'097'152, false}, {2'097'153, true}};
  for (const auto& c : cases) {
    test_support::TempHome home;
    test_support::write_file(log_file(home), std::string(c.size, 'x'));
    engine_log("next");
    auto size = fs::file_size(log_file(home));
    if (c.deleted) {
      EXPECT_LT(size, 100u) << "a file over the cap holds only the new line";
    } else {
      EXPECT_GT(size, c.size) << "a file at the cap is appended to";
      // After "next" the file is 2,097,152 bytes plus one line, over the cap, so this write starts
      // afresh. The size is judged before a line is written, never after it.
      engine_log("after");  // now over the cap: starts afresh
      EXPECT_LT(fs::file_size(log_file(home)), 100u);
    }
  }
}

TEST(EngineLog, ALinkInPlaceOfTheLogIsNeverWrittenThrough) {
  test_support::TempHome home;
  const fs::path target = home.path() / "elsewhere";
  test_support::write_file(target, "kept\n");
  // The unusual mode on the target lets the test see that opening the log neither writes through
  // the link nor changes the mode of the file it points to.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(log_file(home).parent_path());
  fs::create_symlink(target, log_file(home));
  ::testing::internal::CaptureStderr();
  engine_log("line");
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(test_support::read_file(target), "kept\n");
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(log_file(home)));
  EXPECT_NE(told.find("is a symbolic link"), std::string::npos) << told;
}

// A line that cannot be written is lost without harm: nothing thrown, nothing in the
// way replaced, and the next line that can be written is.
TEST(EngineLog, AnUnwritableLogIsSwallowed) {
  struct Case {
    const char* what;
    fs::path (*blocker)(const test_support::TempHome&);
  } cases[] = {
      {"the data root is a file", [](const test_support::TempHome& h) { return h.data_root(); }},
      {"the logs folder is a file",
       [](const test_support::TempHome& h) { return h.data_root() / "engine/logs"; }},
  };
  for (const auto& c : cases) {
    test_support::TempHome home;
    test_support::write_file(c.blocker(home), "in the way");
    EXPECT_NO_THROW(engine_log("lost")) << c.what;
    EXPECT_EQ(test_support::read_file(c.blocker(home)), "in the way") << c.what;
    fs::remove(c.blocker(home));
    engine_log("kept");
    // Exactly one line once the blocker is gone shows that the lost line was not held back and
    // written later.
    auto lines = test_support::log_lines(home.path());
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_TRUE(lines[0].ends_with(" kept")) << c.what;
  }
  test_support::TempHome home;
  fs::create_directories(log_file(home));  // the log file's name taken by a folder
  EXPECT_NO_THROW(engine_log("lost"));
  EXPECT_TRUE(fs::is_directory(log_file(home)));
  EXPECT_TRUE(fs::is_empty(log_file(home)));
}

TEST(EngineLog, ConcurrentLinesNeverMix) {
  test_support::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        engine_log("writer " + std::to_string(t) + " " + std::string(300, 'a' + t));
    });
  for (auto& th : threads) th.join();
  auto lines = test_support::log_lines(home.path());
  // 8 threads write 200 lines each. At a few hundred bytes a line that is about half a megabyte,
  // under the cap, so no line is lost to a fresh file.
  EXPECT_EQ(lines.size(), 1600u);
  // The back-reference makes each line one writer's letter 300 times in a row, so any interleaving
  // of two writes breaks the match.
  static const std::regex shape("[0-9]+ writer ([0-7]) ([a-h])\\2{299}");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l.substr(0, 80);
}
