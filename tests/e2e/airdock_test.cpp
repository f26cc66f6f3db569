// The Airdock folder as the real engine finds it at start: laid out first, looked at after.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/time.hpp>

#include <airdock_fixture.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::FlightStatus;
using namespace test_support;

class AirdockE2eTest : public ::testing::Test {
 protected:
  ~AirdockE2eTest() override { fs::remove_all(home_); }

  // Starts the engine and waits until it serves: the store is open by then.
  void start_engine() {
    engine_ = std::make_unique<RunningEngine>(home_);
    ASSERT_EQ(engine_->call("GET", "/engine/v1/ping").status, 200);
  }
  bool record_exists(const ad::flights::Flight& f) const {
    return fs::exists(ad::flight_record_path(airdock_, f.bot_id, f.id));
  }

  fs::path home_ = make_temp_dir();
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(AirdockE2eTest, FlightsCutShortByAStopAreClosedAsFailed) {
  const std::uint64_t queued = engine_core::now_ms() - 60'000;
  lay_out_bot(airdock_, sample_plan("gold"));
  auto flying = sample_flight("gold", queued, FlightStatus::flying);
  flying.started_at = queued + 1;
  auto asking = sample_flight("gold", queued + 1, FlightStatus::needs_you);
  asking.ended_at = queued + 5;
  asking.question = nlohmann::json{{"stepId", "ask"}, {"question", "Go?"}};
  lay_out_flight(airdock_, flying);
  const fs::path asking_file = lay_out_flight(airdock_, asking);
  const fs::path leftover = asking_file.parent_path() / "f2.json.tmp";
  write_file(leftover, "half a record");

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
  EXPECT_EQ(closed->started_at, flying.started_at);

  auto answered = ad::read_flight_record(asking_file);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, FlightStatus::failed);
  EXPECT_EQ(answered->error, stopped);
  EXPECT_EQ(answered->ended_at, queued + 5);
  EXPECT_TRUE(answered->question.is_null());
  EXPECT_EQ(read_file(asking_file).find("question"), std::string::npos);
  // Never read as a record: a crash's leftover, removed when the store opens.
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(AirdockE2eTest, OpeningPrunesEachBotToItsNewestFiveHundredAndNinetyDays) {
  const std::uint64_t now = engine_core::now_ms();
  const std::uint64_t minute = 60'000;
  // Each bot's ids end in a number of their own, as ids of one millisecond differ.
  auto lay = [&](const std::string& bot, std::uint64_t queued_at, FlightStatus status) {
    auto f = sample_flight(bot, queued_at, status, static_cast<unsigned>(bot.size()));
    lay_out_flight(airdock_, f);
    return f;
  };
  std::vector<ad::flights::Flight> gold, silver;
  for (unsigned k = 0; k < 502; ++k) gold.push_back(lay("gold", now - 3'600'000 + k, FlightStatus::landed));
  for (unsigned k = 0; k < 501; ++k)
    silver.push_back(
        lay("silver", now - 3'600'000 + k, k == 500 ? FlightStatus::flying : FlightStatus::landed));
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
  const std::string vault = R"([{"name":"API_KEY"}])";
  const std::string telegram = R"({"username":"gold_bot","chats":[{"id":1}]})";
  write_file(airdock_ / "vault.json", vault);
  write_file(airdock_ / "connections" / "telegram.json", telegram);
  start_engine();
  EXPECT_FALSE(fs::exists(airdock_ / "vault.json"));
  EXPECT_FALSE(fs::exists(airdock_ / "connections" / "telegram.json"));
  EXPECT_EQ(read_file(airdock_ / "vault.json.bad"), vault);
  EXPECT_EQ(read_file(airdock_ / "connections" / "telegram.json.bad"), telegram);
}

TEST_F(AirdockE2eTest, AMissingFolderStartsCleanlyAndCreatesNothing) {
  start_engine();
  EXPECT_FALSE(fs::exists(airdock_));
}

}  // namespace
