// The Airdock folder as the real engine finds it at start: laid out first, looked at after.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/time.hpp>

#include <airdock_fixture.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace test_support;

class AirdockE2eTest : public ::testing::Test {
 protected:
  // Removes the whole temporary home, including the airdock folder that the test laid out.
  ~AirdockE2eTest() override { fs::remove_all(home_); }

  // Starts the engine and waits until it serves: the store is open by then.
  void start_engine() {
    engine_ = std::make_unique<RunningEngine>(home_);
    // A 200 from ping is the signal that start-up work is done, so the checks that follow see the
    // files as the engine left them.
    ASSERT_EQ(engine_->call("GET", "/engine/v1/ping").status, 200);
  }
  // Checks only that the file exists at the path built from the bot id and flight id; its contents
  // are not parsed.
  bool record_exists(const ad::flights::Flight& f) const {
    return fs::exists(ad::flight_record_path(airdock_, f.bot_id, f.id));
  }

  fs::path home_ = make_temp_dir();
  // The fixture never creates this folder, so a test that lays out nothing starts with no airdock
  // folder at all.
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(AirdockE2eTest, FlightsCutShortByAStopAreClosedAsFailed) {
  // Queued a minute in the past, so every laid-out time comes before the moment the engine starts.
  const std::uint64_t queued = engine_core::now_ms() - 60'000;
  lay_out_bot(airdock_, sample_plan("gold"));
  auto flying = sample_flight("gold", queued, FlightStatus::flying);
  flying.started_at = queued + 1;
  // A flight waiting on a question already has an ended_at and a question, unlike the flying one.
  auto asking = sample_flight("gold", queued + 1, FlightStatus::needs_you);
  asking.ended_at = queued + 5;
  asking.question = nlohmann::json{{"stepId", "ask"}, {"question", "Go?"}};
  lay_out_flight(airdock_, flying);
  const fs::path asking_file = lay_out_flight(airdock_, asking);
  // Named like a record's temporary file, next to the asking flight's real record.
  const fs::path leftover = asking_file.parent_path() / "f2.json.tmp";
  write_file(leftover, "half a record");

  // These two readings bracket the start, so an ended_at stamped during start-up must fall between
  // them.
  const std::uint64_t before = engine_core::now_ms();
  start_engine();
  const std::uint64_t after = engine_core::now_ms();

  const ad::flights::FlightError stopped{"engine_stopped", "The Engine stopped during this flight."};
  auto closed = ad::read_flight_record(ad::flight_record_path(airdock_, "gold", flying.id));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, FlightStatus::failed);
  EXPECT_EQ(closed->error, stopped);
  ASSERT_TRUE(closed->ended_at);
  EXPECT_GE(*closed->ended_at, before);
  EXPECT_LE(*closed->ended_at, after);
  // Closing a flight keeps its original started_at.
  EXPECT_EQ(closed->started_at, flying.started_at);

  auto answered = ad::read_flight_record(asking_file);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, FlightStatus::failed);
  EXPECT_EQ(answered->error, stopped);
  // The waiting flight keeps the ended_at it had, queued + 5, rather than the start-up time.
  EXPECT_EQ(answered->ended_at, queued + 5);
  EXPECT_TRUE(answered->question.is_null());
  // The question is dropped from the file text entirely, not written back as null.
  EXPECT_EQ(read_file(asking_file).find("question"), std::string::npos);
  // Never read as a record: a crash's leftover, removed when the store opens.
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(AirdockE2eTest, OpeningPrunesEachBotToItsNewestFiveHundredAndNinetyDays) {
  const std::uint64_t now = engine_core::now_ms();
  const std::uint64_t minute = 60'000;
  // Each bot's ids end in a number of their own, as ids of one millisecond differ.
  auto lay = [&](const std::string& bot, std::uint64_t queued_at, FlightStatus status) {
    // The last argument is the length of the bot's name: 4 for gold and 6 for silver and copper.
    auto f = sample_flight(bot, queued_at, status, static_cast<unsigned>(bot.size()));
    lay_out_flight(airdock_, f);
    return f;
  };
  std::vector<ad::flights::Flight> gold, silver;
  // 502 finished gold flights, queued one millisecond apart an hour ago, so gold[0] and gold[1]
  // are the two oldest and the ones past five hundred.
  for (unsigned k = 0; k < 502; ++k) gold.push_back(lay("gold", now - 3'600'000 + k, FlightStatus::landed));
  // 501 silver records whose newest is still flying: the flying one counts toward the five
  // hundred, so only silver[0] goes.
  for (unsigned k = 0; k < 501; ++k)
    silver.push_back(
        lay("silver", now - 3'600'000 + k, k == 500 ? FlightStatus::flying : FlightStatus::landed));
  // Copper has only two records; one is a minute inside the age limit and one a minute past it, so
  // only age decides which one goes.
  const auto younger = lay("copper", now - ad::kMaxFinishedAgeMs + minute, FlightStatus::failed);
  const auto older = lay("copper", now - ad::kMaxFinishedAgeMs - minute, FlightStatus::grounded);

  start_engine();
  EXPECT_FALSE(record_exists(gold[0]));
  EXPECT_FALSE(record_exists(gold[1]));
  EXPECT_TRUE(record_exists(gold[2]));
  EXPECT_TRUE(record_exists(gold[501]));
  EXPECT_FALSE(record_exists(silver[0]));
  EXPECT_TRUE(record_exists(silver[1]));
  EXPECT_TRUE(record_exists(silver[500]));
  EXPECT_TRUE(record_exists(younger));
  EXPECT_FALSE(record_exists(older));
}

