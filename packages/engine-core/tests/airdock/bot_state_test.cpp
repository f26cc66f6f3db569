/*
 * Checks the bot state file. bot_state_text writes members in a fixed order and leaves out unset
 * ones. parse_bot_state reads that text back, takes defaults for missing members and refuses any
 * broken rule; folder names it finds as file references are reported through its second argument.
 * It also checks save_bot_state's error when its folder cannot be made, list_folder_files'
 * filtering, and how baseline_folders prepares seen sets.
 */
#include <engine_core/airdock/bot_state.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using namespace test_support;

TEST(BotStateFile, MembersComeInOrderAndOnlyWhenSet) {
  ad::BotState s;
  s.created_at = 5;
  EXPECT_EQ(ad::bot_state_text(s),
            "{\n  \"launched\": false,\n  \"consecutiveFailures\": 0,\n  \"createdAt\": 5\n}");
  s.launched = true;
  s.launched_at = 6;
  s.last_scheduled_at = 7;
  s.consecutive_failures = 2;
  s.grounded_by_zor = ad::GroundedByZor{"Too many failures.", 8};
  s.folder_seen["/data/in"] = {};
  s.folder_seen["/data/a"] = {"b.txt", "B.txt"};
  // folderSeen keys come out sorted, so /data/a precedes /data/in despite insertion order. Each
  // folder's names are replaced by a path under seen/, built from seen_file_name's result past its
  // fifth character.
  EXPECT_EQ(ad::bot_state_text(s), R"({
  "launched": true,
  "launchedAt": 6,
  "lastScheduledAt": 7,
  "consecutiveFailures": 2,
  "groundedByZor": {
    "reason": "Too many failures.",
    "at": 8
  },
  "createdAt": 5,
  "folderSeen": {
    "/data/a": "seen/)" + ad::seen_file_name("/data/a").substr(5) + R"(",
    "/data/in": "seen/)" + ad::seen_file_name("/data/in").substr(5) + R"("
  }
})");
  // The names are in the folders' own files.
  std::set<std::string> in_files;
  // Names are not in state.json, so the parsed state has empty sets; in_files collects the folders
  // whose names must be read from their own seen files.
  ad::BotState names_apart = s;
  for (auto& entry : names_apart.folder_seen) entry.second.clear();
  EXPECT_EQ(ad::parse_bot_state(ad::bot_state_text(s), &in_files), names_apart);
  EXPECT_EQ(in_files, (std::set<std::string>{"/data/a", "/data/in"}));
  // Names are sorted bytewise, so "B.txt" precedes "b.txt".
  EXPECT_EQ(ad::seen_text("/data/a", s.folder_seen["/data/a"]), R"({
  "folder": "/data/a",
  "names": [
    "B.txt",
    "b.txt"
  ]
})");
  EXPECT_EQ(ad::parse_seen(ad::seen_text("/data/a", s.folder_seen["/data/a"]), "/data/a"), s.folder_seen["/data/a"]);
  // parse_seen checks the file's folder member against the folder asked for and gives nullopt on a
  // mismatch.
  EXPECT_EQ(ad::parse_seen(ad::seen_text("/data/a", s.folder_seen["/data/a"]), "/data/in"), std::nullopt);
  EXPECT_NE(ad::seen_file_name("/data/a"), ad::seen_file_name("/data/in"));
}

// State files of earlier engines hold the names inline; they read as they are.
TEST(BotStateFile, NamesWrittenInlineStillRead) {
  ad::BotState s;
  s.folder_seen["/data/a"] = {"B.txt", "b.txt"};
  // in_files starts non-empty to show it is cleared; inline arrays fill folder_seen directly,
  // leaving no folder to read from a seen file.
  std::set<std::string> in_files = {"stale"};
  EXPECT_EQ(ad::parse_bot_state(R"({"folderSeen":{"/data/a":["b.txt","B.txt"]}})", &in_files), s);
  EXPECT_TRUE(in_files.empty());
}

