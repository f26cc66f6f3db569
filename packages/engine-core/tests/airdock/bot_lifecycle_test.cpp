// The store's flights, launches, groundings, results, trigger questions, rows and counts,
// over bots and records laid out in a temporary folder.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/local_zone.hpp>
#include <engine_core/common/time.hpp>
#include <platform/secret_store.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
namespace fl = engine_core::airdock::flights;
using ad::Airdock;
using fl::FlightMode;
using fl::FlightStatus;
using nlohmann::json;
using namespace test_support;

// A plan that from_value refuses throws, so a bad literal fails the test at once. The version is
// fixed at 1.
ad::plan::FlightPlan plan_of(json value) {
  auto p = ad::plan::FlightPlan::from_value(value);
  if (!p) throw std::runtime_error(p.error());
  p->version = 1;
  return *p;
}

json notify_step(const std::string& text) { return json{{"id", "n"}, {"type", "notify"}, {"text", text}}; }

// Doubled braces are literal braces in fmt, so launched_state(10) gives
// {"launched":true,"launchedAt":10,"createdAt":1}.
std::string launched_state(std::uint64_t at) {
  return fmt::format(R"({{"launched":true,"launchedAt":{},"createdAt":1}})", at);
}

class BotLifecycle : public ::testing::Test {
 protected:
  // The temporary folder is removed with the fixture, whatever the test left in it.
  ~BotLifecycle() override { fs::remove_all(dir_); }
  // Each call makes a new store over the same folder and the same secret store, so a second open
  // sees what reached the disk.
  std::shared_ptr<Airdock> open() { return Airdock::at(root_, {secrets_}); }
  ad::BotState state_on_disk(const std::string& id) {
    // value() throws when the file does not parse, which fails the test.
    return ad::parse_bot_state(read_file(root_ / "bots" / id / "state.json")).value();
  }

  fs::path dir_ = make_temp_dir();
  // root_ is not created here; the store or the test creates it.
  fs::path root_ = dir_ / "airdock";
  std::shared_ptr<platform::MemorySecretStore> secrets_ = std::make_shared<platform::MemorySecretStore>();
};

TEST_F(BotLifecycle, ARefusedNewFlightLeavesNoBriefAndNoActiveEntry) {
  fs::create_directories(root_);
  // A plain file where the flights folder belongs makes flight writes fail, while plan saves still
  // work.
  write_file(root_ / "flights", "a file where the folder would go");
  auto store = open();
  ASSERT_TRUE(store->save(sample_plan("gold")));
  auto made = store->new_flight(sample_plan("gold"), FlightMode::live, {"manual", nullptr, "hub"});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("Could not save ")) << made.error();
  // The failed write leaves nothing behind: no listed flight and no active flag.
  EXPECT_TRUE(store->flights(std::nullopt, 10).empty());
  EXPECT_FALSE(store->is_active("gold"));
}

TEST_F(BotLifecycle, SavesKeepTheIndexAndTheActiveMapInStep) {
  auto store = open();
  auto plan = sample_plan("gold", "Gold");
  plan.version = 4;
  auto made = store->new_flight(plan, FlightMode::live, {"manual", nullptr, "hub"});
  ASSERT_TRUE(made) << made.error();
  // A new flight starts queued and copies the plan's version and name.
  EXPECT_EQ(made->status, FlightStatus::queued);
  EXPECT_EQ(made->version, 4u);
  EXPECT_EQ(made->bot_name, "Gold");
  EXPECT_EQ(store->flight(made->id), *made);
  EXPECT_TRUE(store->is_active("gold"));

  auto f = *made;
  f.status = FlightStatus::needs_you;
  ASSERT_TRUE(store->put_flight(f));
  // put_flight updates the counts and the active map together. A landed status ends the bot's
  // activity.
  EXPECT_EQ(store->counts()["needsYou"], 1);
  f.status = FlightStatus::landed;
  ASSERT_TRUE(store->put_flight(f));
  EXPECT_FALSE(store->is_active("gold"));
  EXPECT_EQ(store->flights("gold", 5), std::vector<fl::FlightBrief>{f.brief()});

  // An indexed record deleted by hand is still listed, but no longer read.
  fs::remove(ad::flight_record_path(root_, "gold", f.id));
  // Listing comes from the index, while flight() reads the record file.
  EXPECT_FALSE(store->flight(f.id));
  EXPECT_EQ(store->flights(std::nullopt, 5).size(), 1u);
}