TEST_F(AirdockE2eTest, UnreadableVaultAndTelegramFilesAreSetAside) {
  // Neither text has the form the engine reads for these files.
  const std::string vault = R"([{"name":"API_KEY"}])";
  const std::string telegram = R"({"username":"gold_bot","chats":[{"id":1}]})";
  write_file(airdock_ / "vault.json", vault);
  write_file(airdock_ / "connections" / "telegram.json", telegram);
  start_engine();
  EXPECT_FALSE(fs::exists(airdock_ / "vault.json"));
  EXPECT_FALSE(fs::exists(airdock_ / "connections" / "telegram.json"));
  // Each file is renamed with a .bad suffix and its bytes are kept unchanged.
  EXPECT_EQ(read_file(airdock_ / "vault.json.bad"), vault);
  EXPECT_EQ(read_file(airdock_ / "connections" / "telegram.json.bad"), telegram);
}

TEST_F(AirdockE2eTest, AMissingFolderStartsCleanlyAndCreatesNothing) {
  start_engine();
  EXPECT_FALSE(fs::exists(airdock_));
}

// A vault change whose index the disk does not take answers 500 and changes nothing: a flight
// gets the value it got before, a new name is stored nowhere, and a delete keeps the secret.
TEST_F(AirdockE2eTest, AVaultChangeTheIndexDoesNotTakeLeavesTheValueFlightsUse) {
  // The fake runner writes what it was started with to this path, including the secrets it
  // received.
  const fs::path start = home_ / "start.json";
  const json land = {{"type", "land"}, {"status", "landed"}};
  // One agent step whose prompt names secret API_KEY; its fake block tells the fake runner to
  // write its start to start.json and then emit a land line.
  lay_out_bot(
      airdock_,
      plan_of({{"id", "keyed"},
               {"name", "keyed"},
               {"steps",
                json::array({{{"id", "s0"},
                              {"type", "agent"},
                              {"prompt", "Use {{secret.API_KEY}}."},
                              {"fake", {{"startTo", start.string()}, {"lines", json::array({land})}}}}})}}));
  // Started by hand rather than through start_engine, so the runner can be pointed at the fake
  // binary.
  engine_ = std::make_unique<RunningEngine>(
      home_, std::map<std::string, std::string>{{"ZORVELLE_AIRDOCK_RUNNER", FAKE_AIRDOCK_RUNNER_BIN}});
  // Opened before the flight is launched, so none of its events are missed.
  EventReader events(*engine_);
  // The baseline: after this succeeds, the listing and the secret store are captured to compare
  // against later.
  ASSERT_EQ(engine_->call("PUT", "/engine/v1/vault/API_KEY", R"({"value":"before"})").status, 200);
  const std::string listed = engine_->call("GET", "/engine/v1/vault").body;
  const fs::path store = home_ / ".local" / "share" / "zorvelle-secrets" / "secrets.json";
  const std::string stored = read_file(store);

  // A directory in the place of the index's temporary file makes every later index write fail.
  fs::create_directories(airdock_ / "vault.json.tmp");
  // An update, a new name and a delete, each checked on its own against the same baseline.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/engine/v1/vault/API_KEY", R"({"value":"after"})"},
           {"PUT", "/engine/v1/vault/OTHER_KEY", R"({"value":"other"})"},
           {"DELETE", "/engine/v1/vault/API_KEY", ""}}) {
    auto r = engine_->call(method, target, body);
    EXPECT_EQ(r.status, 500) << method << " " << target << ": " << r.body;
    EXPECT_EQ(engine_->call("GET", "/engine/v1/vault").body, listed) << method << " " << target;
    EXPECT_EQ(read_file(store), stored) << method << " " << target;
  }
  // The store still holds only the first value, under the zorvelle-airdock group.
  EXPECT_EQ(json::parse(stored), (json{{"zorvelle-airdock", {{"API_KEY", "before"}}}}));

  auto flown = engine_->call("POST", "/engine/v1/airdock/bots/keyed/fly");
  ASSERT_EQ(flown.status, 202) << flown.body;
  const std::string id = json::parse(flown.body)["id"];
  // Reads flight events until this flight reports landed; events from other flights or other
  // statuses are skipped.
  for (;;) {
    auto e = events.next_of({"airdock.flight"});
    if (e.data["id"] == id && e.data["status"] == "landed") break;
  }
  // The runner received the value stored before the failed changes.
  EXPECT_EQ(json::parse(read_file(start))["secrets"], (json{{"API_KEY", "before"}}));
}

}  // namespace
