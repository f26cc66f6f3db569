// Usage analytics black-box: the real binary with a fresh HOME and the Hub and the IDE
// registered; consent, recording, the preview, denial and what a start does with the files.
#include <engine_core/common/time.hpp>
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;
using nlohmann::ordered_json;

// A lowercase version-4 UUID: the third group starts with 4 and the fourth group with 8, 9, a or
// b.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// Engines that hold consent may send; here the ingestion host names nothing.
const std::map<std::string, std::string> kNoIngestion = {{"ZORVELLE_TEST_HOSTS", "api-eu.mixpanel.com="}};
// The exact body returned when a client other than the Hub calls an endpoint only the Hub may use.
const std::string kHubOnly = error_body("hub_only", "Change usage data sharing in Zorvelle Hub > Settings.");

// Each test gets a fresh home with an "ide" client registered through the binary; e.call reaches
// the Hub-only endpoints, while as_ide presents the IDE's secret.
class AnalyticsE2e : public ::testing::Test {
 protected:
  AnalyticsE2e() {
    // A failed registration throws from the constructor, so the test fails before any engine
    // starts.
    auto r = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide"}, home_.path());
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    ide_secret_ = engine_core::clients::parse_client(read_file(home_.data_root() / "engine/clients/ide.json"))
                      .value()
                      .secret;
  }

