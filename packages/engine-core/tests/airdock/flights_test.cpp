#include <engine_core/airdock/flights.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
namespace fl = engine_core::airdock::flights;
using namespace test_support;
using nlohmann::json;

fl::Flight queued() {
  fl::Flight f;
  f.id = "f1700000000000-3fa9c2";
  f.bot_id = "gold";
  f.bot_name = "Gold";
  f.version = 3;
  f.trigger.type = "manual";
  f.queued_at = 1700000000000;
  return f;
}

TEST(FlightIds, CarryTheQueueTimeAndSixHexDigits) {
  const std::string id = fl::new_flight_id(5);
  ASSERT_EQ(id.size(), 21u);
  EXPECT_TRUE(id.starts_with("f0000000000005-")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 15), std::string::npos) << id;
  EXPECT_NE(fl::new_flight_id(5), fl::new_flight_id(5));

  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {{"f", true},
                        {"f1700000000000-3fa9c2", true},
                        {"fAZ-09", true},
                        {"F1", false},
                        {"f_1", false},
                        {"", false},
                        {"f1/..", false},
                        {"f" + std::string(39, 'a'), true},
                        {"f" + std::string(40, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(fl::valid_flight_id(c.id), c.valid) << c.id;
}

TEST(FlightRecords, AQueuedFlightHoldsOnlyItsSetMembers) {
  EXPECT_EQ(ad::flight_record_text(queued()), R"({
  "id": "f1700000000000-3fa9c2",
  "botId": "gold",
  "botName": "Gold",
  "version": 3,
  "mode": "live",
  "trigger": {
    "type": "manual"
  },
  "status": "queued",
  "queuedAt": 1700000000000,
  "steps": [],
  "tokens": {
    "input": 0,
    "output": 0
  }
})");
  EXPECT_EQ(ad::parse_flight_record(ad::flight_record_text(queued())), queued());
}

TEST(FlightRecords, AFullRecordRoundTripsWithFreeValuesSorted) {
  fl::Flight f = queued();
  f.mode = fl::FlightMode::test;
  f.trigger = {"telegram", json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, "hub"};
  f.status = fl::FlightStatus::needs_you;
  f.started_at = 1;
  f.steps.push_back({"fetch", "done", 2, 3, json{{"url", "x"}}, json::array({1, 2}), "late", {4, 5}});
  f.steps.push_back({"ask", "waiting", std::nullopt, std::nullopt, nullptr, nullptr, std::nullopt, {}});
  f.tokens = {10, 20};
  f.error = fl::FlightError{"boom", "It broke."};
  f.summary = "Done.";
  f.question =
      json{{"stepId", "ask"}, {"question", "Go?"}, {"options", json::array({"yes"})}, {"context", nullptr}};
  const std::string text = ad::flight_record_text(f);
  EXPECT_NE(text.find(R"("data": {
      "a": {
        "b": 3,
        "y": 2
      },
      "z": 1
    },
    "by": "hub")"),
            std::string::npos)
      << text;
  EXPECT_EQ(
      f.to_direct_text().find(
          R"({"id":"f1700000000000-3fa9c2","botId":"gold","botName":"Gold","version":3,"mode":"test",)"),
      0u);
  EXPECT_EQ(ad::parse_flight_record(text), f);

  const fl::FlightBrief b = f.brief();
  EXPECT_EQ(b.steps, 2u);
  EXPECT_EQ(b.trigger, "telegram");
  EXPECT_EQ(b.to_direct_text(),
            R"({"id":"f1700000000000-3fa9c2","botId":"gold","botName":"Gold","version":3,"mode":"test",)"
            R"("trigger":"telegram","status":"needs_you","queuedAt":1700000000000,"startedAt":1,)"
            R"("tokens":{"input":10,"output":20},"steps":2,"error":{"code":"boom","message":"It broke."},)"
            R"("summary":"Done."})");
  EXPECT_EQ(b.to_value().dump().substr(0, 20), R"({"botId":"gold","bot)");
  EXPECT_EQ(f.trigger.to_value(), (json{{"type", "telegram"}, {"data", f.trigger.data}, {"by", "hub"}}));
}

TEST(FlightRecords, ReadingFollowsTheRecordRules) {
  const std::string head =
      R"({"id":"f1","botId":"gold","botName":"Gold","version":1,"mode":"live","trigger":{"type":"manual"},)"
      R"("status":"landed","queuedAt":1)";
  struct Case {
    std::string tail;
    bool valid;
  };
  const Case cases[] = {
      {"}", true},
      {R"(,"startedAt":null,"error":null,"summary":null,"question":null,"extra":1})", true},
      {R"(,"steps":[{"stepId":"a","status":"x","error":null,"input":null}]})", true},
      {R"(,"tokens":{"input":1}})", false},
      {R"(,"status":"landed"})", false},
      {R"(,"startedAt":-1})", false},
      {R"(,"startedAt":1.0})", false},
      {R"(,"steps":[{"stepId":"a"}]})", false},
      {R"(,"error":{"code":"x"}})", false},
      {R"(,"steps":null})", false},
      {"} []", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ad::parse_flight_record(head + c.tail).has_value(), c.valid) << c.tail;
  EXPECT_FALSE(
      ad::parse_flight_record(R"({"id":"f1","botId":"g","botName":"G","version":4294967296,"mode":"live",)"
                              R"("trigger":{"type":"m"},"status":"landed","queuedAt":1})"));
  EXPECT_FALSE(ad::parse_flight_record(R"({"id":"f1","botId":"g","botName":"G","version":1,"mode":"Live",)"
                                       R"("trigger":{"type":"m"},"status":"landed","queuedAt":1})"));
  EXPECT_FALSE(ad::parse_flight_record(R"({"id":"f1","botId":"g","botName":"G","version":1,"mode":"live",)"
                                       R"("trigger":{},"status":"landed","queuedAt":1})"));
  auto null_start = ad::parse_flight_record(head + R"(,"startedAt":null})");
  ASSERT_TRUE(null_start);
  EXPECT_FALSE(null_start->started_at);
  EXPECT_EQ(null_start->tokens, fl::Tokens{});
  EXPECT_EQ(ad::flight_record_text(*null_start).find("startedAt"), std::string::npos);
}

TEST(FlightRecords, AWriteWhoseFolderCannotBeMadeFails) {
  fs::path dir = make_temp_dir();
  write_file(dir / "blocked", "");
  auto r = ad::write_flight_record(dir / "blocked" / "f1.json", queued());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save: ")) << r.error();
  fs::remove_all(dir);
}

}  // namespace
