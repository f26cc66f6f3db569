/*
 * Tests for the on-disk Airdock store. Each test lays files out under a fresh temporary directory,
 * or saves through the store, then checks files, the in-memory flight index and returned values.
 * `AirdockTestAccess` is a friend-style helper that takes the store's mutex to seed and read
 * `flight_index_`, to take state tickets, and to call `write_state` directly. The covered
 * behaviour includes cleanup of leftover temporary files on open, version numbering and retention,
 * the bot cap, id checks, deletion, flight pruning, ordering of state writes, and state carried
 * across saves.
 */
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/common/time.hpp>
#include <platform/secret_store.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace engine_core::airdock {

// Reaches what the flight store and the lifecycle operations will use.
struct AirdockTestAccess {
  // Adds or replaces a flight's brief in the index under the store mutex, without writing any
  // record file.
  static void index(Airdock& a, const flights::Flight& f) {
    std::lock_guard lock(a.mu_);
    a.flight_index_.insert_or_assign(f.id, f.brief());
  }
  // Copies the indexed flight ids while holding the mutex, so the caller never iterates the live
  // map.
  static std::vector<std::string> indexed(const Airdock& a) {
    std::lock_guard lock(a.mu_);
    std::vector<std::string> ids;
    for (const auto& [id, brief] : a.flight_index_) ids.push_back(id);
    return ids;
  }
  // `state_ticket_locked` is called only while `mu_` is held, as its name requires. Tickets taken
  // one after another order state writes.
  static std::uint64_t ticket(Airdock& a) {
    std::lock_guard lock(a.mu_);
    return a.state_ticket_locked();
  }
  // Calls `write_state` without taking the lock here, the same way the store's own operations
  // would call it.
  static plan::Status write_state(Airdock& a, const std::string& id, const BotState& s,
                                  std::uint64_t ticket) {
    return a.write_state(id, s, ticket);
  }
};

}  // namespace engine_core::airdock

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::Airdock;
using ad::AirdockTestAccess;
using ad::flights::FlightStatus;
using namespace test_support;

class AirdockStore : public ::testing::Test {
 protected:
  // Removes the whole temporary tree after each test, including anything the store wrote.
  ~AirdockStore() override { fs::remove_all(dir_); }
  std::shared_ptr<Airdock> open() { return Airdock::at(root_, {secrets_}); }

  // `dir_` is declared before `root_`, so it is set first and `root_` can be built from it.
  fs::path dir_ = make_temp_dir();
  fs::path root_ = dir_ / "airdock";
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
};

// Opening a root that does not exist yields an empty store and must not create the directory.
TEST_F(AirdockStore, AMissingFolderOpensEmptyAndCreatesNothing) {
  auto store = open();
  EXPECT_FALSE(store->exists("gold"));
  EXPECT_TRUE(store->vault().list().empty());
  EXPECT_FALSE(store->telegram().connected());
  EXPECT_TRUE(AirdockTestAccess::indexed(*store).empty());
  EXPECT_FALSE(fs::exists(root_));
}

// Temporary files a crash left behind go when the store opens; a link among them goes
// itself, its target untouched. Records and plans stay.
TEST_F(AirdockStore, OpeningRemovesTheTemporaryFilesACrashLeft) {
  // A real bot and a finished flight record are laid out, so the test can show that cleanup
  // removes only `.tmp` files.
  lay_out_bot(root_, sample_plan("gold", "Gold"));
  const fs::path record = lay_out_flight(root_, sample_flight("gold", engine_core::now_ms(), FlightStatus::landed));
  const fs::path bot = root_ / "bots" / "gold";
  const fs::path outside = dir_ / "outside.txt";
  write_file(outside, "keep");
  fs::create_directories(bot / "versions");
  fs::create_directories(root_ / "connections");
  const std::vector<fs::path> leftovers = {bot / "plan.json.tmp",          bot / "state.json.tmp",
                                           bot / "versions" / "2.json.tmp", fs::path(record.string() + ".tmp"),
                                           root_ / "vault.json.tmp",       root_ / "connections" / "telegram.json.tmp"};
  for (const auto& p : leftovers) write_file(p, "{");
  // A symlink whose name ends in `.tmp` points outside the root. Only the link may go, and
  // `outside.txt` must keep "keep".
  fs::create_symlink(outside, bot / "link.json.tmp");

  auto store = open();
  EXPECT_TRUE(store->exists("gold"));
  EXPECT_TRUE(fs::exists(record));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::is_symlink(bot / "link.json.tmp"));
  EXPECT_EQ(read_file(outside), "keep");
}

