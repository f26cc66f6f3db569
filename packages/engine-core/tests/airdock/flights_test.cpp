/*
 * Checks flight ids and records plus the value helpers. Tests cover new_flight_id and
 * valid_flight_id, and the round trip of flight_record_text and parse_flight_record with the rules
 * a record must keep. Also tested: the compact to_direct_text and brief forms,
 * write_flight_record's failure, and shorten, redact and local_day_start. queued() builds the
 * minimal flight the record tests start from. Table-driven tests loop over cases and print the
 * input on failure.
 */
#include <engine_core/airdock/flights.hpp>

#include <temp_home.hpp>

#include <date/tz.h>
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
  // The layout is f, thirteen zero-padded digits of the queue time, a hyphen and six lowercase hex
  // digits: 1 + 13 + 1 + 6 = 21 characters. Two ids for one time differ, so the hex part varies.
  const std::string id = fl::new_flight_id(5);
  ASSERT_EQ(id.size(), 21u);
  EXPECT_TRUE(id.starts_with("f0000000000005-")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 15), std::string::npos) << id;
  EXPECT_NE(fl::new_flight_id(5), fl::new_flight_id(5));

  struct Case {
    std::string id;
    bool valid;
  };
  // After a leading lowercase f, letters of either case, digits and hyphens pass, up to 40
  // characters in all; 1 + 39 passes and 1 + 40 fails.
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
  // Unset optionals are left out, but steps and tokens are written even when empty or zero; mode
  // and status show the defaults live and queued.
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
  // Free JSON values are written with keys sorted at every depth, and by follows data inside the
  // trigger.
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
  // The compact direct text keeps the record's fixed member order.
  EXPECT_EQ(
      f.to_direct_text().find(
          R"({"id":"f1700000000000-3fa9c2","botId":"gold","botName":"Gold","version":3,"mode":"test",)"),
      0u);
  EXPECT_EQ(ad::parse_flight_record(text), f);

  // The brief counts steps and keeps only the trigger's type.
  const fl::FlightBrief b = f.brief();
  EXPECT_EQ(b.steps, 2u);
  EXPECT_EQ(b.trigger, "telegram");
  EXPECT_EQ(b.to_direct_text(),
            R"({"id":"f1700000000000-3fa9c2","botId":"gold","botName":"Gold","version":3,"mode":"test",)"
            R"("trigger":"telegram","status":"needs_you","queuedAt":1700000000000,"startedAt":1,)"
            R"("tokens":{"input":10,"output":20},"steps":2,"error":{"code":"boom","message":"It broke."},)"
            R"("summary":"Done."})");
  // to_value sorts keys, so botId comes first, unlike the fixed order of to_direct_text.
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
  // Null members read as absent and unknown ones are ignored; a step needs stepId and status.
  // Tokens missing output, a duplicate key, a negative or fractional time, an error without
  // message, null steps and trailing text all fail.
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
  // A version of 2^32, a mode in the wrong case and a trigger without type each fail.
  EXPECT_FALSE(
      ad::parse_flight_record(R"({"id":"f1","botId":"g","botName":"G","version":4294967296,"mode":"live",)"
                              R"("trigger":{"type":"m"},"status":"landed","queuedAt":1})"));
  EXPECT_FALSE(ad::parse_flight_record(R"({"id":"f1","botId":"g","botName":"G","version":1,"mode":"Live",)"
                                       R"("trigger":{"type":"m"},"status":"landed","queuedAt":1})"));
  EXPECT_FALSE(ad::parse_flight_record(R"({"id":"f1","botId":"g","botName":"G","version":1,"mode":"live",)"
                                       R"("trigger":{},"status":"landed","queuedAt":1})"));
  // A null startedAt reads as absent and is not written back; missing tokens default to zeros.
  auto null_start = ad::parse_flight_record(head + R"(,"startedAt":null})");
  ASSERT_TRUE(null_start);
  EXPECT_FALSE(null_start->started_at);
  EXPECT_EQ(null_start->tokens, fl::Tokens{});
  EXPECT_EQ(ad::flight_record_text(*null_start).find("startedAt"), std::string::npos);
}

