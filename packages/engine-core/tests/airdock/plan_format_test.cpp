/*
 * Tests how a `FlightPlan` is read from JSON and written back. It checks defaults for missing
 * members, the exact error for the first bad member, member order in both text forms, saving and
 * loading a file, and the nesting bound. `from_value` turns a json value into a plan or an error
 * message. `to_direct_text` writes members in declaration order, while `to_value` gives an object
 * whose dump sorts keys. `write_flight_plan` and `read_flight_plan` round-trip a plan through a
 * file, and any unreadable file reads as no plan.
 */
#include <engine_core/airdock/plan.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using engine_core::airdock::read_flight_plan;
using engine_core::airdock::write_flight_plan;
using engine_core::airdock::plan::FlightPlan;
using nlohmann::json;
namespace fs = std::filesystem;

// Only `id` and `name` are required, so this is the smallest body that reads.
json base() { return json{{"id", "gold"}, {"name", "Gold"}}; }

TEST(FlightPlanFormat, MinimalPlanTakesDefaultsAndWritesEveryMember) {
  auto plan = FlightPlan::from_value(base());
  ASSERT_TRUE(plan) << plan.error();
  // Declaration order, with every member written even when defaulted: 96 flights a day, 20000
  // tokens, a 300 s timeout and `skip` for missed flights.
  EXPECT_EQ(plan->to_direct_text(),
            R"({"id":"gold","name":"Gold","description":"","version":0,"triggers":[],"steps":[],)"
            R"("permissions":{"hosts":[],"telegram":[],"mcpTools":[]},)"
            R"("limits":{"flightsPerDay":96,"tokensPerFlight":20000,"timeoutSec":300},)"
            R"("missedFlights":"skip","updatedAt":0})");
  // nlohmann's dump sorts object keys alphabetically at every level.
  EXPECT_EQ(
      plan->to_value().dump(),
      R"({"description":"","id":"gold","limits":{"flightsPerDay":96,"timeoutSec":300,"tokensPerFlight":20000},)"
      R"("missedFlights":"skip","name":"Gold","permissions":{"hosts":[],"mcpTools":[],"telegram":[]},)"
      R"("steps":[],"triggers":[],"updatedAt":0,"version":0})");
}