// Each save writes `plan.json` and also copies it to `versions/<n>.json`. The test checks version
// 1 stays byte-identical after version 2 is saved.
TEST_F(AirdockStore, SavesNumberVersionsAndKeepEachVersionAsPlanJsonWasThen) {
  auto store = open();
  auto first = store->save(sample_plan("gold", "Gold"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->version, 1u);
  const fs::path bot = root_ / "bots" / "gold";
  const std::string plan_then = read_file(bot / "plan.json");
  EXPECT_EQ(read_file(bot / "versions" / "1.json"), plan_then);
  auto state = ad::parse_bot_state(read_file(bot / "state.json"));
  ASSERT_TRUE(state);
  // `created_at` is set from the first save's `updated_at` and is not changed by later saves.
  EXPECT_EQ(state->created_at, first->updated_at);
  EXPECT_FALSE(state->launched);

  auto renamed = sample_plan("gold", "Gold II");
  renamed.version = 40;  // whatever the caller sends
  auto second = store->save(renamed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, 2u);
  EXPECT_EQ(read_file(bot / "versions" / "1.json"), plan_then);
  EXPECT_EQ(read_file(bot / "versions" / "2.json"), read_file(bot / "plan.json"));
  EXPECT_EQ(ad::parse_bot_state(read_file(bot / "state.json"))->created_at, first->updated_at);

  // Versions are listed newest first. A missing version or an unknown bot gives an empty result,
  // not an error.
  auto listed = store->versions("gold");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].version, 2u);
  EXPECT_EQ(listed[0].name, "Gold II");
  EXPECT_EQ(listed[1].name, "Gold");
  EXPECT_EQ(store->version("gold", 1)->name, "Gold");
  EXPECT_FALSE(store->version("gold", 3));
  EXPECT_TRUE(store->versions("silver").empty());
}

// The next version number comes from the version stored in `plan.json` on disk, so 7 leads to 8
// even though no version files exist.
TEST_F(AirdockStore, TheStoredVersionDecidesTheNextNumber) {
  auto plan = sample_plan("gold");
  plan.version = 7;
  lay_out_bot(root_, plan);
  auto store = open();
  auto bot = store->bot("gold");
  ASSERT_TRUE(bot);
  // A missing `state.json` loads as a default `BotState`.
  EXPECT_EQ(bot->state, ad::BotState{});  // no state.json: grounded, created at 0
  EXPECT_EQ(store->save(sample_plan("gold"))->version, 8u);
}

TEST_F(AirdockStore, TheNewestFiftyVersionsStay) {
  auto store = open();
  const fs::path versions = root_ / "bots" / "gold" / "versions";
  for (int k = 1; k <= 50; ++k) ASSERT_TRUE(store->save(sample_plan("gold")));
  EXPECT_TRUE(fs::exists(versions / "1.json"));
  // The 51st save drops `1.json` and the 52nd drops `2.json`, so the oldest version goes and 50
  // remain.
  ASSERT_TRUE(store->save(sample_plan("gold")));
  EXPECT_FALSE(fs::exists(versions / "1.json"));
  EXPECT_TRUE(fs::exists(versions / "2.json"));
  ASSERT_TRUE(store->save(sample_plan("gold")));
  EXPECT_FALSE(fs::exists(versions / "2.json"));
  EXPECT_EQ(store->versions("gold").size(), 50u);
}