TEST_F(BotLifecycle, ListsAreNewestFirstAndReadsCheckTheIdFirst) {
  // Recent enough to outlive the prune at opening.
  const std::uint64_t t = engine_core::now_ms() - 60'000;
  std::vector<fl::Flight> laid;
  for (unsigned k = 0; k < 3; ++k) {
    // k = 0 and k = 2 are gold at t and t + 2; k = 1 is silver at t + 1.
    laid.push_back(sample_flight(k == 1 ? "silver" : "gold", t + k, FlightStatus::landed));
    lay_out_flight(root_, laid.back());
  }
  auto store = open();
  // The list is newest first across bots, so laid[2] comes before laid[1]. A limit of 0 gives
  // nothing.
  auto two = store->flights(std::nullopt, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, laid[2].id);
  EXPECT_EQ(two[1].id, laid[1].id);
  EXPECT_TRUE(store->flights(std::nullopt, 0).empty());
  auto gold = store->flights("gold", 10);
  ASSERT_EQ(gold.size(), 2u);
  // Gold has two flights, and the oldest, laid[0], comes last.
  EXPECT_EQ(gold[1].id, laid[0].id);

  // A record at a path that a malformed id would name is never read.
  auto odd = sample_flight("gold", t + 5, FlightStatus::landed);
  // One record gets an id with its first character changed, another an id of 41 characters. Both
  // are laid out as real records, yet flight() must return neither.
  for (const std::string& id : {"g" + odd.id.substr(1), "f" + std::string(40, '1')}) {
    odd.id = id;
    lay_out_flight(root_, odd);
  }
  // A record naming a bot id that is no bot id never leads a read out of its folder.
  auto stray = sample_flight("../elsewhere", t + 6, FlightStatus::landed);
  // The record sits in gold's folder and at the path its bot id would lead to. The listing shows
  // it under that bot id, yet flight() returns nothing.
  write_file(ad::flight_record_path(root_, "gold", stray.id), ad::flight_record_text(stray));
  write_file(root_ / "elsewhere" / (stray.id + ".json"), ad::flight_record_text(stray));
  auto reopened = open();
  EXPECT_EQ(reopened->flights("../elsewhere", 1).at(0).id, stray.id);
  EXPECT_FALSE(reopened->flight(stray.id));
  EXPECT_FALSE(reopened->flight("g" + odd.id.substr(1)));
  EXPECT_FALSE(reopened->flight("f" + std::string(40, '1')));
  // A well-formed id still reads, which shows that the refusals above come from the ids and not
  // from a broken store.
  EXPECT_TRUE(reopened->flight(laid[0].id));
}

TEST_F(BotLifecycle, TheDayCountStartsAtLocalMidnightAndCountsLiveFlightsOnly) {
  const std::uint64_t now = engine_core::now_ms();
  const std::uint64_t midnight = fl::local_day_start(now, engine_core::local_zone());
  ASSERT_LE(midnight, now);
  // A failed live flight at midnight counts. The flight a millisecond earlier, the test-mode
  // flight and silver's flight do not, which leaves 1.
  auto failed = sample_flight("gold", midnight, FlightStatus::failed, 1);
  auto before = sample_flight("gold", midnight - 1, FlightStatus::landed, 2);
  auto test = sample_flight("gold", midnight + 1, FlightStatus::landed, 3);
  test.mode = FlightMode::test;
  auto other = sample_flight("silver", midnight + 1, FlightStatus::landed, 4);
  for (const auto& f : {failed, before, test, other}) lay_out_flight(root_, f);
  auto store = open();
  EXPECT_EQ(store->flights_today("gold", now), 1u);
}