  // Builds the same headers a client sends: host with port, API version, and the IDE bearer
  // secret; content-type is added only when there is a body.
  HttpResponse as_ide(const RunningEngine& e, std::string_view method, std::string_view target,
                      std::string_view body = {}) const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(e.port())},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + ide_secret_}};
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return http_call(e.port(), method, target, h, body);
  }
  // Uses EXPECT rather than ASSERT, so a failing status is reported and the body is still parsed.
  static json ok(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // A consent decision posted as the Hub; source defaults to "settings".
  static json consent(const RunningEngine& e, bool granted, std::string_view source = "settings") {
    return ok(e.call("POST", "/engine/v1/analytics/consent",
                     json{{"granted", granted}, {"source", source}}.dump()));
  }
  std::string state_text() const { return read_file(dir_ / "state.json"); }
  // ordered_json keeps the members in file order, so a test can check the order they were written
  // in.
  ordered_json state() const { return ordered_json::parse(state_text()); }
  // Reads queue.jsonl as one JSON event per line, oldest first.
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
  RunningEngine e(home_.path(), kNoIngestion);
  auto status = as_ide(e, "GET", "/engine/v1/analytics");
  // A fresh home: consent unset, no decision time, not identified.
  EXPECT_EQ(status.body, R"({"available":true,"consent":"unset","decidedAt":null,"identified":false})");
  // Before consent, an event is answered 200 with queued false, and no queue file is written.
  EXPECT_EQ(ok(as_ide(e, "POST", "/engine/v1/analytics/events", R"({"event":"hub_opened"})")),
            json({{"queued", false}}));
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl"));

  // Only the Hub may decide consent; the IDE gets 403 even with a valid body.
  auto refused = as_ide(e, "POST", "/engine/v1/analytics/consent", R"({"granted":true})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kHubOnly);
  EXPECT_EQ(as_ide(e, "POST", "/engine/v1/analytics/consent", "{}").status, 422) << "the body comes first";
  // A body with a duplicate member is rejected with 422, even from the Hub.
  EXPECT_EQ(e.call("POST", "/engine/v1/analytics/consent", R"({"granted":true,"granted":true})").status, 422);
  // Refused attempts leave no state file behind.
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));

  EventReader events(e);
  // The changed event carries the same object the consent call returns.
  auto granted = consent(e, true, "onboarding");
  EXPECT_EQ(events.next_of({"analytics.changed"}).data, granted);
  EXPECT_EQ(granted["consent"], "granted");
  EXPECT_EQ(granted["identified"], false);
  EXPECT_TRUE(granted["decidedAt"].is_number_unsigned());

  auto text = state_text();
  // The state file is written without a trailing newline.
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> members;
  auto written = state();
  for (auto& [k, v] : written.items()) members.push_back(k);
  // The members come in this order, and userId and userKey are present even before anyone is
  // identified.
  EXPECT_EQ(members, (std::vector<std::string>{"consent", "decidedAt", "consentVersion", "deviceId", "userId",
                                               "userKey"}));
  auto device = written["deviceId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(device, kUuid)) << device;

  // The grant itself queues exactly one event, analytics_opted_in.
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["event"], "analytics_opted_in");
  auto props = q[0]["properties"];
  // Time and insert id differ on every run, so they are removed before the comparison.
  for (const char* volatile_member : {"time", "$insert_id"}) props.erase(volatile_member);
  // Without an identified user, distinct_id is "$device:" followed by the device id; app is "hub"
  // because the Hub made the grant.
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
  RunningEngine e(home_.path(), kNoIngestion);
  consent(e, true);
  struct Refusal {
    std::string body, message;
  };
  // Each refused body with the message its 400 carries. Nine properties is too many, "First" is
  // not an allowed launch value, and props given as an array fails on its form before the event
  // name "nope" is checked.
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
  // None of the refused events was queued.
  EXPECT_EQ(queue().size(), 1u) << "the opt-in alone";

  // props null is taken as no properties; a two-part appVersion is left out, while a three-part
  // one is kept exactly as sent, leading zeros included.
  EXPECT_EQ(ok(as_ide(e, "POST", "/engine/v1/analytics/events",
                      R"({"event":"hub_opened","props":null,"appVersion":"1.2"})")),
            json({{"queued", true}}));
  ok(as_ide(e, "POST", "/engine/v1/analytics/events", R"({"event":"hub_opened","appVersion":"01.002.3"})"));
  auto q = queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_FALSE(q[1]["properties"].contains("app_version"));
  // The app comes from the client that posted the event, not from the body.
  EXPECT_EQ(q[1]["properties"]["app"], "ide");
  EXPECT_EQ(q[2]["properties"]["app_version"], "01.002.3");

  // An app of another name is recorded as "other"; "cli-plus" as itself.
  for (const char* app : {"foo", "cli-plus"}) {
    // Registers one client with an unknown name and one named "cli-plus", then posts an event from
    // each with its own secret.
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
  // An earlier grant with decidedAt 5 and device dev-0, but no queue file.
  write_file(dir_ / "state.json",
             R"({"consent":"granted","decidedAt":5,"consentVersion":1,"deviceId":"dev-0"})");
  RunningEngine e(home_.path(), kNoIngestion);
  auto again = consent(e, true, "onboarding");
  EXPECT_NE(again["decidedAt"], 5) << "every decision moves the time";
  // The grant repeats the earlier decision, so no new opt-in event is queued and the device id
  // stays.
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl")) << "a repeated grant records nothing";
  EXPECT_EQ(state()["deviceId"], "dev-0");
  ok(as_ide(e, "POST", "/engine/v1/analytics/events",
            R"({"event":"app_opened","props":{"target":"studio"}})"));

  auto preview = e.call("GET", "/engine/v1/analytics/preview");
  auto p = ok(preview);
  // Neither the preview nor its host field carries the ingestion token.
  EXPECT_EQ(preview.body.find("token"), std::string::npos);
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["host"], "https://api-eu.mixpanel.com");
  ASSERT_EQ(p["pending"].size(), 1u);
  // Pending shows the queued events as they are stored in the file.
  EXPECT_EQ(p["pending"][0], queue()[0]);
  EXPECT_EQ(p["recentlySent"], json::array());
  auto refused = as_ide(e, "GET", "/engine/v1/analytics/preview");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kHubOnly);

  std::string device = "dev-0";
  // Two denials in a row: each one empties the queue and the preview's pending list, and makes a
  // fresh UUID device id.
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
  // "Onboarding" does not match the expected lowercase source, so the event records "settings"; it
  // carries the device id made by the last denial.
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
  // 5003 valid events with ascending times and n equal to their index, then a blank line, an event
  // whose time is 1.7e12, and a truncated line with no newline.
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
    RunningEngine e(home_.path(), kNoIngestion);
    // Answered once the engine state exists, so the start's work on the files is done.
    EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["consent"], "granted");
    auto q = queue();
    // 5000 remain and the first has n 3: the three oldest of 5003 are dropped, and the blank,
    // fractional-time and truncated lines are gone too.
    ASSERT_EQ(q.size(), 5000u);
    EXPECT_EQ(q.front()["properties"]["n"], 3);
  }
  // With consent denied, the next start deletes the queue file.
  write_file(dir_ / "state.json", R"({"consent":"denied","consentVersion":1,"deviceId":"dev-0"})");
  RunningEngine e(home_.path(), kNoIngestion);
  EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["consent"], "denied");
  EXPECT_FALSE(fs::exists(dir_ / "queue.jsonl"));
}

