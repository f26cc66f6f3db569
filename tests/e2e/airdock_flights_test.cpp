// Flying, testing, launching and grounding bots through the real engine, with the bots laid
// out before it starts.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/clients.hpp>

#include <airdock_fixture.hpp>
#include <engine_process.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace test_support;

// Expected error sentences, compared byte for byte through error_body.
const std::string kOnly = "Only Zorvelle Airdock and the Hub can do this.";
const std::string kNoBot = "There is no bot with this id.";

// A bot with one step, using `text` (where secrets may hide).
ad::plan::FlightPlan flyable(const std::string& id, const std::string& text = "hi", unsigned per_day = 96) {
  // The one step is a notify step carrying the text, and per_day becomes the plan's flightsPerDay
  // limit.
  return plan_of({{"id", id},
                  {"name", id},
                  {"steps", json::array({{{"id", "n"}, {"type", "notify"}, {"text", text}}})},
                  {"limits", {{"flightsPerDay", per_day}}}});
}

class AirdockFlightsE2e : public ::testing::Test {
 protected:
  ~AirdockFlightsE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  // Flights stay queued: these tests look at the queue itself.
  void start_engine() {
    // The ping check makes sure the engine answers before any test request is sent.
    engine_ = std::make_unique<RunningEngine>(home_, std::map<std::string, std::string>{{"ZORVELLE_TEST_AIRDOCK_HOLD", "1"}});
    ASSERT_EQ(engine_->call("GET", "/engine/v1/ping").status, 200);
  }
  // Calls through engine_->call are logged as made by hub, as the launch and ground log lines
  // below show.
  HttpResponse post(const std::string& path) const { return engine_->call("POST", path); }
  // The first call for an app runs register-client, reads the secret from that app's clients file
  // and caches it in secrets_, so later calls for the same app reuse it; a failed registration
  // throws with its error output.
  HttpResponse post_as(const std::string& app, const std::string& path) {
    if (!secrets_.contains(app)) {
      auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", app}, home_);
      if (r.status != 0) throw std::runtime_error(r.err);
      auto file = read_file(home_ / ".zorvelle" / "engine" / "clients" / (app + ".json"));
      secrets_[app] = engine_core::clients::parse_client(file).value().secret;
    }
    // Headers are built by hand here, since this request must carry the registered app's bearer
    // secret, not the caller identity engine_->call uses.
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(engine_->port())},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + secrets_.at(app)}};
    return http_call(engine_->port(), "POST", path, h);
  }
  std::string log() const { return engine_log(home_); }
  // Reads the record straight from disk; value() throws if the file is missing or unreadable.
  ad::flights::Flight record(const std::string& bot, const std::string& id) const {
    return ad::read_flight_record(ad::flight_record_path(airdock_, bot, id)).value();
  }

  fs::path home_ = make_temp_dir();
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  std::unique_ptr<RunningEngine> engine_;
  std::map<std::string, std::string> secrets_;
};

// Only gold exists, yet every path, ghost ones included, answers 403 to the studio app, so the app
// check comes before any bot lookup.
TEST_F(AirdockFlightsE2e, OnlyTheHubAndTheAirdockAppMayFlyOrStopBots) {
  lay_out_bot(airdock_, flyable("gold"));
  start_engine();
  for (const char* path : {"/engine/v1/airdock/bots/gold/fly", "/engine/v1/airdock/bots/ghost/fly",
                           "/engine/v1/airdock/bots/ghost/test", "/engine/v1/airdock/bots/ghost/launch",
                           "/engine/v1/airdock/bots/ghost/ground", "/engine/v1/airdock/ground-all"}) {
    auto r = post_as("studio", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, error_body("airdock_only", kOnly)) << path;
  }
  // The hub caller and the airdock app pass the app check and reach the lookup, which answers
  // not_found for ghost.
  EXPECT_EQ(post("/engine/v1/airdock/bots/ghost/ground").body, error_body("not_found", kNoBot));
  EXPECT_EQ(post_as("airdock", "/engine/v1/airdock/bots/ghost/launch").body, error_body("not_found", kNoBot));
  // With no launched bots, ground-all still succeeds and leaves no flights directory behind.
  EXPECT_EQ(post_as("airdock", "/engine/v1/airdock/ground-all").status, 200);
  EXPECT_FALSE(fs::exists(airdock_ / "flights"));
}

