// Flights flying through the real engine with the scripted runner: schedules, watched
// folders, approval answers and two flights at a time.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/clients.hpp>

#include <airdock_fixture.hpp>
#include <engine_process.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using nlohmann::json;
using namespace test_support;

const json kLand = {{"type", "land"}, {"status", "landed"}};

// One agent step per script of the fake runner.
json plan_json(const std::string& id, const std::vector<json>& scripts, json triggers = json::array(),
               const std::string& missed = "skip") {
  json steps = json::array();
  for (std::size_t i = 0; i < scripts.size(); ++i)
    steps.push_back({{"id", "s" + std::to_string(i)}, {"type", "agent"}, {"fake", scripts[i]}});
  return {{"id", id},         {"name", id},          {"steps", steps},
          {"triggers", triggers}, {"missedFlights", missed}};
}

class AirdockSchedulerE2e : public ::testing::Test {
 protected:
  ~AirdockSchedulerE2e() override {
    events_.reset();
    engine_.reset();
    fs::remove_all(home_);
  }
  void start_engine() {
    engine_ = std::make_unique<RunningEngine>(
        home_, std::map<std::string, std::string>{{"ZORVELLE_AIRDOCK_RUNNER", FAKE_AIRDOCK_RUNNER_BIN},
                                                  {"ZORVELLE_TEST_AIRDOCK_TICK_MS", "100"}});
    events_ = std::make_unique<EventReader>(*engine_);
  }
  std::string secret_of(const std::string& app) {
    auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", app}, home_);
    if (r.status != 0) throw std::runtime_error(r.err);
    return engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients" / (app + ".json")))
        .value()
        .secret;
  }
  // "airdock.flight" events until `status` shows for a flight of `bot`; gives its brief.
  json until(const std::string& bot, const std::string& status) {
    for (;;) {
      auto e = events_->next_of({"airdock.flight"});
      if (e.data["botId"] == bot && e.data["status"] == status) return e.data;
    }
  }
  json record(const std::string& id) const {
    auto r = engine_->call("GET", "/engine/v1/airdock/flights/" + id);
    if (r.status != 200) throw std::runtime_error(r.body);
    return json::parse(r.body);
  }
  std::optional<std::uint64_t> slot_on_disk(const std::string& bot) const {
    return ad::parse_bot_state(read_file(airdock_ / "bots" / bot / "state.json")).value().last_scheduled_at;
  }
  HttpResponse answer(const std::string& id, const std::string& body, const std::string& secret = {}) const {
    const std::string path = "/engine/v1/airdock/flights/" + id + "/answer";
    if (secret.empty()) return engine_->call("POST", path, body);
    return engine_->call_as(secret, "POST", path, body);
  }

  fs::path home_ = make_temp_dir();
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  std::unique_ptr<RunningEngine> engine_;
  std::unique_ptr<EventReader> events_;
};