TEST(BotStateFile, ReadingTakesDefaultsAndRefusesAnyBrokenRule) {
  ad::BotState launched;
  launched.launched = true;
  ad::BotState sequence;
  sequence.launched = true;
  sequence.consecutive_failures = 3;
  sequence.created_at = 9;
  struct Case {
    const char* text;
    std::optional<ad::BotState> read;
  };
  // Null and unknown members are skipped. An array reads by position in the written member order,
  // so extra elements fail. Also refused: a value of the wrong type, a duplicate key, a negative
  // or fractional number, a count of 2^32, a groundedByZor without at, a non-string name, trailing
  // text and a non-object top level.
  const Case cases[] = {
      {R"({"launched":true})", launched},
      {R"({"launched":true,"launchedAt":null,"unknown":[1]})", launched},
      {R"([true,null,null,3,null,9])", sequence},
      {R"([true,null,null,3,null,9,{},1])", std::nullopt},
      {R"({"launched":"launched"})", std::nullopt},
      {R"({"launched":true,"launched":false})", std::nullopt},
      {R"({"createdAt":-1})", std::nullopt},
      {R"({"createdAt":1.5})", std::nullopt},
      {R"({"consecutiveFailures":4294967296})", std::nullopt},
      {R"({"groundedByZor":{"reason":"x"}})", std::nullopt},
      {R"({"folderSeen":{"/a":[1]}})", std::nullopt},
      {R"({"launched":true} x)", std::nullopt},
      {R"("launched")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::parse_bot_state(c.text), c.read) << c.text;
}

TEST(BotStateFile, AWriteThatCannotMakeItsFolderSaysSo) {
  fs::path dir = make_temp_dir();
  write_file(dir / "bots", "a file where a folder should be");
  // A regular file named bots blocks creating the bot's folder.
  auto r = ad::save_bot_state(dir, "gold", ad::BotState{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save ")) << r.error();
  fs::remove_all(dir);
}

class FolderListing : public ::testing::Test {
 protected:
  ~FolderListing() override { fs::remove_all(dir_); }
  fs::path dir_ = make_temp_dir();
};

// Matching ignores case, since *.pdf accepts REPORT.PDF. Names starting with . or ~$, directories
// and symlinks are dropped even when they match.
TEST_F(FolderListing, ListsOnlyVisibleRegularFilesThePatternAccepts) {
  write_file(dir_ / "REPORT.PDF", "12345");
  write_file(dir_ / ".report.pdf", "x");
  write_file(dir_ / "~$report.pdf", "x");
  write_file(dir_ / "notes.txt", "x");
  fs::create_directory(dir_ / "sub.pdf");
  fs::create_symlink(dir_ / "REPORT.PDF", dir_ / "link.pdf");
  auto files = ad::list_folder_files(dir_, "*.pdf");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "REPORT.PDF");
  EXPECT_EQ(files[0].size, 5u);
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(ad::list_folder_files(dir_ / "missing", "*").empty());
}

TEST_F(FolderListing, TheBaselineKeepsWatchedFoldersAndSeesEveryFileInANewOne) {
  const fs::path big = dir_ / "big";
  fs::create_directory(big);
  for (int k = 0; k < 6000; ++k) write_file(big / ("f" + std::to_string(k) + ".csv"), "");
  auto plan = ad::plan::FlightPlan::from_value(nlohmann::json{
      {"id", "gold"},
      {"name", "Gold"},
      {"triggers", nlohmann::json::array({{{"type", "folder"}, {"path", big.string()}},
                                          {{"type", "folder"}, {"path", (dir_ / "kept").string()}}})}});
  ASSERT_TRUE(plan);
  ad::BotState state;
  state.folder_seen[(dir_ / "kept").string()] = {"old.txt"};
  state.folder_seen["/no/longer/watched"] = {"x"};
  // baseline_folders drops sets for folders no plan trigger watches and keeps an existing set
  // untouched. It fills a newly watched folder's set with every file it holds, here all 6000.
  ad::baseline_folders(*plan, state);
  ASSERT_EQ(state.folder_seen.size(), 2u);
  // Every file there: none of them ever flies.
  const auto& seen = state.folder_seen[big.string()];
  EXPECT_EQ(seen.size(), 6000u);
  EXPECT_TRUE(seen.contains("f0.csv") && seen.contains("f5999.csv"));
  // The kept folder does not exist on disk, yet its set stays as it was.
  EXPECT_EQ(state.folder_seen[(dir_ / "kept").string()], std::set<std::string>{"old.txt"});
}

}  // namespace