TEST_F(AirdockFlightsE2e, LaunchRefusesWithASentenceAndAnnouncesASuccess) {
  lay_out_bot(airdock_, sample_plan("empty"));
  lay_out_bot(airdock_, flyable("keyed", "{{secret.B_KEY}} and {{secret.A_KEY}}"));
  lay_out_bot(airdock_, flyable("gold"));
  start_engine();
  EventReader events(*engine_);

  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // The keyed bot's text names B_KEY first, but the refusal lists missing secrets as A_KEY, B_KEY.
  const Case refusals[] = {
      {"ghost", 404, error_body("not_found", kNoBot)},
      {"empty", 400, error_body("invalid_bot", "Add at least one step before launching this bot.")},
      {"keyed", 400, error_body("invalid_bot", "Add A_KEY, B_KEY in Connections before launching this bot.")},
  };
  for (const auto& c : refusals) {
    auto r = post("/engine/v1/airdock/bots/" + c.id + "/launch");
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
  }

  auto r = post("/engine/v1/airdock/bots/gold/launch");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  EXPECT_EQ(answer["plan"]["id"], "gold");
  EXPECT_EQ(answer["status"]["state"], "ready");
  EXPECT_EQ(answer["status"]["launched"], true);
  EXPECT_EQ(answer["status"]["missingSecrets"], json::array());
  auto state = json::parse(read_file(airdock_ / "bots" / "gold" / "state.json"));
  EXPECT_EQ(state["launched"], true);
  // A fresh launch sets lastScheduledAt equal to launchedAt.
  EXPECT_EQ(state["lastScheduledAt"], state["launchedAt"]);
  EXPECT_NE(log().find(" airdock: gold launched by hub\n"), std::string::npos);
  // All three laid-out bots count, and only gold is launched.
  auto changed = events.next_of({"airdock.bots.changed"});
  EXPECT_EQ(changed.data,
            (json{{"id", "gold"},
                  {"counts", {{"bots", 3}, {"launched", 1}, {"flying", 0}, {"needsYou", 0}, {"groundedByZor", 0}}}}));
}

TEST_F(AirdockFlightsE2e, FlyQueuesOneFlightAtATime) {
  lay_out_bot(airdock_, flyable("gold"));
  lay_out_bot(airdock_, sample_plan("empty"));
  start_engine();
  EventReader events(*engine_);

  // Fly refuses a bot without steps with a shorter sentence than launch uses.
  EXPECT_EQ(post("/engine/v1/airdock/bots/empty/fly").body,
            error_body("invalid_bot", "Add at least one step first."));
  auto r = post("/engine/v1/airdock/bots/gold/fly");
  ASSERT_EQ(r.status, 202) << r.body;
  auto brief = json::parse(r.body);
  const std::string id = brief["id"];
  const std::uint64_t queued_at = brief["queuedAt"];
  // The prefix pins the brief's key order, from id through queuedAt, not only its values.
  EXPECT_TRUE(r.body.starts_with(R"({"id":")" + id + R"(","botId":"gold","botName":"gold","version":1,)"
                                 R"("mode":"live","trigger":"manual","status":"queued","queuedAt":)"))
      << r.body;
  EXPECT_NE(r.body.find(R"(,"tokens":{"input":0,"output":0},"steps":0})"), std::string::npos) << r.body;
  auto file = record("gold", id);
  // A manual fly from the hub caller records trigger manual with no second field and hub as the
  // third.
  EXPECT_EQ(file.trigger, (ad::flights::FlightTrigger{"manual", nullptr, "hub"}));
  EXPECT_EQ(file.queued_at, queued_at);
  // The record file carries no data key.
  EXPECT_EQ(read_file(ad::flight_record_path(airdock_, "gold", id)).find("\"data\""), std::string::npos);
  auto sent = events.next_of({"airdock.flight"});
  EXPECT_EQ(sent.data, brief);

  // While gold has a queued flight, both fly and test answer 409 in_flight.
  for (const char* path : {"/engine/v1/airdock/bots/gold/fly", "/engine/v1/airdock/bots/gold/test"}) {
    auto again = post(path);
    EXPECT_EQ(again.status, 409) << path;
    EXPECT_EQ(again.body, error_body("in_flight", "This bot is already flying. Wait for it to land."));
  }
  // Launch still succeeds while a flight is queued, and reports state in_flight.
  auto launched = json::parse(post("/engine/v1/airdock/bots/gold/launch").body);
  EXPECT_EQ(launched["status"]["state"], "in_flight");
  EXPECT_EQ(events.next_of({"airdock.bots.changed"}).data["counts"]["flying"], 1);
}

TEST_F(AirdockFlightsE2e, TheDailyLimitStopsFlyingButNotTesting) {
  // The limit is one flight per day.
  lay_out_bot(airdock_, flyable("gold", "hi", 1));
  // Queued ahead of now, so it counts for today whenever the request comes.
  auto used = sample_flight("gold", engine_core::now_ms() + 3'600'000, FlightStatus::landed);
  lay_out_flight(airdock_, used);
  start_engine();
  auto fly = post("/engine/v1/airdock/bots/gold/fly");
  // The laid-out landed flight uses up today's one flight, so fly answers 429.
  EXPECT_EQ(fly.status, 429);
  EXPECT_EQ(fly.body, error_body("flights_per_day", "This bot reached its limit of 1 flights today."));
  // Test is not held to the daily limit; run by the airdock app, its record's trigger names
  // airdock.
  auto test = post_as("airdock", "/engine/v1/airdock/bots/gold/test");
  ASSERT_EQ(test.status, 202) << test.body;
  auto brief = json::parse(test.body);
  EXPECT_EQ(brief["mode"], "test");
  EXPECT_EQ(brief["trigger"], "test");
  EXPECT_EQ(record("gold", brief["id"]).trigger, (ad::flights::FlightTrigger{"test", nullptr, "airdock"}));
}