TEST(FlightPlanFormat, RequestErrorsNameTheFirstProblem) {
  struct Case {
    json body;
    std::string error;
  };
  auto with = [](const char* key, json v) {
    json b = base();
    b[key] = std::move(v);
    return b;
  };
  // Trigger tags are case-sensitive, and the message lists all four accepted tags.
  const std::string triggers =
      "unknown variant `Schedule`, expected one of `schedule`, `telegram`, `folder`, `bot_event`";
  // An empty object reports `id`, so `id` is checked before `name`. 4294967296 is one past the u32
  // maximum, and -1 is below u64's range. A float is refused where an integer is expected. An
  // explicit null for `limits` is refused even though a missing `limits` takes defaults.
  const Case cases[] = {
      {json{{"name", "x"}}, "missing field `id`"},
      {json{{"id", "x"}}, "missing field `name`"},
      {json::object(), "missing field `id`"},
      {with("description", nullptr), "invalid type: null, expected a string"},
      {with("version", "3"), "invalid type: string \"3\", expected u32"},
      {with("version", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
      {with("updatedAt", -1), "invalid value: integer `-1`, expected u64"},
      {with("limits", json{{"tokensPerFlight", 1.5}}), "invalid type: floating point `1.5`, expected u32"},
      {with("limits", nullptr), "invalid type: null, expected struct Limits"},
      {with("triggers", json::array({json{{"type", "Schedule"}, {"every", "1h"}}})), triggers},
      {with("triggers", json::array({json{{"every", "1h"}}})), "missing field `type`"},
      {with("triggers", json::array({json{{"type", "folder"}}})), "missing field `path`"},
      {with("steps", json::array({json{{"id", "a"}}})), "missing field `type`"},
      {with("missedFlights", "Fly_once"), "unknown variant `Fly_once`, expected `skip` or `fly_once`"},
      {with("missedFlights", 1), "invalid type: integer `1`, expected enum MissedFlights"},
  };
  for (const auto& c : cases) {
    auto plan = FlightPlan::from_value(c.body);
    ASSERT_FALSE(plan) << c.body.dump();
    EXPECT_EQ(plan.error(), c.error) << c.body.dump();
  }
}

TEST(FlightPlanFormat, TriggersLimitsAndMissedFlightsRead) {
  json b = base();
  // A null `every` reads as absent and is not written back. `path` on a telegram trigger is
  // dropped. A schedule with neither field still reads, which leaves that rule to `validate`.
  b["triggers"] =
      json::array({json{{"type", "schedule"}, {"every", nullptr}, {"cron", "0 9 * * *"}},
                   json{{"type", "telegram"}, {"chat", "team"}, {"path", "x"}}, json{{"type", "schedule"}}});
  // Only `flightsPerDay` is given, so the other two limits take their defaults.
  b["limits"] = json{{"flightsPerDay", 10}};
  b["missedFlights"] = "fly_once";
  auto plan = FlightPlan::from_value(b);
  ASSERT_TRUE(plan) << plan.error();
  auto v = plan->to_value();
  EXPECT_EQ(
      v["triggers"].dump(),
      R"([{"cron":"0 9 * * *","type":"schedule"},{"chat":"team","type":"telegram"},{"type":"schedule"}])");
  EXPECT_EQ(v["limits"].dump(), R"({"flightsPerDay":10,"timeoutSec":300,"tokensPerFlight":20000})");
  EXPECT_EQ(v["missedFlights"], "fly_once");
  // An empty limits object takes every default.
  b["limits"] = json::object();
  EXPECT_EQ(FlightPlan::from_value(b)->limits.tokens_per_flight, 20000u);
}

TEST(FlightPlanFormat, StepMembersAreWrittenIdTypeThenSortedSettings) {
  json b = base();
  // Keys are given out of order, with a capitalised key and a nested object.
  b["steps"] = json::array({json{{"width", 512},
                                 {"id", "img"},
                                 {"prompt", "p"},
                                 {"type", "image"},
                                 {"height", 256},
                                 {"Zed", json{{"b", 1}, {"B", 2}, {"a", 3}}}}});
  auto plan = FlightPlan::from_value(b);
  ASSERT_TRUE(plan) << plan.error();
  const std::string direct = plan->to_direct_text();
  // `id` and `type` come first, then the remaining settings sorted bytewise, so `Zed` precedes
  // `height`. Nested keys are sorted the same way: B, a, b.
  EXPECT_NE(direct.find(
                R"("steps":[{"id":"img","type":"image","Zed":{"B":2,"a":3,"b":1},"height":256,"prompt":"p",)"
                R"("width":512}])"),
            std::string::npos)
      << direct;
}

class FlightPlanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel test processes apart, and the directory is cleared
    // first in case an earlier run left it behind.
    dir_ = fs::temp_directory_path() / ("airdock-plan-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path dir_;
};

TEST_F(FlightPlanFile, WritesPrettyTextThatReadsBack) {
  json b = base();
  b["triggers"] = json::array({json{{"type", "bot_event"}, {"event", "gold.drop"}}});
  auto plan = FlightPlan::from_value(b);
  ASSERT_TRUE(plan);
  const fs::path path = dir_ / "bots" / "gold" / "plan.json";
  // `dir_` was removed in `SetUp`, so the save itself creates the `bots/gold` folders.
  ASSERT_TRUE(write_flight_plan(path, *plan));
  // The file form is indented by two spaces and keeps declaration order, like `to_direct_text`.
  EXPECT_EQ(slurp(path), R"({
  "id": "gold",
  "name": "Gold",
  "description": "",
  "version": 0,
  "triggers": [
    {
      "type": "bot_event",
      "event": "gold.drop"
    }
  ],
  "steps": [],
  "permissions": {
    "hosts": [],
    "telegram": [],
    "mcpTools": []
  },
  "limits": {
    "flightsPerDay": 96,
    "tokensPerFlight": 20000,
    "timeoutSec": 300
  },
  "missedFlights": "skip",
  "updatedAt": 0
})");
  // No `plan.json.tmp` is left beside the saved file after a successful write.
  EXPECT_FALSE(fs::exists(dir_ / "bots" / "gold" / "plan.json.tmp"));
  auto back = read_flight_plan(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_direct_text(), plan->to_direct_text());
}

TEST_F(FlightPlanFile, BrokenFilesReadAsNoPlan) {
  const std::string ok = R"({"id":"a","name":"A"})";
  // Each case reads as no plan: a duplicate key, trailing text after the object, a missing
  // required field, and text that is not JSON.
  const std::string cases[] = {
      R"({"id":"a","name":"A","name":"B"})",
      ok + " x",
      R"({"id":"a"})",
      "not json",
  };
  // The comma operator writes `ok.json` and then reads it, proving the reader accepts a good file
  // before the broken ones are tried.
  ASSERT_TRUE((put(dir_ / "ok.json", ok), read_flight_plan(dir_ / "ok.json")));
  for (const auto& text : cases) {
    put(dir_ / "p.json", text);
    EXPECT_FALSE(read_flight_plan(dir_ / "p.json")) << text;
  }
  EXPECT_FALSE(read_flight_plan(dir_ / "missing.json"));
}

TEST_F(FlightPlanFile, FailedSaveSaysWhy) {
  // A plain file sits where a parent folder is needed, so the save cannot create its folder.
  put(dir_ / "blocker", "x");
  auto plan = FlightPlan::from_value(base());
  auto r = write_flight_plan(dir_ / "blocker" / "plan.json", *plan);
  ASSERT_FALSE(r);
  // Only the prefix of the message is fixed.
  EXPECT_TRUE(r.error().starts_with("Could not save ")) << r.error();
}

// A chain of 100 nested steps still reads; a deeper body is refused before anything recurses.
TEST(FlightPlanFormat, NestingIsBounded) {
  json step = json{{"id", "s99"}, {"type", "notify"}};
  // The chain is built from the inside out: each condition wraps the previous step in its `then`
  // list, giving s0 through s99, 100 steps nested 100 deep. `validate` accepting it shows that 100
  // steps counted through nesting stay within the step limit.
  for (int k = 98; k >= 0; --k)
    step = json{{"id", "s" + std::to_string(k)}, {"type", "condition"}, {"then", json::array({step})}};
  json b = base();
  b["steps"] = json::array({step});
  auto plan = FlightPlan::from_value(b);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->validate()) << plan->validate().error();

  // 100,000 nested arrays: `json::parse` accepts them, and `from_value` refuses them with the
  // 512-level message.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const std::string text = R"({"id":"a","name":"A","steps":[{"id":"s","type":"notify","x":)" + deep + "}]}";
  auto parsed = json::parse(text);
  auto refused = FlightPlan::from_value(parsed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the plan nests deeper than 512 levels");
  const fs::path p = fs::temp_directory_path() / ("airdock-deep-" + std::to_string(::getpid()) + ".json");
  std::ofstream(p) << text;
  // The same text read from a file also gives no plan.
  EXPECT_FALSE(read_flight_plan(p));
  fs::remove(p);
}

}  // namespace