// The sender against a fake ingestion service reached under its real name (the test seams
// send the name to a public-looking address and that address to the fake) and the fake
// backend for the identity lookup.
class AnalyticsSenderE2e : public AnalyticsE2e {
 protected:
  // The ingest server's certificate comes from the fake sign-in's CA for the ingestion name; by
  // default it answers 200 with status 1.
  AnalyticsSenderE2e() : ingest_(fake_.ca().issue({"api-eu.mixpanel.com"})) {
    answer(FakeSignIn::json(200, {{"status", 1}}));
    // The handler runs on the server's thread and reads the answer under mu_, so the test thread
    // can change it with answer() between requests.
    ingest_.route("POST", "/track", [this](const FakeRequest&) {
      std::lock_guard g(mu_);
      return answer_;
    });
  }
  // The fake sign-in environment plus two seams: one resolves the ingestion name, and the other
  // sends that address to the local ingest port.
  std::map<std::string, std::string> env() const {
    auto env = fake_.engine_env();
    env["ZORVELLE_TEST_HOSTS"] = "api-eu.mixpanel.com=203.0.113.9";
    env["ZORVELLE_TEST_DIAL"] = "203.0.113.9:443=127.0.0.1:" + std::to_string(ingest_.port());
    return env;
  }
  void answer(FakeResponse r) {
    std::lock_guard g(mu_);
    answer_ = std::move(r);
  }
  void post(const RunningEngine& e, int n) const {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(ok(as_ide(e, "POST", "/engine/v1/analytics/events", R"({"event":"hub_opened"})"))["queued"],
                true);
  }
  // The batch of the n-th request (from 1), once it has come.
  json batch(std::size_t n) const {
    // Waits until at least n requests have arrived; if they never do, the check fails and an empty
    // array is returned.
    EXPECT_TRUE(eventually([&] { return ingest_.request_count() >= n; })) << "request " << n;
    auto all = ingest_.requests();
    return all.size() >= n ? json::parse(all[n - 1].body) : json::array();
  }
  static json preview(const RunningEngine& e) { return ok(e.call("GET", "/engine/v1/analytics/preview")); }
  // Analytics log lines with their first space-separated field removed, so the lines can be
  // compared across runs.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& l : log_lines(home_.path()))
      if (l.find(" analytics: ") != std::string::npos) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  FakeSignIn fake_;
  // Before the server whose handler reads them: they must outlive its thread.
  std::mutex mu_;
  FakeResponse answer_;
  FakeHttpServer ingest_;
};

TEST_F(AnalyticsSenderE2e, TheTwentiethEventSendsTheQueueOldestFirst) {
  RunningEngine e(home_.path(), env());
  consent(e, true);
  // The opt-in plus 19 posted events makes 20, the count that triggers a send.
  post(e, 19);
  auto sent = batch(1);
  ASSERT_EQ(sent.size(), 20u);
  // The preview may show the batch until its answer is taken in.
  ASSERT_TRUE(eventually([&] { return preview(e)["pending"].empty(); }));
  auto seen = preview(e);
  EXPECT_EQ(seen["recentlySent"].size(), 20u);
  EXPECT_EQ(seen.dump().find("token"), std::string::npos);
  auto request = ingest_.requests()[0];
  // The send asks for ip=0 and verbose=1 in the query.
  EXPECT_EQ(request.target, "/track?ip=0&verbose=1");
  EXPECT_EQ(request.headers.get("Accept"), "application/json");
  EXPECT_EQ(sent[0]["event"], "analytics_opted_in");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto props = sent[i]["properties"];
    // Each sent event carries the token, which the preview leaves out; without it, each event
    // equals the preview's entry at the same position.
    EXPECT_EQ(props["token"], "d9e3fb2e8ca194a88429c7acaea9e11d");
    props.erase("token");
    EXPECT_EQ(props, seen["recentlySent"][i]["properties"]) << "in queue order";
  }
  // Keys in byte order at every level, as a parse-and-dump round trip writes them.
  EXPECT_EQ(json::parse(request.body).dump(), request.body);
  // The 20 events went out in a single request.
  ASSERT_EQ(ingest_.request_count(), 1u);
}

TEST_F(AnalyticsSenderE2e, AFullQueueLeavesInBatchesOfFiftyBackToBack) {
  const auto now = engine_core::now_ms();
  std::string lines;
  for (int i = 0; i < 120; ++i)
    lines += json{{"event", "hub_opened"}, {"properties", {{"time", now}, {"$insert_id", std::to_string(i)}}}}
                 .dump() +
             "\n";
  write_file(dir_ / "state.json", R"({"consent":"granted","consentVersion":1,"deviceId":"dev-0"})");
  write_file(dir_ / "queue.jsonl", lines);
  RunningEngine e(home_.path(), env());
  // 120 queued plus 1 posted makes 121, which leaves as 50, 50 and 21.
  post(e, 1);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 3; ++n) sizes.push_back(batch(n).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 21}));
  EXPECT_EQ(batch(1)[0]["properties"]["$insert_id"], "0");
  // Index 19 of the third batch is event 100 + 19; the posted event comes after it.
  EXPECT_EQ(batch(3)[19]["properties"]["$insert_id"], "119");
}