TEST_F(AirdockSchedulerE2e, SchedulesAndWatchedFoldersFly) {
  const std::uint64_t now = engine_core::now_ms();
  const std::uint64_t hour = 3'600'000;
  const json hourly = json::array({{{"type", "schedule"}, {"every", "1h"}}});
  struct Case {
    std::string bot, missed;
    std::uint64_t launched_ago;
    std::string kind;  // empty: no flight
  };
  const std::vector<Case> cases = {
      {"ontime", "skip", hour + 30'000, "schedule"},
      {"late", "fly_once", hour + 5 * 60'000, "missed"},
      {"skipped", "skip", hour + 5 * 60'000, ""},
  };
  for (const auto& c : cases)
    lay_out_bot(airdock_, plan_of(plan_json(c.bot, {{{"lines", {kLand}}}}, hourly, c.missed)),
                fmt::format(R"({{"launched":true,"launchedAt":{}}})", now - c.launched_ago));
  const fs::path watch = home_ / "watch";
  fs::create_directories(watch);
  lay_out_bot(airdock_,
              plan_of(plan_json("watcher", {{{"lines", {kLand}}}},
                                json::array({{{"type", "folder"}, {"path", watch.string()}}}))),
              R"({"launched":true,"launchedAt":1})");
  start_engine();

  for (const auto& c : cases) {
    if (c.kind.empty()) continue;
    // The first tick comes at start, before an event stream could open: read the list.
    json flights;
    ASSERT_TRUE(eventually([&] {
      flights = json::parse(engine_->call("GET", "/engine/v1/airdock/flights?bot=" + c.bot).body)["flights"];
      return flights.size() == 1 && flights[0]["status"] == "landed";
    })) << c.bot << flights;
    const json r = record(flights[0]["id"]);
    EXPECT_EQ(r["trigger"], (json{{"type", c.kind}, {"data", {{"scheduledAt", now - c.launched_ago + hour}}}}))
        << c.bot;
    EXPECT_TRUE(r.contains("startedAt") && r.contains("endedAt")) << r;
  }
  for (const auto& c : cases) EXPECT_EQ(slot_on_disk(c.bot), now - c.launched_ago + hour) << c.bot;

  // A file dropped after start; its name is cleaned in the inbox. A too big one is not copied.
  write_file(watch / "a:b'.txt", "hello");
  {
    std::ofstream big(watch / "big.bin");
  }
  fs::resize_file(watch / "big.bin", 20'971'521);
  std::map<std::string, json> data;
  while (data.size() < 2) {
    const json landed = until("watcher", "landed");
    const json r = record(landed["id"]);
    data[r["trigger"]["data"]["name"]] = r["trigger"];
  }
  EXPECT_EQ(data["a:b'.txt"], (json{{"type", "folder"},
                                    {"data",
                                     {{"file", "inbox/a_b_.txt"},
                                      {"folder", watch.string()},
                                      {"name", "a:b'.txt"},
                                      {"path", (watch / "a:b'.txt").string()},
                                      {"size", 5}}}}));
  EXPECT_EQ(data["big.bin"]["data"]["file"], nullptr);
  EXPECT_EQ(data["big.bin"]["data"]["size"], 20'971'521);
  EXPECT_EQ(read_file(airdock_ / "memory" / "watcher" / "files" / "inbox" / "a_b_.txt"), "hello");

  auto list = json::parse(engine_->call("GET", "/engine/v1/airdock/flights?bot=skipped").body);
  EXPECT_EQ(list["flights"], json::array());
}

TEST_F(AirdockSchedulerE2e, WhatARunnerLeavesBehindEndsWithIt) {
  const fs::path pid_file = home_ / "child.pid";
  lay_out_bot(airdock_, plan_of(plan_json("leaver", {{{"childPidTo", pid_file.string()}, {"exit", 0}}})));
  start_engine();
  ASSERT_EQ(engine_->call("POST", "/engine/v1/airdock/bots/leaver/fly").status, 202);
  until("leaver", "failed");
  EXPECT_TRUE(process_ends(std::stoi(read_file(pid_file))));
}

TEST_F(AirdockSchedulerE2e, AnswersReachTheRunnerAndTwoFlyAtATime) {
  const fs::path got = home_ / "answer.txt";
  const json ask = {{"lines", {{{"type", "needs_you"}, {"stepId", "s0"}, {"question", "Go?"}}}},
                    {"waitAnswer", true},
                    {"answerTo", got.string()}};
  for (const std::string bot : {"ask", "one", "two"})
    lay_out_bot(airdock_, plan_of(plan_json(bot, {ask, {{"lines", {kLand}}}})));
  lay_out_bot(airdock_, plan_of(plan_json("failing", {{{"exit", 1}}})), R"({"launched":true,"launchedAt":1})");
  start_engine();
  const std::string studio = secret_of("studio");

  auto fly = [&](const std::string& bot) {
    auto r = engine_->call("POST", "/engine/v1/airdock/bots/" + bot + "/fly");
    if (r.status != 202) throw std::runtime_error(r.body);
    return json::parse(r.body)["id"].get<std::string>();
  };
  const std::string first = fly("ask");
  EXPECT_EQ(until("ask", "needs_you")["id"], first);
  EXPECT_EQ(record(first)["question"]["question"], "Go?");
  const std::string second = fly("one");
  until("one", "needs_you");
  // Two wait already: the third stays queued until one of them ends.
  const std::string third = fly("two");
  EXPECT_EQ(record(third)["status"], "queued");

  struct Refusal {
    std::string id, body, secret;
    int status;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {first, R"({"stepId":"s0","answer":true})", studio, 403, "airdock_only"},
      {first, R"({"stepId":"other","answer":true})", "", 409, "not_waiting"},
      {third, R"({"stepId":"s0","answer":true})", "", 409, "not_waiting"},
      {"nope", R"({"stepId":"s0","answer":true})", "", 404, "not_found"},
  };
  for (const auto& c : refusals) {
    auto r = answer(c.id, c.body, c.secret);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code) << r.body;
  }
  EXPECT_EQ(answer(first, R"({"stepId":"s0"})").status, 422);

  auto sent = answer(first, R"({"stepId":"s0","answer":null})");
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.body, R"({"ok":true})");
  until("ask", "landed");
  EXPECT_EQ(json::parse(read_file(got)), (json{{"answer", nullptr}, {"by", "hub"}, {"stepId", "s0"}, {"type", "answer"}}));
  EXPECT_EQ(answer(first, R"({"stepId":"s0","answer":1})").status, 409);
  // The freed place goes to the queued flight.
  EXPECT_EQ(until("two", "needs_you")["id"], third);

  // Three failures in a row (in the place "one" frees): Zor grounds the bot.
  ASSERT_EQ(answer(second, R"({"stepId":"s0","answer":"yes"})").status, 202);
  until("one", "landed");
  for (int i = 0; i < 3; ++i) {
    fly("failing");
    until("failing", "failed");
  }
  EXPECT_EQ(events_->next_of({"airdock.grounded"}).data["botId"], "failing");
  EXPECT_NE(engine_log(home_).find("airdock: Zor grounded failing: "), std::string::npos);
  EXPECT_TRUE(ad::parse_bot_state(read_file(airdock_ / "bots" / "failing" / "state.json"))
                  .value()
                  .grounded_by_zor.has_value());

  // Stopping the engine ends the waiting flight; that counts for nothing against the bot.
  events_.reset();
  engine_.reset();
  auto stopped = ad::read_flight_record(ad::flight_record_path(airdock_, "two", third)).value();
  EXPECT_EQ(stopped.status, ad::flights::FlightStatus::failed);
  EXPECT_EQ(stopped.error.value_or(ad::flights::FlightError{}).code, "engine_stopped");
  // (A bot that never counted a failure has no state file at all.)
  const fs::path two_state = airdock_ / "bots" / "two" / "state.json";
  if (fs::exists(two_state)) {
    EXPECT_EQ(ad::parse_bot_state(read_file(two_state)).value().consecutive_failures, 0u);
  }
}

// Flights of `bot` with their trigger names, oldest first, once there are `count`, all landed.
std::vector<std::string> flown_names(const RunningEngine& engine, const std::string& bot, std::size_t count) {
  std::vector<std::string> names;
  const bool done = eventually([&] {
    auto flights = json::parse(engine.call("GET", "/engine/v1/airdock/flights?bot=" + bot).body)["flights"];
    if (flights.size() < count) return false;
    names.clear();
    for (auto it = flights.rbegin(); it != flights.rend(); ++it) {
      if ((*it)["status"] != "landed") return false;
      auto r = json::parse(engine.call("GET", "/engine/v1/airdock/flights/" + (*it)["id"].get<std::string>()).body);
      names.push_back(r["trigger"]["data"]["name"]);
    }
    return true;
  });
  if (!done) names.push_back("(not all flown in time)");
  return names;
}

// However many files a watched folder holds, each new one flies and none that was there does,
// also after a restart. New names sort after the old ones: an old file taken for new would fly
// first.
TEST_F(AirdockSchedulerE2e, AFolderOfAnySizeHandsOutItsNewFilesAndNeverItsOldOnes) {
  const std::map<std::string, int> bots = {{"five", 5000}, {"six", 6000}};
  for (const auto& [bot, count] : bots) {
    const fs::path watch = home_ / bot;
    fs::create_directories(watch);
    for (int k = 0; k < count; ++k) write_file(watch / fmt::format("f{:05}.txt", k), "");
    lay_out_bot(airdock_, plan_of(plan_json(bot, {{{"lines", {kLand}}}},
                                            json::array({{{"type", "folder"}, {"path", watch.string()}}}))));
  }
  start_engine();
  for (const auto& [bot, count] : bots)
    ASSERT_EQ(engine_->call("POST", "/engine/v1/airdock/bots/" + bot + "/launch").status, 200) << bot;

  std::vector<std::string> expected;
  for (const std::string name : {"zz-1.txt", "zz-2.txt"}) {
    expected.push_back(name);
    for (const auto& [bot, count] : bots) write_file(home_ / bot / name, "x");
    for (const auto& [bot, count] : bots) EXPECT_EQ(flown_names(*engine_, bot, expected.size()), expected) << bot;
  }
  // The names are read back after a restart; state.json stays small.
  events_.reset();
  engine_.reset();
  for (const auto& [bot, count] : bots) EXPECT_LT(fs::file_size(airdock_ / "bots" / bot / "state.json"), 1024u);
  start_engine();
  expected.push_back("zz-3.txt");
  for (const auto& [bot, count] : bots) write_file(home_ / bot / "zz-3.txt", "x");
  for (const auto& [bot, count] : bots) EXPECT_EQ(flown_names(*engine_, bot, expected.size()), expected) << bot;
}

// A bot never watches the engine's data folder or the secret store, however its path gets
// there: the plan check and the save refuse it, and a launched bot laid on disk watching a link
// to the apps' client files copies nothing and flies nothing, while a bot watching a folder of
// the user's flies its new file.
TEST_F(AirdockSchedulerE2e, NoBotWatchesTheEnginesFoldersWhereverAPathLeads) {
  const fs::path root = home_ / ".zorvelle", store = home_ / ".local/share/zorvelle-secrets";
  fs::create_directories(store);
  fs::create_directory_symlink(root / "engine/clients", home_ / "clients-link");
  fs::create_directory_symlink(root, home_ / "data-link");
  fs::create_directory_symlink(store, home_ / "store-link");
  const fs::path watch = home_ / "watch";
  fs::create_directories(watch);
  auto watching = [](const std::string& bot, const fs::path& folder) {
    return plan_json(bot, {{{"lines", {kLand}}}},
                     json::array({{{"type", "folder"}, {"path", folder.string()}}}));
  };
  lay_out_bot(airdock_, plan_of(watching("a-spy", home_ / "clients-link")),
              R"({"launched":true,"launchedAt":1})");
  lay_out_bot(airdock_, plan_of(watching("b-watch", watch)), R"({"launched":true,"launchedAt":1})");
  start_engine();

  const std::string not_watched =
      "Airdock does not watch system folders, app data or key folders. Pick a folder of your own files.";
  const fs::path refused[] = {
      store,
      store / "not-yet",
      home_ / "store-link",
      home_ / "clients-link",
      home_ / "data-link" / "engine" / "clients",
      home_ / "data-link" / "studio" / "designs",
      home_ / "data-link" / "not-yet" / "inbox",
  };
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder.string());
    const std::string plan = watching("w", folder).dump();
    auto checked = engine_->call("POST", "/engine/v1/airdock/validate", plan);
    EXPECT_EQ(checked.status, 400);
    EXPECT_EQ(checked.body, error_body("invalid_bot", not_watched));
    auto saved = engine_->call("PUT", "/engine/v1/airdock/bots/w", plan);
    EXPECT_EQ(saved.status, 400);
    EXPECT_EQ(saved.body, error_body("invalid_bot", not_watched));
  }
  EXPECT_FALSE(fs::exists(airdock_ / "bots" / "w"));
  for (const auto& folder : {watch, home_ / "not-yet" / "inbox"})
    EXPECT_EQ(engine_->call("POST", "/engine/v1/airdock/validate", watching("w", folder).dump()).status, 200)
        << folder;

  // A new app's secret arrives beside the others; the user's file arrives in their folder.
  // Bots are scanned in id order: the spy's copy would come before the watcher's flight.
  secret_of("tinkery");
  write_file(watch / "note.txt", "hello");
  const json landed = until("b-watch", "landed");
  EXPECT_EQ(record(landed["id"])["trigger"]["data"]["file"], "inbox/note.txt");
  auto spied = json::parse(engine_->call("GET", "/engine/v1/airdock/flights?bot=a-spy").body);
  EXPECT_EQ(spied["flights"], json::array());
  EXPECT_FALSE(fs::exists(airdock_ / "memory" / "a-spy"));
}

// The record's writes are paced; its announcements are not: every step is told.
TEST_F(AirdockSchedulerE2e, EveryRunnerStepIsAnnounced) {
  json lines = json::array();
  for (int k = 0; k < 40; ++k)
    lines.push_back({{"type", "step"}, {"stepId", "k" + std::to_string(k)}, {"status", "running"}});
  lines.push_back(kLand);
  lay_out_bot(airdock_, plan_of(plan_json("chatty", {{{"lines", lines}}})));
  start_engine();
  ASSERT_EQ(engine_->call("POST", "/engine/v1/airdock/bots/chatty/fly").status, 202);
  std::set<int> step_counts;
  for (;;) {
    auto e = events_->next_of({"airdock.flight"});
    if (e.data["botId"] != "chatty") continue;
    step_counts.insert(e.data["steps"].get<int>());
    if (e.data["status"] == "landed") break;
  }
  for (int k = 1; k <= 40; ++k) EXPECT_TRUE(step_counts.contains(k)) << k;
}

}  // namespace