TEST_F(BotLifecycle, LaunchChecksInOrderAndStartsTheSchedulesAfresh) {
  lay_out_bot(root_, sample_plan("empty"));
  lay_out_bot(root_, plan_of({{"id", "bare"},
                              {"name", "Bare"},
                              {"steps", json::array({notify_step("{{secret.Z_KEY}}")})},
                              {"triggers", json::array()}}),
              std::nullopt);
  auto keyed = plan_of(
      {{"id", "keyed"}, {"name", "Keyed"}, {"steps", json::array({notify_step("{{secret.B_KEY}} {{secret.A_KEY}}")})}});
  // keyed starts grounded, with a past launch, a schedule time, two failures and a groundedByZor
  // record; the launch must reset all of these.
  lay_out_bot(root_, keyed,
              R"({"launched":false,"launchedAt":5,"lastScheduledAt":6,"consecutiveFailures":2,)"
              R"("groundedByZor":{"reason":"r","at":7},"createdAt":1})");
  auto store = open();

  struct Case {
    std::string id;
    std::string error;
  };
  // The checks run in this order: unknown id, then no steps, then missing secrets. Missing secrets
  // are listed sorted, although the plan names B_KEY first.
  const Case refusals[] = {
      {"ghost", "There is no bot with this id."},
      {"empty", "Add at least one step before launching this bot."},
      {"keyed", "Add A_KEY, B_KEY in Connections before launching this bot."},
  };
  for (const auto& c : refusals) {
    auto r = store->launch(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
    // A refusal made before any write is not marked as unsaved.
    EXPECT_FALSE(r.error().unsaved);
  }
  EXPECT_FALSE(store->is_launched("keyed"));

  ASSERT_TRUE(store->vault().set("A_KEY", "alpha-value"));
  ASSERT_TRUE(store->vault().set("B_KEY", "beta-value"));
  const std::uint64_t before = engine_core::now_ms();
  ASSERT_TRUE(store->launch("keyed"));
  auto s = state_on_disk("keyed");
  EXPECT_TRUE(s.launched);
  ASSERT_TRUE(s.launched_at);
  EXPECT_GE(*s.launched_at, before);
  // Scheduling starts over from the launch rather than from the old lastScheduledAt of 6.
  EXPECT_EQ(s.last_scheduled_at, s.launched_at);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.grounded_by_zor);
  EXPECT_EQ(store->launched_ids(), std::set<std::string>{"keyed"});
  EXPECT_EQ(store->launched_count(), 1u);
  EXPECT_FALSE(store->is_launched("ghost"));

  auto values = store->secrets_for(keyed);
  // Index 0 holds the secret values by name; index 1 holds the names that are missing.
  ASSERT_EQ(values.index(), 0u);
  EXPECT_EQ(std::get<0>(values), (std::map<std::string, std::string>{{"A_KEY", "alpha-value"},
                                                                      {"B_KEY", "beta-value"}}));
  auto missing = store->secrets_for(*store->plan("bare"));
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_EQ(std::get<1>(missing), std::vector<std::string>{"Z_KEY"});

  // Grounding keeps the launch time and the failures.
  ASSERT_TRUE(store->ground("keyed"));
  auto grounded = state_on_disk("keyed");
  EXPECT_FALSE(grounded.launched);
  EXPECT_EQ(grounded.launched_at, s.launched_at);
  EXPECT_EQ(grounded.last_scheduled_at, s.last_scheduled_at);
  // Grounding an unknown id fails with the same sentence as launching one.
  EXPECT_EQ(store->ground("ghost").error().message, "There is no bot with this id.");
}

// A state the disk does not take (a folder at its temporary name): a launch changes
// nothing, a ground still grounds the bot; both say it was not saved.
TEST_F(BotLifecycle, AStateTheDiskDoesNotTakeNeverLeavesABotFlying) {
  // gold starts launched and lead does not. Both will meet a folder at state.json.tmp.
  lay_out_bot(root_, sample_plan("gold"), launched_state(10));
  lay_out_bot(root_, plan_of({{"id", "lead"}, {"name", "Lead"}, {"steps", json::array({notify_step("hi")})}}),
              R"({"launched":false,"createdAt":1})");
  auto store = open();
  // The folders are created after open, so loading works but every later state write fails.
  for (const char* id : {"gold", "lead"}) fs::create_directories(root_ / "bots" / id / "state.json.tmp");

  auto launched = store->launch("lead");
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().unsaved);
  // The operating system's error text is passed through in the message.
  EXPECT_NE(launched.error().message.find("Is a directory"), std::string::npos) << launched.error().message;
  EXPECT_FALSE(store->is_launched("lead"));
  // Neither memory nor disk shows lead as launched.
  EXPECT_FALSE(state_on_disk("lead").launched);

  auto grounded = store->ground("gold");
  ASSERT_FALSE(grounded);
  EXPECT_TRUE(grounded.error().unsaved);
  // The ground holds in memory although it was not saved, so gold is not launched and no launched
  // id remains.
  EXPECT_FALSE(store->is_launched("gold"));
  EXPECT_TRUE(store->launched_ids().empty());

  // Only lead's blocker is removed, and once it is gone the same launch succeeds.
  fs::remove(root_ / "bots" / "lead" / "state.json.tmp");
  ASSERT_TRUE(store->launch("lead"));
  EXPECT_TRUE(state_on_disk("lead").launched);
}