TEST_F(AnalyticsSenderE2e, EachAnswerDeliversDropsOrKeepsTheBatch) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::size_t pending, recently_sent;
    std::vector<std::string> log;
  };
  // Per answer: a 400 drops the batch and logs it; status 0 in the body is a refusal that also
  // drops and logs; an empty 200 counts as delivered; a 429 keeps all 20 pending and logs nothing.
  const std::vector<Case> cases = {
      {"400", FakeResponse::text(400, "bad"), 0, 0, {"analytics: dropped 20 events (HTTP 400)"}},
      {"status 0", FakeSignIn::json(200, {{"status", 0}}), 0, 0, {"analytics: Mixpanel refused 20 events"}},
      {"empty", FakeResponse::text(200, ""), 0, 20, {}},
      {"429", FakeResponse::text(429, ""), 20, 0, {}},
  };
  // Each case from a fresh start with 19 waiting: the one posted makes the batch of 20.
  write_file(dir_ / "state.json", R"({"consent":"granted","consentVersion":1,"deviceId":"dev-0"})");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string lines;
    for (int n = 0; n < 19; ++n)
      lines += json{{"event", "hub_opened"}, {"properties", {{"time", engine_core::now_ms()}}}}.dump() + "\n";
    write_file(dir_ / "queue.jsonl", lines);
    answer(c.answer);
    // Earlier cases share this home and its log, so the expected log is everything logged so far
    // plus this case's line.
    auto log = logged();
    log.insert(log.end(), c.log.begin(), c.log.end());
    {
      RunningEngine e(home_.path(), env());
      post(e, 1);
      // The ingest server keeps requests from earlier cases, and each case adds one, so this
      // case's batch is request i + 1.
      EXPECT_EQ(batch(i + 1).size(), 20u);
      EXPECT_TRUE(eventually([&] {
        auto p = preview(e);
        return p["pending"].size() == c.pending && p["recentlySent"].size() == c.recently_sent;
      })) << preview(e).dump();
    }
    EXPECT_EQ(logged(), log);
  }
}

TEST_F(AnalyticsSenderE2e, TheSignedInUserIsIdentifiedUntilTheySignOut) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  FakeHttpServer elsewhere;
  // A redirect to another origin is not followed: the token would go with it.
  fake_.route("GET", "/auth/analytics-id", [&](const FakeRequest&) {
    return FakeResponse::redirect(307, elsewhere.url("/auth/analytics-id"));
  });
  {
    // First start: signed in and granted; the lookup is asked but its redirect is answered by
    // nothing, so the user stays unidentified.
    RunningEngine e(home_.path(), env());
    ASSERT_TRUE(sign_in(e));
    consent(e, true);
    ASSERT_TRUE(eventually([&] { return !fake_.requests("/auth/analytics-id").empty(); }));
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["identified"], false);
  }
  // Now the lookup answers with the id directly.
  fake_.route("GET", "/auth/analytics-id", [&](const FakeRequest&) {
    return FakeSignIn::json(200, {{"id", id}});
  });
  RunningEngine e(home_.path(), env());
  const auto device = state()["deviceId"].get<std::string>();
  consent(e, true);  // a repeated grant wakes the sender too
  ASSERT_TRUE(eventually([&] { return state()["userId"] == id; }));
  // The expected key for this id.
  EXPECT_EQ(state()["userKey"], "84047e8f9fb03cf8");
  EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["identified"], true);
  auto pending = preview(e)["pending"];
  ASSERT_FALSE(pending.empty());
  // The newest pending event is signed_in, with both $user_id and distinct_id set to the id.
  auto signed_in = pending.back();
  EXPECT_EQ(signed_in["event"], "signed_in");
  EXPECT_EQ(signed_in["properties"]["$user_id"], id);
  EXPECT_EQ(signed_in["properties"]["distinct_id"], id);
  EXPECT_EQ(elsewhere.request_count(), 0u);

  answer(FakeResponse::text(429, ""));  // what follows stays in the queue to be looked at
  ASSERT_EQ(e.call("POST", "/engine/v1/account/sign-out").status, 200);
  post(e, 20);  // wakes the sender, whose next cycle notices the sign-out
  // After sign-out, the sender clears userId and userKey and replaces the device id.
  ASSERT_TRUE(eventually([&] { return state()["userId"].is_null(); }));
  auto now = state();
  EXPECT_TRUE(now["userKey"].is_null());
  EXPECT_NE(now["deviceId"], device);
  EXPECT_EQ(ok(e.call("GET", "/engine/v1/analytics"))["identified"], false);
  post(e, 1);
  // A later event is keyed to the new device again and carries no $user_id.
  auto later = preview(e)["pending"].back()["properties"];
  EXPECT_EQ(later["distinct_id"], "$device:" + now["deviceId"].get<std::string>());
  EXPECT_FALSE(later.contains("$user_id"));
}

}  // namespace
