// The scheduler's start procedure and its file work: inbox names, the copy and the trim.
#include "airdock/airdock_api.hpp"
#include "airdock/scheduler.hpp"

#include <engine_core/common/time.hpp>

#include <temp_home.hpp>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using namespace test_support;

TEST(InboxName, KeepsLettersAndDigitsOfAnyScriptAndAFewMarks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b'.txt", "a_b_.txt"},
      {"Report (v2) - final_1.pdf", "Report (v2) - final_1.pdf"},
      {"\u00e9t\u00e9 \u0434\u043e\u043c \u6771\u4eac \u0663.txt",
       "\u00e9t\u00e9 \u0434\u043e\u043c \u6771\u4eac \u0663.txt"},
      {"a/b\\c*?|<>\".md", "a_b_c______.md"},
      {"\U0001F600x", "_x"},             // one "_" per character, whatever its length
      {"bad\xff\xfe.bin", "bad__.bin"},  // each undecodable byte counts as one
  };
  for (const auto& [name, clean] : cases) EXPECT_EQ(airdock_api::inbox_name(name), clean) << name;
}

class InboxFiles : public ::testing::Test {
 protected:
  ~InboxFiles() override { fs::remove_all(dir_); }
  fs::path dir_ = make_temp_dir();
  fs::path files_ = dir_ / "files";
  fs::path inbox_ = files_ / "inbox";
  std::shared_ptr<engine_core::library::Library> library_ =
      engine_core::library::Library::at(dir_ / ".zorvelle");
};

TEST_F(InboxFiles, CopiesWholeOrLeavesNothing) {
  fs::create_directories(dir_ / "watch");
  write_file(dir_ / "watch" / "a:b.txt", "hello");
  write_file(dir_ / "watch" / "big", "");
  fs::resize_file(dir_ / "watch" / "big", airdock_api::kInboxFileMax + 1);
  const std::string folder = (dir_ / "watch").string();
  EXPECT_EQ(airdock_api::copy_to_inbox(*library_, {"b", folder, "a:b.txt", 5}, files_), "inbox/a_b.txt");
  EXPECT_EQ(read_file(inbox_ / "a_b.txt"), "hello");
  // The copy is private, whatever the original allowed.
  EXPECT_EQ(fs::status(inbox_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(inbox_ / "a_b.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(
      airdock_api::copy_to_inbox(*library_, {"b", folder, "big", airdock_api::kInboxFileMax + 1}, files_),
      std::nullopt);
  // A file that grew past the limit after the scan measured it is not copied.
  EXPECT_EQ(airdock_api::copy_to_inbox(*library_, {"b", folder, "big", 5}, files_), std::nullopt);
  // A source that vanished: no copy, and nothing half-written left in the inbox.
  EXPECT_EQ(airdock_api::copy_to_inbox(*library_, {"b", folder, "gone.txt", 3}, files_), std::nullopt);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(inbox_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a_b.txt"}));
}

// The copy takes the file the scan listed: not a link put in its place, and not another name
// of one of the engine's own files.
TEST_F(InboxFiles, CopiesNoLinkAndNoFileOfTheEngines) {
  const fs::path watch = dir_ / "watch";
  write_file(dir_ / ".zorvelle/engine/clients/hub.json", "hub-secret");
  write_file(dir_ / "mine.txt", "mine");
  fs::create_directories(watch);
  fs::create_symlink(dir_ / "mine.txt", watch / "link.txt");
  fs::create_hard_link(dir_ / ".zorvelle/engine/clients/hub.json", watch / "hub.txt");
  fs::create_hard_link(dir_ / "mine.txt", watch / "mine.txt");
  const std::string folder = watch.string();
  EXPECT_EQ(airdock_api::copy_to_inbox(*library_, {"b", folder, "link.txt", 4}, files_), std::nullopt);
  EXPECT_EQ(airdock_api::copy_to_inbox(*library_, {"b", folder, "hub.txt", 10}, files_), std::nullopt);
  EXPECT_EQ(airdock_api::copy_to_inbox(*library_, {"b", folder, "mine.txt", 4}, files_), "inbox/mine.txt");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(inbox_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"mine.txt"}));
}

TEST_F(InboxFiles, TrimKeepsTheNewestTwentyAndNeverRemovesFolders) {
  fs::create_directories(inbox_);
  const auto base = fs::file_time_type::clock::now();
  // 21 files and one folder, the folder oldest; "f00" and "f01" share a time (ties by path).
  for (int i = 0; i < 21; ++i) {
    const fs::path p = inbox_ / fmt::format("f{:02}", i);
    write_file(p, "x");
    fs::last_write_time(p, base + std::chrono::seconds(i == 0 ? 1 : i));
  }
  fs::create_directory(inbox_ / "dir");
  fs::last_write_time(inbox_ / "dir", base);
  airdock_api::trim_inbox(inbox_);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(inbox_)) names.insert(e.path().filename().string());
  // 22 entries: the two oldest go; the folder stays (only files are deleted), and of the tie
  // the first path goes.
  EXPECT_EQ(names.size(), 21u);
  EXPECT_TRUE(names.contains("dir"));
  EXPECT_FALSE(names.contains("f00"));
  EXPECT_TRUE(names.contains("f01"));

  // Twenty or fewer: nothing happens.
  fs::remove(inbox_ / "f02");
  airdock_api::trim_inbox(inbox_);
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox_), fs::directory_iterator()), 20);
}

