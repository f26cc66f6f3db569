// Scheduled flights due at a tick: catch-up to the latest slot, the grace for late ticks, the
// missed-flight policy and the slot recorded in state.json, over bots laid out on disk.
#include <engine_core/airdock/airdock.hpp>
#include <platform/secret_store.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::Airdock;
using ad::Due;
using nlohmann::json;
using namespace test_support;

constexpr std::uint64_t kMin = 60'000;
constexpr std::uint64_t kHour = 60 * kMin;
// 2026-03-02 10:00:00 UTC.
constexpr std::uint64_t kTen = 1'772'445'600'000;

json schedule(const std::string& key, const std::string& value) {
  return json{{"type", "schedule"}, {key, value}};
}

ad::plan::FlightPlan plan_of(const std::string& id, json triggers, const std::string& missed = "skip") {
  auto p = ad::plan::FlightPlan::from_value(
      json{{"id", id}, {"name", "Bot"}, {"triggers", std::move(triggers)}, {"missedFlights", missed}});
  if (!p) throw std::runtime_error(p.error());
  p->version = 1;
  return *p;
}

std::string state_text(bool launched, std::uint64_t launched_at, std::optional<std::uint64_t> last = {}) {
  std::string text = fmt::format(R"({{"launched":{},"launchedAt":{})", launched, launched_at);
  if (last) text += fmt::format(R"(,"lastScheduledAt":{})", *last);
  return text + "}";
}

class DueFlights : public ::testing::Test {
 protected:
  ~DueFlights() override { fs::remove_all(dir_); }
  std::shared_ptr<Airdock> open() { return Airdock::at(root_, {secrets_}); }
  fs::path state_file(const std::string& id) { return root_ / "bots" / id / "state.json"; }
  std::optional<std::uint64_t> slot_on_disk(const std::string& id) {
    return ad::parse_bot_state(read_file(state_file(id))).value().last_scheduled_at;
  }

  fs::path dir_ = make_temp_dir();
  fs::path root_ = dir_ / "airdock";
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
};

TEST_F(DueFlights, AnHourlyBotCatchesUpToOneSlotOnTimeLateOrSkipped) {
  struct Case {
    std::uint64_t tick;
    std::string missed;
    std::vector<Due> due;
  };
  const std::uint64_t thirteen = kTen + 3 * kHour;
  const Case cases[] = {
      {thirteen + kMin, "skip", {{"gold", "schedule", thirteen}}},
      {thirteen + 2 * kMin, "fly_once", {{"gold", "schedule", thirteen}}},  // the grace's last ms
      {thirteen + 5 * kMin, "fly_once", {{"gold", "missed", thirteen}}},
      {thirteen + 5 * kMin, "skip", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} min after 13:00, {}", (c.tick - thirteen) / kMin, c.missed));
    fs::remove_all(root_);
    // Launched at 10:00; the engine was off from 10:30 until the tick.
    lay_out_bot(root_, plan_of("gold", json::array({schedule("every", "1h")}), c.missed),
                state_text(true, kTen, kTen));
    auto store = open();
    EXPECT_EQ(store->due(c.tick), c.due);
    EXPECT_EQ(slot_on_disk("gold"), thirteen);
    EXPECT_EQ(store->get("gold")->second.next_flight_at, thirteen + kHour);
    // A second tick at the same time finds nothing more.
    EXPECT_TRUE(store->due(c.tick).empty());
  }
}

TEST_F(DueFlights, TwoSchedulesStepThroughTheirUnion) {
  const auto* utc = date::locate_zone("Etc/UTC");
  // Every 45 minutes from 10:00, and at minute 50 of each hour.
  lay_out_bot(root_, plan_of("gold", json::array({schedule("every", "45m"), schedule("cron", "50 * * * *")})),
              state_text(true, kTen));
  auto store = open();
  EXPECT_TRUE(store->due(kTen + 44 * kMin, utc).empty());
  EXPECT_EQ(store->due(kTen + 46 * kMin, utc), (std::vector<Due>{{"gold", "schedule", kTen + 45 * kMin}}));
  EXPECT_EQ(store->due(kTen + 51 * kMin, utc), (std::vector<Due>{{"gold", "schedule", kTen + 50 * kMin}}));
  // 11:30 (interval) and 11:50 (cron) passed; the latest of the union is handed out.
  EXPECT_EQ(store->due(kTen + 2 * kHour - 9 * kMin, utc),
            (std::vector<Due>{{"gold", "schedule", kTen + kHour + 50 * kMin}}));
  EXPECT_EQ(slot_on_disk("gold"), kTen + kHour + 50 * kMin);
}

TEST_F(DueFlights, BotsThatCannotFlyAreNeverDueAndTheirStateIsNotWritten) {
  const std::string compact = state_text(true, kTen);
  lay_out_bot(root_, plan_of("bad", json::array({schedule("every", "10s")})), compact);
  lay_out_bot(root_, plan_of("grounded", json::array({schedule("every", "1h")})), state_text(false, kTen));
  lay_out_bot(root_, plan_of("silent", json::array()), compact);
  lay_out_bot(root_, plan_of("gold", json::array({schedule("every", "1h")})), compact);
  lay_out_bot(root_, plan_of("amber", json::array({schedule("every", "2h")})), compact);
  auto store = open();
  // Bots in ascending id order, one entry each.
  EXPECT_EQ(store->due(kTen + 2 * kHour), (std::vector<Due>{{"amber", "schedule", kTen + 2 * kHour},
                                                            {"gold", "schedule", kTen + 2 * kHour}}));
  for (const std::string id : {"bad", "silent"}) EXPECT_EQ(read_file(state_file(id)), compact) << id;
  EXPECT_EQ(read_file(state_file("grounded")), state_text(false, kTen));
}

TEST_F(DueFlights, ACatchUpCutShortRecordsItsProgressAndHandsOutNothingStale) {
  const auto* utc = date::locate_zone("Etc/UTC");
  // Every minute, and the engine off for 100 days: far more slots than one tick steps through.
  const std::uint64_t now = kTen + 100 * 24 * kHour + 30'000;
  lay_out_bot(root_, plan_of("gold", json::array({schedule("cron", "* * * * *")}), "fly_once"),
              state_text(true, kTen));
  auto store = open();
  EXPECT_TRUE(store->due(now, utc).empty());
  const auto progress = slot_on_disk("gold");
  ASSERT_TRUE(progress);
  EXPECT_GT(*progress, kTen);
  EXPECT_LT(*progress, now - kMin);
  // Later ticks go on from there and hand out only the latest slot, once.
  std::vector<Due> due;
  for (int tick = 0; tick < 3 && due.empty(); ++tick) due = store->due(now, utc);
  EXPECT_EQ(due, (std::vector<Due>{{"gold", "schedule", now - 30'000}}));
  EXPECT_TRUE(store->due(now, utc).empty());

  // An interval jumps to its latest slot at once.
  lay_out_bot(root_, plan_of("iron", json::array({schedule("every", "1m")}), "fly_once"),
              state_text(true, kTen));
  store = open();
  EXPECT_EQ(store->due(now, utc), (std::vector<Due>{{"iron", "schedule", now - 30'000}}));
}

}  // namespace
