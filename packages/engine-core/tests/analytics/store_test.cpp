// The analytics files: what reads, what is written, the cap's edges, start-up, batch
// removal and writes that fail.
#include <engine_core/analytics/analytics.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace an = engine_core::analytics;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// The fixed now, in milliseconds, for the clock that load uses.
constexpr std::uint64_t kNow = 1'700'000'000'000;

std::shared_ptr<platform::FakeClock> clock_at(std::uint64_t ms) {
  auto c = std::make_shared<platform::FakeClock>();
  c->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  return c;
}

// One queue line; time is JSON so tests can store floats or strings, and the newline lets lines be
// concatenated.
std::string line(std::string_view id, const json& time) {
  return an::Event{"hub_opened", {{"$insert_id", id}, {"time", time}}}.write_json() + "\n";
}

// parse_state reads an object or a six-element array in the order consent, decidedAt,
// consentVersion, deviceId, userId, userKey. consent, consentVersion and deviceId are required,
// absent members read as null and unknown ones are ignored; a repeated key, a string version, a
// version of 2^32 or trailing text fails.
TEST(AnalyticsStateFile, ReadsWholeRecordsInEitherForm) {
  const std::string full =
      R"({"consent":"granted","decidedAt":5,"consentVersion":1,"deviceId":"d","userId":"u","userKey":"k","x":1})";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {full, true},
      {R"({"consent":"denied","consentVersion":1,"deviceId":""})", true},  // the rest read as null
      {R"(["granted",5,1,"d","u","k"])", true},
      {R"(["granted",null,1,"d",null,null])", true},
      {R"(["granted",5,1,"d","u"])", false},                   // five values
      {R"({"consent":"granted","consentVersion":1})", false},  // no deviceId
      {R"({"consent":"granted","consent":"granted","consentVersion":1,"deviceId":""})", false},
      {R"({"consent":"granted","consentVersion":"1","deviceId":""})", false},
      {R"({"consent":"granted","consentVersion":4294967296,"deviceId":""})", false},
      {R"({"consent":"granted","consentVersion":1,"deviceId":""} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(an::parse_state(c.text).has_value(), c.reads) << c.text;
  auto partial = an::parse_state(R"({"consent":"denied","consentVersion":1,"deviceId":"d"})").value();
  EXPECT_EQ(partial, (an::StateFile{"denied", std::nullopt, 1, "d", std::nullopt, std::nullopt}));
  EXPECT_EQ(an::parse_state(R"(["granted",5,1,"d","u","k"])").value(), an::parse_state(full).value());
}

// Every member is written, absent ones as null, in the array's order with two-space indentation.
TEST(AnalyticsStateFile, IsWrittenIndentedWithEveryMemberInOrder) {
  EXPECT_EQ(an::state_text(an::StateFile{"granted", 7, 1, "d", std::nullopt, std::nullopt}),
            "{\n  \"consent\": \"granted\",\n  \"decidedAt\": 7,\n  \"consentVersion\": 1,\n"
            "  \"deviceId\": \"d\",\n  \"userId\": null,\n  \"userKey\": null\n}");
}

// Each line is parsed on its own: a CRLF ending or the array form still reads, while a blank line,
// missing or non-object properties, trailing text, a repeated key and the cut-off last line are
// skipped.
TEST(AnalyticsQueueFile, BadLinesAreSkippedOneByOne) {
  const std::string text = R"({"event":"a","properties":{"z":1,"b":2},"extra":0})"
                           "\r\n"
                           "\n"
                           R"(["b",{}])"
                           "\n"
                           R"({"event":"c"})"
                           "\n"
                           R"({"event":"d","properties":[]})"
                           "\n"
                           R"({"event":"e","properties":{}} {})"
                           "\n"
                           R"({"event":"f","event":"f","properties":{}})"
                           "\n"
                           R"({"event":"g","properties":{}})"
                           "\n"
                           R"({"event":"h","prop)";
  auto events = an::read_queue_lines(text);
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "g"}));
  // Unknown members are dropped and properties are written back in key order.
  EXPECT_EQ(events[0].write_json(), R"({"event":"a","properties":{"b":2,"z":1}})");
}

// An event stays when its time is an integer at or after now minus kMaxAgeMs; 1.7e12 equals kNow
// but is a float, so it goes, as do 5.0, -1 and strings. cap_queue returns whether it removed
// anything.
TEST(AnalyticsQueue, TheCapKeepsFiveDaysByIntegerTimeThenTheNewest5000) {
  const std::uint64_t cutoff = kNow - an::kMaxAgeMs;
  struct Case {
    json time;
    bool kept;
  };
  const Case cases[] = {
      {cutoff, true},
      {cutoff - 1, false},
      {kNow, true},
      {1.7e12, false},
      {json(5.0), false},
      {-1, false},
      {json("1700000000000"), false},
  };
  for (const auto& c : cases) {
    an::Analytics a;
    a.queue.push_back({"hub_opened", {{"time", c.time}}});
    EXPECT_EQ(an::cap_queue(a, kNow), !c.kept) << c.time.dump();
    EXPECT_EQ(a.queue.size(), c.kept ? 1u : 0u) << c.time.dump();
  }
  // Missing time: with now equal to kMaxAgeMs the cutoff is 0 and the event stays; one more
  // millisecond makes the cutoff 1 and it is dropped.
  an::Analytics missing;
  missing.queue.push_back({"hub_opened", json::object()});
  EXPECT_FALSE(an::cap_queue(missing, an::kMaxAgeMs)) << "a cutoff of 0 keeps even a missing time";
  EXPECT_TRUE(an::cap_queue(missing, an::kMaxAgeMs + 1));
}

