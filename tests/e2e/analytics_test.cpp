// Usage analytics black-box: the real binary with a fresh HOME and the Hub and the IDE
// registered; consent, recording, the preview, denial and what a start does with the files.
#include <engine_core/common/time.hpp>
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;
using nlohmann::ordered_json;

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::string kHubOnly = error_body("hub_only", "Change usage data sharing in Zorvelle Hub > Settings.");

class AnalyticsE2e : public ::testing::Test {
 protected:
  AnalyticsE2e() {
    auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide"}, home_.path());
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    ide_secret_ = engine_core::clients::parse_client(read_file(home_.data_root() / "engine/clients/ide.json"))
                      .value()
                      .secret;
  }

  HttpResponse as_ide(const RunningEngine& e, std::string_view method, std::string_view target,
                      std::string_view body = {}) const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(e.port())},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + ide_secret_}};
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return http_call(e.port(), method, target, h, body);
  }
  static json ok(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  static json consent(const RunningEngine& e, bool granted, std::string_view source = "settings") {
    return ok(e.call("POST", "/engine/v1/analytics/consent",
                     json{{"granted", granted}, {"source", source}}.dump()));
  }
  std::string state_text() const { return read_file(dir_ / "state.json"); }
  ordered_json state() const { return ordered_json::parse(state_text()); }
  std::vector<json> queue() const {
    std::vector<json> out;
    std::istringstream in(read_file(dir_ / "queue.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // Written compact with every key in byte order, as nlohmann writes it back.
      EXPECT_EQ(json::parse(line).dump(), line);
      out.push_back(json::parse(line));
    }
    return out;
  }

  TempHome home_;
  fs::path dir_ = home_.data_root() / "engine/analytics";
  std::string ide_secret_;
};

TEST_F(AnalyticsE2e, NothingIsRecordedUntilTheHubAgrees) {
  RunningEngine e(home_.path());
  auto status = as_ide(e, "GET", "/engine/v1/analytics");
  EXPECT_EQ(status.body, R"({"available":true,"consent":"unset","decidedAt":null,"identified":false})");
  EXPECT_EQ(ok(as_ide(e, "POST", "/engine/v1/analytics/events", R"({"event":"hub_opened"})")),
            json({{"queued", false}}));
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl"));

  auto refused = as_ide(e, "POST", "/engine/v1/analytics/consent", R"({"granted":true})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kHubOnly);
  EXPECT_EQ(as_ide(e, "POST", "/engine/v1/analytics/consent", "{}").status, 422) << "the body comes first";
  EXPECT_EQ(e.call("POST", "/engine/v1/analytics/consent", R"({"granted":true,"granted":true})").status, 422);
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));

  EventReader events(e);
  auto granted = consent(e, true, "onboarding");
  EXPECT_EQ(events.next_of({"analytics.changed"}).data, granted);
  EXPECT_EQ(granted["consent"], "granted");
  EXPECT_EQ(granted["identified"], false);
  EXPECT_TRUE(granted["decidedAt"].is_number_unsigned());

  auto text = state_text();
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> members;
  auto written = state();
  for (auto& [k, v] : written.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"consent", "decidedAt", "consentVersion", "deviceId", "userId",
                                               "userKey"}));
  auto device = written["deviceId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(device, kUuid)) << device;

  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["event"], "analytics_opted_in");
  auto props = q[0]["properties"];
  for (const char* volatile_member : {"time", "$insert_id"}) props.erase(volatile_member);
  EXPECT_EQ(props, (json{{"source", "onboarding"},
                         {"app", "hub"},
                         {"distinct_id", "$device:" + device},
                         {"$device_id", device},
                         {"engine_version", "0.1.31"},
                         {"os", "macos"},
                         {"arch", "aarch64"},
                         {"mp_lib", "zorvelle-engine"}}));
}