TEST_F(BotLifecycle, ThreeFailuresInARowGroundALaunchedBotOnce) {
  lay_out_bot(root_, sample_plan("gold"), launched_state(10));
  auto store = open();
  struct Step {
    std::optional<std::string> error;
    std::uint32_t failures;
    bool launched;
    bool grounds;
  };
  // A nullopt error is a landed flight and resets the count. The third failure in a row grounds
  // the bot and returns the reason; the fourth only adds to the count.
  const Step steps[] = {
      {"first", 1, true, false},  {std::nullopt, 0, true, false}, {"a", 1, true, false},
      {"b", 2, true, false},      {"boom", 3, false, true},       {"again", 4, false, false},
  };
  for (const auto& step : steps) {
    auto reason = store->record_result("gold", step.error);
    auto s = state_on_disk("gold");
    EXPECT_EQ(s.consecutive_failures, step.failures) << step.error.value_or("landed");
    EXPECT_EQ(s.launched, step.launched);
    EXPECT_EQ(reason.has_value(), step.grounds);
    if (step.grounds) {
      EXPECT_EQ(reason, "3 flights in a row failed. Last error: boom");
    }
    // In this sequence, groundedByZor is present exactly when the bot is no longer launched.
    ASSERT_EQ(s.grounded_by_zor.has_value(), !step.launched);
    if (s.grounded_by_zor) {
      EXPECT_EQ(s.grounded_by_zor->reason, "3 flights in a row failed. Last error: boom");
    }
  }
  EXPECT_EQ(store->counts()["groundedByZor"], 1);
  EXPECT_EQ(store->get("gold")->second.state, "grounded_by_zor");
  // A result for an unknown bot returns no reason.
  EXPECT_FALSE(store->record_result("ghost", "x"));

  ASSERT_TRUE(store->ground("gold"));
  // A manual ground replaces the automatic one: groundedByZor is cleared and the row reads
  // grounded.
  EXPECT_FALSE(state_on_disk("gold").grounded_by_zor);
  auto row = store->get("gold")->second;
  EXPECT_EQ(row.state, "grounded");
  EXPECT_FALSE(row.to_value().contains("groundedByZor"));
}

TEST_F(BotLifecycle, BotEventsReachOtherLaunchedListenersOnly) {
  // Each listener waits for gold.drop, and when from is given, only from that bot.
  auto listener = [](const std::string& id, std::optional<std::string> from) {
    json trigger = {{"type", "bot_event"}, {"event", "gold.drop"}};
    if (from) trigger["from"] = *from;
    return plan_of({{"id", id}, {"name", id}, {"triggers", json::array({trigger})}});
  };
  lay_out_bot(root_, listener("a", std::nullopt), launched_state(1));  // the sender itself
  lay_out_bot(root_, listener("b", std::nullopt), launched_state(1));
  lay_out_bot(root_, listener("c", "a"), launched_state(1));
  lay_out_bot(root_, listener("d", "x"), launched_state(1));
  lay_out_bot(root_, listener("e", std::nullopt));  // grounded
  lay_out_bot(root_, plan_of({{"id", "t"},
                              {"name", "t"},
                              {"triggers", json::array({{{"type", "telegram"}, {"chat", "*"}}})}}));
  auto store = open();
  auto ids = [](const std::vector<ad::plan::FlightPlan>& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.id);
    return out;
  };
  // From a: a itself is skipped, b takes any sender and c wants a. d wants x, and e is not
  // launched.
  EXPECT_EQ(ids(store->event_targets("gold.drop", "a")), (std::vector<std::string>{"b", "c"}));
  // From x: a and b take any sender and d wants x, while c wants a.
  EXPECT_EQ(ids(store->event_targets("gold.drop", "x")), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(store->event_targets("gold.rise", "x").empty());
  // t listens on chat "*" but is not launched yet.
  EXPECT_FALSE(store->listens_to_telegram());
  EXPECT_TRUE(store->telegram_targets("family", "hi", "gold_bot").empty());
  ASSERT_TRUE(store->ground("b"));
  // b is grounded in the store and t is rewritten on disk as launched; a fresh open then reads
  // both changes.
  lay_out_bot(root_, *store->plan("t"), launched_state(1));
  auto reopened = open();
  EXPECT_TRUE(reopened->listens_to_telegram());
  EXPECT_EQ(ids(reopened->telegram_targets("family", "hi", "gold_bot")), std::vector<std::string>{"t"});
}