// seed writes state.json with the given consent and a queue.jsonl; load reads both at kNow.
class AnalyticsLoad : public ::testing::Test {
 protected:
  void seed(std::string_view consent, const std::string& queue) {
    write_file(dir_ / "state.json",
               R"({"consent":")" + std::string(consent) + R"(","consentVersion":1,"deviceId":"dev"})");
    write_file(dir_ / "queue.jsonl", queue);
  }
  an::Analytics load() { return an::load(dir_, clock_at(kNow)); }

  test_support::TempHome home_;
  fs::path dir_ = home_.data_root() / "engine" / "analytics";
};

// 5003 lines timed kNow-5003 to kNow-1, then a blank line, a float-time line and a cut-off line.
// Only the newest 5000 stay, i from 3 to 5002, so the rewritten file starts with id-3 at kNow-5000
// and has exactly 5000 lines.
TEST_F(AnalyticsLoad, AGrantedStartCapsTheQueueAndRewritesOnlyWhenItChanged) {
  std::string queue;
  for (int i = 0; i < 5003; ++i) queue += line("id-" + std::to_string(i), kNow - 5003 + i);
  queue += "\n" + line("old", 1.7e12) + R"({"event":"hub_opened","prop)";
  seed("granted", queue);
  auto a = load();
  ASSERT_EQ(a.queue.size(), 5000u);
  EXPECT_EQ(a.queue.front().properties["$insert_id"], "id-3");
  auto written = read_file(dir_ / "queue.jsonl");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5000);
  EXPECT_TRUE(written.starts_with(line("id-3", kNow - 5000)));

  // One valid record plus a blank and a bad line: the cap drops nothing, so the file is kept byte
  // for byte.
  const std::string kept = line("a", kNow) + "\n" + R"({"event":"x"})" + "\n";
  seed("granted", kept);
  EXPECT_EQ(load().queue.size(), 1u);
  EXPECT_EQ(read_file(dir_ / "queue.jsonl"), kept) << "bad lines alone do not rewrite the file";
}

// Only consent exactly granted keeps the queue; any other value deletes the file but is still kept
// in memory.
TEST_F(AnalyticsLoad, AnyOtherConsentOrAnUnreadableRecordDeletesTheQueue) {
  for (std::string consent : {"denied", "unset", "Granted"}) {
    seed(consent, line("a", kNow));
    auto a = load();
    EXPECT_TRUE(a.queue.empty()) << consent;
    EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl")) << consent;
    EXPECT_EQ(a.consent, consent);
  }
  // Without deviceId the record is unreadable, so defaults are used and the queue deleted, yet
  // state.json is left as it was.
  write_file(dir_ / "state.json", R"({"consent":"granted","consentVersion":1})");
  write_file(dir_ / "queue.jsonl", line("a", kNow));
  auto a = load();
  EXPECT_EQ(a.state_file(), an::StateFile{});
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl"));
  EXPECT_EQ(read_file(dir_ / "state.json"), R"({"consent":"granted","consentVersion":1})")
      << "the default is not written back";
}

// remove_batch rewrites the queue even without a match, which drops the garbage line. With true
// the removed events are listed as recently sent, keeping the last 50; with false they are only
// dropped.
TEST_F(AnalyticsLoad, RemovingABatchRewritesTheFileAndKeepsTheLast50Sent) {
  seed("granted", line("a", kNow) + "garbage\n");
  auto a = load();
  an::remove_batch(a, {"nothing"}, true);
  EXPECT_EQ(a.queue.size(), 1u);
  EXPECT_EQ(read_file(dir_ / "queue.jsonl"), line("a", kNow)) << "rewritten even without a match";

  for (int i = 0; i < 51; ++i)
    a.enqueue({"hub_opened", {{"$insert_id", std::to_string(i)}, {"time", kNow}}}, kNow);
  a.queue.push_back({"hub_opened", {{"time", kNow}}});  // no insert id: matches only ""
  std::vector<std::string> ids;
  for (int i = 0; i < 51; ++i) ids.push_back(std::to_string(i));
  an::remove_batch(a, ids, true);
  ASSERT_EQ(a.recently_sent.size(), 50u);
  EXPECT_EQ(a.recently_sent.front().properties["$insert_id"], "1") << "the 51st pushes the oldest out";
  // Left are a and the event without an insert id.
  EXPECT_EQ(a.queue.size(), 2u);
  an::remove_batch(a, {""}, false);
  EXPECT_EQ(a.queue.size(), 1u);
  EXPECT_EQ(a.recently_sent.size(), 50u) << "a dropped batch is not listed as sent";
}

// Saves go through state.tmp and queue.tmp beside the files. A directory at state.tmp stops
// save_state and leaves state.json; a non-empty directory at queue.jsonl makes the replace fail,
// yet no queue.tmp is left and state still saves.
TEST_F(AnalyticsLoad, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
  seed("granted", "");
  auto a = load();
  const std::string before = read_file(dir_ / "state.json");
  fs::create_directory(dir_ / "state.tmp");  // the temporary file cannot be made
  a.device_id = "changed";
  an::save_state(a);
  EXPECT_EQ(read_file(dir_ / "state.json"), before);
  fs::remove(dir_ / "state.tmp");

  fs::remove(dir_ / "queue.jsonl");
  fs::create_directories(dir_ / "queue.jsonl" / "inside");  // the rename cannot replace it
  an::save_queue(a);
  EXPECT_FALSE(fs::exists(dir_ / "queue.tmp"));
  an::save_state(a);
  EXPECT_NE(read_file(dir_ / "state.json").find("\"changed\""), std::string::npos);
}

}  // namespace