TEST(FlightRecords, AWriteWhoseFolderCannotBeMadeFails) {
  fs::path dir = make_temp_dir();
  // A regular file stands where the record's folder must be made.
  write_file(dir / "blocked", "");
  auto r = ad::write_flight_record(dir / "blocked" / "f1.json", queued());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save ")) << r.error();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Strings over 2000 characters keep 2000 characters, not bytes, plus an ellipsis, so é survives at
// position 2000. Arrays over 50 elements keep 50 plus "… N more". Object keys are never cut,
// values are shortened at every depth, and other scalars pass unchanged.
TEST(FlightValues, ShortenCutsLongStringsAndArrays) {
  const std::string exact(2000, 'a');
  const std::string dots = std::string(1999, 'a') + "\u00e9\u00e9";  // 2001 characters, 2003 bytes
  json fifty = json::array();
  for (int k = 0; k < 50; ++k) fifty.push_back(k);
  json fifty_one = fifty;
  fifty_one.push_back(50);
  json fifty_cut = fifty;
  fifty_cut.push_back("\u2026 1 more");

  struct Case {
    json in;
    json out;
  };
  const Case cases[] = {
      {exact, exact},
      {exact + "b", exact + "\u2026"},
      {dots, std::string(1999, 'a') + "\u00e9\u2026"},
      {fifty, fifty},
      {fifty_one, fifty_cut},
      {json{{std::string(2001, 'k'), json::array({exact + "b"})}},
       json{{std::string(2001, 'k'), json::array({exact + "\u2026"})}}},
      {json{{"n", 1}, {"b", true}, {"z", nullptr}}, json{{"n", 1}, {"b", true}, {"z", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fl::shorten(c.in), c.out) << c.in.dump().substr(0, 80);
}

TEST(FlightValues, ShortenPreviewsWhatStaysTooLarge) {
  // Eight strings of 2000 and one of `tail` characters: 16,028 + tail bytes of compact text.
  auto value = [](std::size_t tail) {
    json a = json::array();
    for (int k = 0; k < 8; ++k) a.push_back(std::string(2000, 'x'));
    a.push_back(std::string(tail, 'y'));
    return a;
  };
  ASSERT_EQ(value(356).dump().size(), 16'384u);
  EXPECT_EQ(fl::shorten(value(356)), value(356));
  // At 16,384 bytes of compact text the value is kept; one byte more gives an object holding
  // truncated and a preview of the first 4000 bytes.
  const json big = fl::shorten(value(357));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["preview"], value(357).dump().substr(0, 4000));
}

// Secrets of at least four characters have every occurrence in string values replaced by four
// bullets; "abc" stays. Keys and numbers are untouched. Secrets apply in list order, so masking
// "cdef" first leaves nothing for "abcdef" to match.
TEST(FlightValues, RedactMasksLongerSecretsInStringsOnlyInOrder) {
  const std::string mask = "\u2022\u2022\u2022\u2022";
  struct Case {
    json in;
    std::vector<std::string> secrets;
    json out;
  };
  const Case cases[] = {
      {"key abc here", {"abc"}, "key abc here"},
      {"abcd/abcd", {"abcd"}, mask + "/" + mask},
      {json{{"abcd", json::array({"x abcd", 1234, true})}, {"n", "abcd"}},
       {"abcd"},
       json{{"abcd", json::array({"x " + mask, 1234, true})}, {"n", mask}}},
      {"abcdef", {"abcdef", "cdef"}, mask},
      {"abcdef", {"cdef", "abcdef"}, "ab" + mask},
      {1234, {"1234"}, 1234},
  };
  for (const auto& c : cases) {
    json v = c.in;
    fl::redact(v, c.secrets);
    EXPECT_EQ(v, c.out) << c.in.dump();
  }
}

// The result is the local day's first instant in ms. On the ordinary day, nov5 - 10h is 10:00
// local at UTC-4, so the start is nov5 - 20h. When midnight occurs twice the earlier counts; when
// none occurs, or there is no zone, the UTC day's start is used.
TEST(FlightValues, TheLocalDayStartsAtTheEarlierMidnightOrTheUtcDay) {
  const auto* havana = date::locate_zone("America/Havana");  // midnight changes of clocks
  const auto* utc = date::locate_zone("UTC");
  const std::uint64_t hour = 3'600'000;
  struct Case {
    const char* what;
    const date::time_zone* zone;
    std::uint64_t now;
    std::uint64_t start;
  };
  const std::uint64_t nov5 = 1'699'142'400'000;  // 2023-11-05T00:00Z
  const std::uint64_t mar12 = 1'678'579'200'000;  // 2023-03-12T00:00Z
  const Case cases[] = {
      {"utc", utc, nov5 + 5 * hour, nov5},
      {"utc, the day's first instant", utc, nov5, nov5},
      {"an ordinary day", havana, nov5 - 10 * hour, nov5 - 20 * hour},  // 2023-11-04, UTC-4
      {"midnight twice: the first one", havana, nov5 + 12 * hour, nov5 + 4 * hour},
      {"no midnight: the UTC day", havana, mar12 + 12 * hour, mar12},
      {"no zone", nullptr, nov5 + 12 * hour, nov5},
  };
  for (const auto& c : cases) EXPECT_EQ(fl::local_day_start(c.now, c.zone), c.start) << c.what;
}

}  // namespace