TEST_F(AirdockStore, HoldsAtMostTwoHundredBots) {
  auto store = open();
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(store->save(sample_plan("bot-" + std::to_string(k))));
  auto refused = store->save(sample_plan("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The Airdock holds at most 200 bots.");
  EXPECT_FALSE(fs::exists(root_ / "bots" / "one-more"));
  // The cap applies only to new ids. Saving an existing bot at 200 still succeeds.
  EXPECT_TRUE(store->save(sample_plan("bot-7")));
}

TEST_F(AirdockStore, AnInvalidPlanWritesNothing) {
  auto store = open();
  // The upper-case id makes the plan invalid. Validation fails before anything is written, so the
  // root never appears.
  auto bad = sample_plan("Gold");
  auto r = store->save(bad);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(AirdockStore, OnlyFoldersNamedExactlyAsTheirPlanLoad) {
  auto plan = sample_plan("gold");
  lay_out_bot(root_, plan, R"({"launched":true,"createdAt":5})");
  // After the rename, the folder name "Gold" no longer matches the plan id "gold". The bot is not
  // loaded, but its files are left in place.
  fs::rename(root_ / "bots" / "gold", root_ / "bots" / "Gold");
  // An invalid state file, with launched set to a string, still loads the bot, with a default
  // state.
  lay_out_bot(root_, sample_plan("silver"), R"({"launched":"yes"})");
  auto store = open();
  EXPECT_FALSE(store->exists("gold"));
  EXPECT_TRUE(fs::exists(root_ / "bots" / "Gold" / "plan.json"));
  ASSERT_TRUE(store->exists("silver"));
  EXPECT_EQ(store->bot("silver")->state, ad::BotState{});
  EXPECT_TRUE(store->versions("silver").empty());
}

// Each bot gets a laid-out and indexed flight, so deleting gold must remove only gold's record and
// index entry.
TEST_F(AirdockStore, DeleteRemovesTheBotItsFoldersAndItsFlightsOnce) {
  auto store = open();
  ASSERT_TRUE(store->save(sample_plan("gold")));
  ASSERT_TRUE(store->save(sample_plan("silver")));
  for (const char* id : {"gold", "silver"}) {
    auto f = sample_flight(id, 1000, FlightStatus::landed);
    lay_out_flight(root_, f);
    AirdockTestAccess::index(*store, f);
  }
  fs::create_directories(store->bot_files_dir("gold") / "knowledge");
  ASSERT_TRUE(store->remove("gold"));
  EXPECT_FALSE(store->exists("gold"));
  for (const char* part : {"bots", "flights", "memory"})
    EXPECT_FALSE(fs::exists(root_ / part / "gold")) << part;
  // No `.deleting` staging folder may be left in the root once removal is done.
  EXPECT_FALSE(fs::exists(root_ / ".deleting"));
  EXPECT_EQ(AirdockTestAccess::indexed(*store),
            std::vector<std::string>{sample_flight("silver", 1000, FlightStatus::landed).id});
  // A second remove of the same id fails with the exact message.
  auto again = store->remove("gold");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "There is no bot with this id.");

  // A save right after starts the bot afresh.
  auto fresh = store->save(sample_plan("gold"));
  ASSERT_TRUE(fresh);
  // Version numbering restarts at 1 because the deleted bot's plan and versions are gone.
  EXPECT_EQ(fresh->version, 1u);
}

TEST_F(AirdockStore, IdsThatAreNotBotIdsNeverReachTheDisk) {
  // "<root>/bots/.." is the root itself: a plan placed there must not be read as a version.
  ASSERT_TRUE(ad::write_flight_plan(root_ / "versions" / "1.json", sample_plan("gold")));
  ASSERT_TRUE(ad::write_flight_plan(root_ / "bots" / "versions" / "1.json", sample_plan("gold")));
  auto store = open();
  for (const char* id : {"..", ".", "../bots", "", "a/b"}) {
    EXPECT_TRUE(store->versions(id).empty()) << id;
    EXPECT_FALSE(store->version(id, 1)) << id;
  }
}

// Queued times rise with k, so index 0 is the oldest.
TEST_F(AirdockStore, PruneKeepsTheNewestFiveHundredPerBotCountingActiveOnes) {
  const std::uint64_t now = 10'000'000'000;
  auto store = open();
  std::vector<ad::flights::Flight> gold, silver;
  for (unsigned k = 0; k < 502; ++k)
    gold.push_back(sample_flight("gold", now - 3'600'000 + k, FlightStatus::landed));
  for (unsigned k = 0; k < 501; ++k)
    silver.push_back(sample_flight("silver", now - 3'600'000 + k,
                                   k == 500 ? FlightStatus::flying : FlightStatus::failed, 1));
  for (const auto* list : {&gold, &silver})
    for (const auto& f : *list) {
      lay_out_flight(root_, f);
      AirdockTestAccess::index(*store, f);
    }
  store->prune(now);
  EXPECT_FALSE(fs::exists(ad::flight_record_path(root_, "gold", gold[0].id)));
  EXPECT_FALSE(fs::exists(ad::flight_record_path(root_, "gold", gold[1].id)));
  EXPECT_TRUE(fs::exists(ad::flight_record_path(root_, "gold", gold[2].id)));
  EXPECT_FALSE(fs::exists(ad::flight_record_path(root_, "silver", silver[0].id)));
  EXPECT_TRUE(fs::exists(ad::flight_record_path(root_, "silver", silver[1].id)));
  // 500 flights remain for gold and 500 for silver.
  EXPECT_EQ(AirdockTestAccess::indexed(*store).size(), 1000u);
}

// Only index entries are seeded here, no record files, so pruning is judged from the index alone.
TEST_F(AirdockStore, PruneDropsFinishedRecordsOlderThanNinetyDaysOnly) {
  const std::uint64_t now = 10'000'000'000;
  struct Case {
    std::uint64_t queued_at;
    FlightStatus status;
    bool stays;
  };
  // The age limit is inclusive: exactly `kMaxFinishedAgeMs` stays and one millisecond older goes.
  // needs_you and queued are active states, kept however old.
  const Case cases[] = {
      {now - ad::kMaxFinishedAgeMs, FlightStatus::landed, true},
      {now - ad::kMaxFinishedAgeMs - 1, FlightStatus::grounded, false},
      {now + 60'000, FlightStatus::failed, true},  // queued in the future: age 0
      {1, FlightStatus::needs_you, true},          // active records stay at any age
      {2, FlightStatus::queued, true},
  };
  auto store = open();
  for (const auto& c : cases) AirdockTestAccess::index(*store, sample_flight("gold", c.queued_at, c.status));
  store->prune(now);
  auto left = AirdockTestAccess::indexed(*store);
  for (const auto& c : cases) {
    bool stayed =
        std::find(left.begin(), left.end(), sample_flight("gold", c.queued_at, c.status).id) != left.end();
    EXPECT_EQ(stayed, c.stays) << c.queued_at;
  }
}

TEST_F(AirdockStore, AnOlderStateCopyNeverLandsAfterANewerOne) {
  auto store = open();
  ASSERT_TRUE(store->save(sample_plan("gold")));
  ad::BotState older, newer;
  older.last_scheduled_at = 1000;
  newer.last_scheduled_at = 2000;
  // `first` is taken before `second`, so a write carrying `first` is the older copy.
  const auto first = AirdockTestAccess::ticket(*store);
  const auto second = AirdockTestAccess::ticket(*store);
  ASSERT_TRUE(AirdockTestAccess::write_state(*store, "gold", newer, second));
  // This write succeeds but must not replace the newer state already on disk.
  ASSERT_TRUE(AirdockTestAccess::write_state(*store, "gold", older, first));
  EXPECT_EQ(ad::parse_bot_state(read_file(root_ / "bots" / "gold" / "state.json")), newer);

  // After a delete a late copy does not bring the folder back.
  const auto late = AirdockTestAccess::ticket(*store);
  ASSERT_TRUE(store->remove("gold"));
  // The ticket was taken before the delete. The write returns success but must not recreate the
  // bot folder.
  ASSERT_TRUE(AirdockTestAccess::write_state(*store, "gold", newer, late));
  EXPECT_FALSE(fs::exists(root_ / "bots" / "gold"));
}

TEST_F(AirdockStore, SavingALaunchedBotRestartsItsSchedulesAndBaselinesNewFolders) {
  const fs::path watched = dir_ / "inbox";
  const fs::path dropped = dir_ / "old";
  write_file(watched / "a.pdf", "a");
  write_file(watched / "b.txt", "b");
  auto plan = sample_plan("gold");
  // The starting state is launched, with a `folderSeen` entry for a path the new plan no longer
  // watches.
  lay_out_bot(root_, plan,
              R"({"launched":true,"launchedAt":10,"lastScheduledAt":20,"createdAt":5,)"
              R"("folderSeen":{")" +
                  dropped.string() + R"(":["x"]}})");
  auto store = open();
  auto with_folder = ad::plan::FlightPlan::from_value(nlohmann::json{
      {"id", "gold"},
      {"name", "Bot"},
      {"triggers",
       nlohmann::json::array({{{"type", "folder"}, {"path", watched.string()}, {"pattern", "*.pdf"}}})}});
  ASSERT_TRUE(with_folder) << with_folder.error();
  auto saved = store->save(*with_folder);
  ASSERT_TRUE(saved) << saved.error().message;
  auto state = store->bot("gold")->state;
  EXPECT_TRUE(state.launched);
  EXPECT_EQ(state.launched_at, 10u);
  // Saving resets `last_scheduled_at` to the save time, while `launched`, `launched_at` and
  // `created_at` carry over.
  EXPECT_EQ(state.last_scheduled_at, saved->updated_at);
  EXPECT_EQ(state.created_at, 5u);
  // The folder baseline now holds only the watched folder. `b.txt` is left out by the `*.pdf`
  // pattern, and the dropped folder's entry is gone.
  EXPECT_EQ(state.folder_seen, (std::map<std::string, std::set<std::string>>{{watched.string(), {"a.pdf"}}}));
  // The state read back from disk equals what the store reports.
  EXPECT_EQ(ad::load_bot_state(root_ / "bots" / "gold"), state);
  // Only the watched folder's names are kept, in a file of their own.
  std::vector<std::string> seen_files;
  for (const auto& entry : fs::directory_iterator(root_ / "bots" / "gold" / "seen"))
    seen_files.push_back("seen/" + entry.path().filename().string());
  EXPECT_EQ(seen_files, std::vector<std::string>{ad::seen_file_name(watched.string())});
}

}  // namespace