class StartQueued : public ::testing::Test {
 protected:
  std::string queue(const std::string& bot) {
    auto plan = state_->airdock->plan(bot);
    if (!plan) {
      auto parsed = engine_core::airdock::plan::FlightPlan::from_value(
          {{"id", bot}, {"name", bot}, {"steps", {{{"id", "n"}, {"type", "notify"}, {"text", "hi"}}}}});
      plan = state_->airdock->save(*parsed).value();
    }
    return airdock_api::queue_flight(*state_, *plan, engine_core::airdock::flights::FlightMode::live,
                                     {"manual", nullptr, "hub"})
        .value()
        .id;
  }
  std::set<std::string> running() {
    std::set<std::string> ids;
    for (const auto& [id, entry] : state_->airdock_runs.running) ids.insert(id);
    return ids;
  }

  TempHome home_;
  std::shared_ptr<api::AppState> state_ = std::make_shared<api::AppState>(
      home_.data_root() / "engine" / "clients", lifecycle::Lifecycle::create(std::nullopt),
      engine_core::now_ms(), 4242);
  // Never run: the flight tasks are only spawned, so the table shows the picks.
  boost::asio::io_context ctx_;
};

TEST_F(StartQueued, TwoAtATimeNeverTwoOfOneBotAndStaleIdsDropped) {
  const std::string a = queue("gold"), b = queue("gold"), c = queue("silver"), d = queue("amber");
  // An id whose record is gone, and one no longer queued, are dropped when reached.
  state_->airdock_runs.queue.push_front("missing");
  airdock_api::stop_bot_flights(*state_, "amber");
  state_->airdock_runs.queue.push_back(d);
  airdock_api::start_queued(state_, ctx_.get_executor());
  EXPECT_EQ(running(), (std::set<std::string>{a, c}));
  EXPECT_EQ(state_->airdock_runs.queue, (std::deque<std::string>{b, d}));

  // Full: nothing more starts; a free place goes to the next flight of a bot not flying.
  airdock_api::start_queued(state_, ctx_.get_executor());
  EXPECT_EQ(running().size(), 2u);
  state_->airdock_runs.running.erase(c);
  airdock_api::start_queued(state_, ctx_.get_executor());
  EXPECT_EQ(running(), (std::set<std::string>{a}));
  EXPECT_EQ(state_->airdock_runs.queue, (std::deque<std::string>{b}));
  state_->airdock_runs.running.erase(a);
  airdock_api::start_queued(state_, ctx_.get_executor());
  EXPECT_EQ(running(), (std::set<std::string>{b}));
}

}  // namespace