TEST_F(AnalyticsE2e, AppsPostOnlyCatalogueEventsInTheirForms) {
  RunningEngine e(home_.path());
  consent(e, true);
  struct Refusal {
    std::string body, message;
  };
  const Refusal refusals[] = {
      {R"({"event":"signed_in"})", "only the Engine sends this event"},
      {R"({"event":"hub_opened","props":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1}})",
       "too many properties"},
      {R"({"event":"hub_opened","props":{"launch":"First"}})", "invalid property value"},
      {R"({"event":"nope","props":[]})", "invalid property value"},
      {R"({"event":"nope","props":{}})", "unknown event"},
      {R"({"event":"onboarding_finished","props":{"aaa":1,"tour":"x"}})", "unknown property"},
      {R"({"event":"app_opened","props":{"target":"other"}})", "invalid property value"},
  };
  for (const auto& r : refusals) {
    auto res = as_ide(e, "POST", "/engine/v1/analytics/events", r.body);
    EXPECT_EQ(res.status, 400) << r.body;
    EXPECT_EQ(res.body, error_body("event_rejected", r.message)) << r.body;
  }
  EXPECT_EQ(queue().size(), 1u) << "the opt-in alone";

  EXPECT_EQ(ok(as_ide(e, "POST", "/engine/v1/analytics/events",
                      R"({"event":"hub_opened","props":null,"appVersion":"1.2"})")),
            json({{"queued", true}}));
  ok(as_ide(e, "POST", "/engine/v1/analytics/events", R"({"event":"hub_opened","appVersion":"01.002.3"})"));
  auto q = queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_FALSE(q[1]["properties"].contains("app_version"));
  EXPECT_EQ(q[1]["properties"]["app"], "ide");
  EXPECT_EQ(q[2]["properties"]["app_version"], "01.002.3");

  // An app of another name is recorded as "other"; "cli-plus" as itself.
  for (const char* app : {"foo", "cli-plus"}) {
    auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", app}, home_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto secret = engine_core::clients::parse_client(
                      read_file(home_.data_root() / "engine/clients" / (std::string(app) + ".json")))
                      .value()
                      .secret;
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(e.port())},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + secret},
                    {"content-type", "application/json"}};
    EXPECT_EQ(
        http_call(e.port(), "POST", "/engine/v1/analytics/events", h, R"({"event":"hub_opened"})").status,
        200);
  }
  q = queue();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[3]["properties"]["app"], "other");
  EXPECT_EQ(q[4]["properties"]["app"], "cli-plus");
}

TEST_F(AnalyticsE2e, TheHubPreviewsWhatWaitsAndADenialForgetsIt) {
  write_file(dir_ / "state.json",
             R"({"consent":"granted","decidedAt":5,"consentVersion":1,"deviceId":"dev-0"})");
  RunningEngine e(home_.path());
  auto again = consent(e, true, "onboarding");
  EXPECT_NE(again["decidedAt"], 5) << "every decision moves the time";
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl")) << "a repeated grant records nothing";
  EXPECT_EQ(state()["deviceId"], "dev-0");
  ok(as_ide(e, "POST", "/engine/v1/analytics/events",
            R"({"event":"app_opened","props":{"target":"studio"}})"));

  auto preview = e.call("GET", "/engine/v1/analytics/preview");
  auto p = ok(preview);
  EXPECT_EQ(preview.body.find("token"), std::string::npos);
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["host"], "https://api-eu.mixpanel.com");
  ASSERT_EQ(p["pending"].size(), 1u);
  EXPECT_EQ(p["pending"][0], queue()[0]);
  EXPECT_EQ(p["recentlySent"], json::array());
  auto refused = as_ide(e, "GET", "/engine/v1/analytics/preview");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kHubOnly);

  std::string device = "dev-0";
  for (int round = 0; round < 2; ++round) {
    auto denied = consent(e, false);
    EXPECT_EQ(denied["consent"], "denied");
    EXPECT_EQ(denied["identified"], false);
    EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl"));
    EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics/preview"))["pending"], json::array());
    auto now = state()["deviceId"].get<std::string>();
    EXPECT_NE(now, device) << "every denial makes a new device id";
    EXPECT_TRUE(std::regex_match(now, kUuid)) << now;
    device = now;
  }
  consent(e, true, "Onboarding");
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["event"], "analytics_opted_in");
  EXPECT_EQ(q[0]["properties"]["source"], "settings");
  EXPECT_EQ(q[0]["properties"]["$device_id"], device);
}

TEST_F(AnalyticsE2e, AStartCapsAGrantedQueueAndDeletesAnyOther) {
  const auto now = engine_core::now_ms();
  std::string lines;
  for (int i = 0; i < 5003; ++i)
    lines +=
        json{{"event", "hub_opened"}, {"properties", {{"time", now - 5003 + i}, {"n", i}}}}.dump() + "\n";
  lines +=
      "\n"
      R"({"event":"hub_opened","properties":{"time":1.7e12}})"
      "\n"
      R"({"event":"hub_op)";
  write_file(dir_ / "state.json", R"({"consent":"granted","consentVersion":1,"deviceId":"dev-0"})");
  write_file(dir_ / "queue.jsonl", lines);
  {
    RunningEngine e(home_.path());
    // Answered once the engine state exists, so the start's work on the files is done.
    EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["consent"], "granted");
    auto q = queue();
    ASSERT_EQ(q.size(), 5000u);
    EXPECT_EQ(q.front()["properties"]["n"], 3);
  }
  write_file(dir_ / "state.json", R"({"consent":"denied","consentVersion":1,"deviceId":"dev-0"})");
  RunningEngine e(home_.path());
  EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["consent"], "denied");
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl"));
}

}  // namespace