TEST_F(AirdockFlightsE2e, GroundingEndsQueuedFlightsOfABotNeverLaunched) {
  lay_out_bot(airdock_, flyable("gold"));
  lay_out_bot(airdock_, flyable("silver"));
  start_engine();
  const std::string gold = json::parse(post("/engine/v1/airdock/bots/gold/fly").body)["id"];
  const std::string silver = json::parse(post("/engine/v1/airdock/bots/silver/fly").body)["id"];
  EventReader events(*engine_);

  // Taken before grounding, so ended_at can be checked against a lower bound.
  const std::uint64_t before = engine_core::now_ms();
  auto r = post("/engine/v1/airdock/bots/gold/ground");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["status"]["state"], "grounded");
  auto grounded = record("gold", gold);
  EXPECT_EQ(grounded.status, FlightStatus::grounded);
  ASSERT_TRUE(grounded.ended_at);
  EXPECT_GE(*grounded.ended_at, before);
  // Grounding gold leaves silver's queued flight untouched.
  EXPECT_EQ(record("silver", silver).status, FlightStatus::queued);
  auto sent = events.next_of({"airdock.flight"});
  EXPECT_EQ(sent.data["id"], gold);
  EXPECT_EQ(sent.data["status"], "grounded");
  EXPECT_EQ(events.next_of({"airdock.bots.changed"}).data["id"], "gold");
  EXPECT_NE(log().find(" airdock: gold grounded by hub\n"), std::string::npos);

  // What a restart finds still queued never flew.
  engine_.reset();
  // After restart, silver's still-queued flight is failed with engine_stopped, while gold's
  // grounded flight stays as it was.
  start_engine();
  auto stopped = record("silver", silver);
  EXPECT_EQ(stopped.status, FlightStatus::failed);
  EXPECT_EQ(stopped.error, (ad::flights::FlightError{"engine_stopped", "The Engine stopped during this flight."}));
  EXPECT_EQ(record("gold", gold).status, FlightStatus::grounded);
}

TEST_F(AirdockFlightsE2e, GroundAllCountsWhatItGroundedAndZorsGroundingsShow) {
  // The state marks zor as not launched and grounded after three failures, so ground-all grounds
  // nothing yet counts it under groundedByZor.
  lay_out_bot(airdock_, flyable("zor"),
              R"({"launched":false,"launchedAt":5,"consecutiveFailures":3,)"
              R"("groundedByZor":{"reason":"3 flights in a row failed. Last error: x","at":9},"createdAt":1})");
  start_engine();
  auto none = post("/engine/v1/airdock/ground-all");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(json::parse(none.body),
            (json{{"grounded", 0},
                  {"counts", {{"bots", 1}, {"launched", 0}, {"flying", 0}, {"needsYou", 0}, {"groundedByZor", 1}}}}));
  EXPECT_NE(log().find(" airdock: 0 bots grounded by hub\n"), std::string::npos);

  // Both new bots are launched in their state; the engine is restarted after laying them out, as
  // the other tests lay bots out before start.
  lay_out_bot(airdock_, flyable("gold"), R"({"launched":true,"launchedAt":5,"createdAt":1})");
  lay_out_bot(airdock_, flyable("silver"), R"({"launched":true,"launchedAt":5,"createdAt":1})");
  engine_.reset();
  start_engine();
  auto two = post_as("airdock", "/engine/v1/airdock/ground-all");
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(json::parse(two.body)["grounded"], 2);
  EXPECT_EQ(json::parse(two.body)["counts"]["launched"], 0);
  const std::string text = log();
  // Gold is logged before silver, followed by a summary line naming the count and the airdock app.
  EXPECT_LT(text.find(" airdock: gold grounded by airdock\n"), text.find(" airdock: silver grounded by airdock\n"));
  EXPECT_NE(text.find(" airdock: 2 bots grounded by airdock\n"), std::string::npos);
}

// Launches and groundings of one bot at the same time: each answer shows what its own
// request did.
TEST_F(AirdockFlightsE2e, EachLaunchOrGroundAnswerShowsItsOwnChange) {
  lay_out_bot(airdock_, flyable("gold"));
  start_engine();
  // Eight threads make 40 calls each, choosing launch or ground by the parity of t + i; any
  // non-200 answer counts as failed, and a 200 whose launched flag differs from its own request
  // counts as wrong.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const bool launch = (t + i) % 2 == 0;
        auto r = post(std::string("/engine/v1/airdock/bots/gold/") + (launch ? "launch" : "ground"));
        if (r.status != 200) {
          ++failed;
          continue;
        }
        if (json::parse(r.body)["status"]["launched"] != launch) ++wrong;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