TEST_F(BotLifecycle, RowsTakeTheirStateFromActiveFlightsFirst) {
  const std::uint64_t t = engine_core::now_ms() - 60'000;
  // A 15-minute schedule is 15 × 60 000 ms = 900 000 ms after the launch at t.
  const json every = {{"type", "schedule"}, {"every", "15m"}};
  lay_out_bot(root_, plan_of({{"id", "busy"}, {"name", "Busy"}, {"triggers", json::array({every})}}),
              launched_state(t));
  lay_out_bot(root_, plan_of({{"id", "idle"}, {"name", "Idle"}}), launched_state(t));
  // parked is not launched, despite its schedule and its past launch time.
  lay_out_bot(root_, plan_of({{"id", "parked"}, {"name", "Parked"}, {"triggers", json::array({every})}}),
              R"({"launched":false,"launchedAt":5,"createdAt":1})");
  // The live flight is older than the test flight, so taking the newest flight overall would give
  // the wrong last flight.
  auto live = sample_flight("busy", t + 1, FlightStatus::landed, 1);
  auto test = sample_flight("busy", t + 2, FlightStatus::landed, 2);
  test.mode = FlightMode::test;
  lay_out_flight(root_, live);
  lay_out_flight(root_, test);
  auto store = open();

  auto asking = sample_flight("busy", t + 3, FlightStatus::needs_you, 3);
  asking.mode = FlightMode::test;
  auto flying = sample_flight("busy", t + 4, FlightStatus::flying, 4);
  flying.mode = FlightMode::test;
  // Both flights are added after open, and both are test flights: one needs the user, the other is
  // flying.
  ASSERT_TRUE(store->put_flight(asking));
  ASSERT_TRUE(store->put_flight(flying));
  // busy and idle are launched. One flying and one waiting flight are counted although both are
  // test flights.
  EXPECT_EQ(store->counts(),
            (json{{"bots", 3}, {"launched", 2}, {"flying", 1}, {"needsYou", 1}, {"groundedByZor", 0}}));

  auto rows = store->list();
  ASSERT_EQ(rows.size(), 3u);
  const auto& busy = rows[0];
  EXPECT_EQ(busy.id, "busy");
  // needs_you wins over the flying flight of the same bot.
  EXPECT_EQ(busy.state, "needs_you");
  ASSERT_TRUE(busy.last_flight);
  EXPECT_EQ(busy.last_flight->id, live.id);  // test flights are never a row's last flight
  // The next flight is launchedAt plus the interval, since no lastScheduledAt is on disk.
  EXPECT_EQ(busy.next_flight_at, t + 900'000);
  // idle is launched with no triggers, so it is ready with nothing scheduled.
  EXPECT_EQ(rows[1].state, "ready");
  EXPECT_FALSE(rows[1].next_flight_at);
  // parked is not launched, so it reads grounded, with no next flight and no live flight.
  EXPECT_EQ(rows[2].state, "grounded");
  EXPECT_FALSE(rows[2].next_flight_at);
  EXPECT_FALSE(rows[2].last_flight);

  auto value = rows[1].to_value();
  // An empty missingSecrets list is written out, while a missing last flight leaves its key out.
  EXPECT_EQ(value["missingSecrets"], json::array());
  EXPECT_FALSE(value.contains("lastFlight"));
  // nlohmann::json objects keep their keys sorted, so the dump must open with description.
  EXPECT_EQ(value.dump().find(R"({"description":)"), 0u) << "keys in ascending order";

  asking.status = FlightStatus::landed;
  ASSERT_TRUE(store->put_flight(asking));
  // With the asking flight landed, the flying one now sets the state.
  EXPECT_EQ(store->get("busy")->second.state, "in_flight");
  EXPECT_FALSE(store->get("ghost"));
}

TEST_F(BotLifecycle, WithNoBotsEveryCountIsZero) {
  // A store over an empty folder still reports every count, each as 0.
  EXPECT_EQ(open()->counts(),
            (json{{"bots", 0}, {"launched", 0}, {"flying", 0}, {"needsYou", 0}, {"groundedByZor", 0}}));
}

}  // namespace
