// Local models through the real engine: the list, unload, delete, pulls and the progress
// of pulls sent through the runtime proxy. The fake runtime plays the runtime.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Catalog models of the built-in catalog, and one that is not in it.
constexpr const char* kSmall = "qwen3.5:0.8b";
constexpr const char* kTwo = "qwen3.5:2b-q4_K_M";
constexpr const char* kFour = "qwen3.5:4b-q4_K_M";
constexpr const char* kNine = "qwen3.5:9b-q4_K_M";
constexpr const char* kBig = "qwen3.5:27b-q4_K_M";

fs::path runtime_dir(const TempHome& home) {
  return home.data_root() / "engine" / "runtime" / "ollama-v0.35.1";
}

// Builds one line of a runtime pull stream for the layer named by digest. The engine's progress
// combines layers: in APullReportsSteadyProgressUntilSuccess, layer a's total of 1000 plus layer
// b's total of 3000 becomes the 4000 seen on success.
json progress_line(const char* digest, std::uint64_t completed, std::uint64_t total) {
  return {{"status", std::string("pulling ") + digest},
          {"digest", digest},
          {"completed", completed},
          {"total", total}};
}

// A pull scenario that sends only "pulling manifest" and then hangs. The pull stays running in the
// engine until it is paused or deleted, so tests can observe an open download.
json hanging_pull() { return {{"lines", json::array({{{"status", "pulling manifest"}}})}, {"then", "hang"}}; }

// Each test gets a fresh TempHome. The constructor checks that the runtime port is free, because
// several tests assert the port stays closed and a process left over from elsewhere would answer
// in the fake's place.
class ModelsE2E : public ::testing::Test {
 protected:
  ModelsE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  TempHome home;
};

// No FakeRuntime is made here, so runtime_dir stays empty. The list reports runtimeInstalled
// false, a pull is refused with 409, and nothing listens on the runtime port afterwards.
TEST_F(ModelsE2E, WithoutARuntimeNothingStarts) {
  RunningEngine e(home.path());
  auto list = e.call("GET", "/engine/v1/models");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"models":[],"runtimeInstalled":false})");
  auto pull = e.call("POST", "/engine/v1/models/pull", json{{"name", kSmall}}.dump());
  EXPECT_EQ(pull.status, 409);
  EXPECT_EQ(pull.body, error_body("runtime_not_installed", "Install the local runtime first."));
  EXPECT_FALSE(port_open(runtime_port()));
}

// The fake's tags are traced to the expected list. Names under "zorvelle/" are hidden. other:1b's
// non-string family becomes null. kTwo's size of -1 becomes 0. The loaded entry
// "zorvelle/s-other-1b:latest" marks other:1b as loaded with vram 77. kTwo is loaded with no
// size_vram, so its vram is 0.
TEST_F(ModelsE2E, TheListHidesEngineNamesAndShowsLoadedAndCatalogState) {
  FakeRuntime fake(
      runtime_dir(home),
      {{"live", true},
       {"tags",
        {{"models",
          {{{"name", kSmall},
            {"size", 1000},
            {"modified_at", "2026-01-02T03:04:05Z"},
            {"details", {{"family", "qwen35"}, {"parameter_size", "0.8B"}, {"quantization_level", "Q8_0"}}}},
           {{"name", "other:1b"}, {"size", 5}, {"details", {{"family", 7}}}},
           {{"name", "zorvelle/active"}, {"size", 1}},
           {{"name", "zorvelle/s-other-1b"}, {"size", 1}},
           {{"name", kTwo}, {"size", -1}}}}}},
       {"loaded", {{{"name", "zorvelle/s-other-1b:latest"}, {"size_vram", 77}}, {{"name", kTwo}}}}});
  RunningEngine e(home.path());
  auto res = e.call("GET", "/engine/v1/models");
  ASSERT_EQ(res.status, 200) << res.body;
  auto expected = json::parse(R"({"runtimeInstalled":true,"models":[
    {"name":"qwen3.5:0.8b","size":1000,"modifiedAt":"2026-01-02T03:04:05Z","family":"qwen35",
     "parameterSize":"0.8B","quantization":"Q8_0","loaded":false,"vram":null,"active":false,"inCatalog":true},
    {"name":"other:1b","size":5,"modifiedAt":null,"family":null,"parameterSize":null,"quantization":null,
     "loaded":true,"vram":77,"active":false,"inCatalog":false},
    {"name":"qwen3.5:2b-q4_K_M","size":0,"modifiedAt":null,"family":null,"parameterSize":null,
     "quantization":null,"loaded":true,"vram":0,"active":false,"inCatalog":true}]})");
  EXPECT_EQ(json::parse(res.body), expected);

  // A runtime that holds only engine names yields an empty list, not an error.
  fake.set_scenario(
      {{"live", true}, {"tags", {{"models", {{{"name", "zorvelle/active"}}, {{"name", "zorvelle/s-x"}}}}}}});
  EXPECT_EQ(e.call("GET", "/engine/v1/models").body, R"({"models":[],"runtimeInstalled":true})");

  // A tags answer that is not JSON is reported as runtime_unavailable, not as an empty list.
  fake.set_scenario({{"live", true}, {"routes", {{"GET /api/tags", {{"body", "not json"}}}}}});
  EXPECT_EQ(json::parse(e.call("GET", "/engine/v1/models").body)["error"]["code"], "runtime_unavailable");
}

// The loaded set mixes spellings: "a:latest" against a plain "b", and "zorvelle/s-d" as a session
// alias. Each unload answers 200, and each model.unloaded event carries the name exactly as the
// caller sent it, not the runtime's spelling.
TEST_F(ModelsE2E, UnloadFindsTheModelUnderEitherSpellingAndReportsRefusals) {
  FakeRuntime fake(
      runtime_dir(home),
      {{"live", true},
       {"loaded", {{{"name", "a:latest"}}, {{"name", "b"}}, {{"name", "zorvelle/s-d"}}, {{"name", "e"}}}}});
  RunningEngine e(home.path());
  // Starts the runtime first. UnloadLeavesAStoppedRuntimeStopped shows that an unload against a
  // stopped runtime answers unloaded:false and starts nothing.
  ASSERT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200);
  // The reader is opened before any unload, so each loop pass can read the event its own call
  // produced.
  EventReader events(e);
  struct Case {
    const char* id;
    const char* body;
  } cases[] = {
      {"a", R"({"unloaded":true})"},         // loaded as a:latest
      {"b:latest", R"({"unloaded":true})"},  // loaded as b
      {"c", R"({"unloaded":false})"},        // not in memory: answered all the same
      {"d", R"({"unloaded":true})"},         // held under its session alias
  };
  for (const auto& c : cases) {
    auto res = e.call("POST", std::string("/engine/v1/models/") + c.id + "/unload");
    EXPECT_EQ(res.status, 200) << c.id;
    EXPECT_EQ(res.body, c.body) << c.id;
    auto ev = events.next_of({"model.unloaded"});
    EXPECT_EQ(ev.data, (json{{"name", c.id}})) << c.id;
  }

  // Unloads go to the runtime as POST /api/generate. A 404 with an error field passes the
  // runtime's message through. A 500 with an empty body falls back to the engine's own wording.
  // Both are answered 400 unload_failed.
  struct Refusal {
    json route;
    const char* message;
  } refusals[] = {
      {{{"status", 500}, {"body", ""}}, "Could not unload the model."},
      {{{"status", 404}, {"body", {{"error", "model \"e\" not found"}}}}, "model \"e\" not found"},
  };
  for (const auto& r : refusals) {
    fake.set_scenario({{"live", true}, {"routes", {{"POST /api/generate", r.route}}}});
    auto res = e.call("POST", "/engine/v1/models/e/unload");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, error_body("unload_failed", r.message));
  }
  // c is unloaded after the refusals. If either refused unload of e had sent an event, that event
  // would be queued ahead of c's and this check would fail.
  fake.set_scenario({{"live", true}});
  e.call("POST", "/engine/v1/models/c/unload");
  EXPECT_EQ(events.next_of({"model.unloaded"}).data, (json{{"name", "c"}}))
      << "a failed unload sends no event";
}

// The scenario has a loaded model but no "live" key. The unload answers unloaded:false and still
// sends its event. It does not start the runtime: the fake records no starts and the port stays
// closed.
TEST_F(ModelsE2E, UnloadLeavesAStoppedRuntimeStopped) {
  FakeRuntime fake(runtime_dir(home), {{"loaded", {{{"name", "a"}}}}});
  RunningEngine e(home.path());
  EventReader events(e);
  auto res = e.call("POST", "/engine/v1/models/a/unload");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"unloaded":false})");
  EXPECT_EQ(events.next_of({"model.unloaded"}).data, (json{{"name", "a"}}));
  EXPECT_TRUE(fake.starts().empty());
  EXPECT_FALSE(port_open(runtime_port()));
}

// The name arrives URL-encoded as m%3Alatest. The reply, the event and the runtime's DELETE body
// all carry the decoded m:latest.
TEST_F(ModelsE2E, DeleteAndItsRefusals) {
  FakeRuntime fake(runtime_dir(home), {{"live", true}});
  RunningEngine e(home.path());
  EventReader events(e);
  auto res = e.call("DELETE", "/engine/v1/models/m%3Alatest");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"deleted":true})");
  EXPECT_EQ(events.next_of({"model.deleted"}).data, (json{{"name", "m:latest"}}));
  // The delete is the last request the fake saw, so back() is the one the engine forwarded.
  auto seen = fake.requests().back();
  EXPECT_EQ(seen["method"], "DELETE");
  EXPECT_EQ(json::parse(seen["body"].get<std::string>()), (json{{"model", "m:latest"}}));

  // A 404 passes the runtime's error text through. A 500 whose body is not JSON gets the generic
  // message. Both are answered 400 delete_failed.
  struct Refusal {
    json route;
    const char* message;
  } refusals[] = {
      {{{"status", 404}, {"body", {{"error", "model 'n' not found"}}}}, "model 'n' not found"},
      {{{"status", 500}, {"body", "oops"}}, "Could not delete the model."},
  };
  for (const auto& r : refusals) {
    fake.set_scenario({{"live", true}, {"routes", {{"DELETE /api/delete", r.route}}}});
    auto refused = e.call("DELETE", "/engine/v1/models/n");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error_body("delete_failed", r.message));
  }
}

// kSmall hangs, so its first accepted pull is still running when the second case asks again and
// gets 409 already_pulling.
TEST_F(ModelsE2E, PullRouteChecks) {
  FakeRuntime fake(runtime_dir(home), {{"live", true}, {"pulls", {{kSmall, hanging_pull()}}}});
  RunningEngine e(home.path());
  const std::string invalid = error_body("invalid_model", "Invalid model name.");
  const std::string not_in_catalog =
      error_body("not_in_catalog", "Only models from the Zorvelle catalog can be downloaded.");
  // Cases in order. A name padded on both sides is trimmed and accepted, and the reply names the
  // trimmed form. An inner space or a control byte is invalid, and so is a name that is all
  // spaces. 200 characters is well-formed but not in the catalog (403), while 201 is invalid
  // (400). other:1b is refused as not in the catalog.
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {std::string(" \t") + kSmall + "\xE3\x80\x80", 202, json{{"name", kSmall}}.dump()},
      {kSmall, 409, error_body("already_pulling", "This model is already downloading.")},
      {"qwen3.5 :0.8b", 400, invalid},
      {"qwen3.5:\x7f"
       "0.8b",
       400, invalid},
      {"   ", 400, invalid},
      {std::string(200, 'a'), 403, not_in_catalog},
      {std::string(201, 'a'), 400, invalid},
      {"other:1b", 403, not_in_catalog},
  };
  for (const auto& c : cases) {
    auto res = e.call("POST", "/engine/v1/models/pull", json{{"name", c.name}}.dump());
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
  // Only the first case started a download, so the table holds just kSmall.
  EXPECT_EQ(e.status()["pulls"], json::array({kSmall}));

  // Pausing a model that is not downloading is a 404, not a silent success.
  auto missing = e.call("POST", "/engine/v1/models/nothing/pause");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body("not_pulling", "This model is not downloading."));

  // A JSON body without a name gets 422, and a malformed body gets 400. Sent with e.hub() headers
  // directly instead of through e.call, the same valid body is refused with 415.
  EXPECT_EQ(e.call("POST", "/engine/v1/models/pull", R"({"other":1})").status, 422);
  EXPECT_EQ(e.call("POST", "/engine/v1/models/pull", "{").status, 400);
  EXPECT_EQ(
      http_call(e.port(), "POST", "/engine/v1/models/pull", e.hub(), json{{"name", kSmall}}.dump()).status,
      415);
}

// Stream traced: the manifest line comes first. Layer a then rises 25 to 1000 of 1000 in 40 steps.
// Layer b reports 10 of 3000 (1010 of 4000 in all). Layer a then reports only 5, which would drop
// the sum to 15. The test requires that the published completed never goes down, and that success
// reports 4000 of 4000.
TEST_F(ModelsE2E, APullReportsSteadyProgressUntilSuccess) {
  json lines = json::array({{{"status", "pulling manifest"}}});
  for (std::uint64_t i = 1; i <= 40; ++i) lines.push_back(progress_line("a", i * 25, 1000));
  lines.push_back(progress_line("b", 10, 3000));
  lines.push_back(progress_line("a", 5, 1000));
  lines.push_back({{"status", "verifying sha256 digest"}});
  lines.push_back({{"status", "success"}});
  FakeRuntime fake(runtime_dir(home), {{"pulls", {{kSmall, {{"lines", lines}}}}}});
  RunningEngine e(home.path());
  EventReader events(e);
  ASSERT_EQ(e.call("POST", "/engine/v1/models/pull", json{{"name", kSmall}}.dump()).status, 202);

  std::vector<json> seen;
  // Reads model.pull events until the pull ends in success or error. There may be fewer events
  // than lines, so only the first event, the last event and the ordering are checked.
  for (;;) {
    auto ev = events.next_of({"model.pull"});
    seen.push_back(ev.data);
    if (ev.data["status"] == "success" || ev.data["status"] == "error") break;
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(
      seen.front(),
      (json{{"name", kSmall}, {"status", "pulling manifest"}, {"completed", nullptr}, {"total", nullptr}}))
      << "the first line is published at once";
  EXPECT_EQ(seen.back(),
            (json{{"name", kSmall}, {"status", "success"}, {"completed", 4000}, {"total", 4000}}));
  // The manifest event has null completed and total, so only numeric values take part in the
  // non-decreasing check.
  std::uint64_t last = 0;
  for (const auto& s : seen)
    if (s["completed"].is_number()) {
      EXPECT_GE(s["completed"].get<std::uint64_t>(), last);
      last = s["completed"].get<std::uint64_t>();
    }
  // After success, the pull leaves the engine's table.
  EXPECT_TRUE(eventually([&] { return e.status()["pulls"] == json::array(); }));
}

// Four ways a pull fails. kSmall sends an error line. kTwo's stream ends after the manifest.
// kFour's connection is cut. kNine's pull request itself answers 500 with an error field.
TEST_F(ModelsE2E, FailedPullsReportTheirMessage) {
  json manifest = {{"status", "pulling manifest"}};
  FakeRuntime fake(
      runtime_dir(home),
      {{"pulls",
        {{kSmall,
          {{"lines", json::array({manifest, {{"error", "pull model manifest: file does not exist"}}})}}},
         {kTwo, {{"lines", json::array({manifest})}}},
         {kFour, {{"lines", json::array({manifest})}, {"then", "cut"}}},
         {kNine, {{"status", 500}, {"error", "registry unreachable"}}}}}});
  RunningEngine e(home.path());
  EventReader events(e);
  struct Case {
    const char* model;
    std::string message;
  } cases[] = {
      {kSmall, "pull model manifest: file does not exist"},
      {kTwo, "The download ended before it finished."},
      {kFour, "The download was interrupted: "},
      {kNine, "registry unreachable"},
  };
  // Every failing pull is still accepted with 202. The failure arrives later as a model.pull event
  // with status error, after any progress events for the same name.
  for (const auto& c : cases) {
    ASSERT_EQ(e.call("POST", "/engine/v1/models/pull", json{{"name", c.model}}.dump()).status, 202)
        << c.model;
    json last;
    do {
      last = events.next_of({"model.pull"}).data;
      EXPECT_EQ(last["name"], c.model);
    } while (last["status"] != "error");
    // Compared by prefix, because the interrupted case appends a detail after its colon.
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(c.message)) << last.dump();
    // An error event holds exactly name, status and error, without completed or total.
    EXPECT_EQ(last.size(), 3u) << last.dump();
  }
}

// With usage data shared, a pull's start and end are recorded for the app that asked.
TEST_F(ModelsE2E, PullsAreRecordedForTheRequestingApp) {
  // Registers the client "ide" through the command line before the engine starts. Its secret is
  // then read back from the client file it wrote.
  auto reg = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "ide"}, home.path());
  ASSERT_EQ(reg.status, 0) << reg.err;
  auto ide =
      engine_core::clients::parse_client(read_file(home.data_root() / "engine/clients/ide.json")).value();
  // Of the catalog's names only kSmall is all lower case, as the analytics rules want;
  // kTwo's "K_M" is refused there, and only there.
  json success = {{"lines", json::array({{{"status", "pulling manifest"}}, {{"status", "success"}}})}};
  // kSmall succeeds at once. kTwo hangs so that ide can pause it later.
  FakeRuntime fake(runtime_dir(home), {{"pulls", {{kSmall, success}, {kTwo, hanging_pull()}}}});
  // With consent the sender may try to deliver: the ingestion host names nothing here.
  RunningEngine e(home.path(), {{"ZORVELLE_TEST_HOSTS", "api-eu.mixpanel.com="}});
  // The consent call made through e.call is recorded as analytics_opted_in for the app "hub", as
  // the expected queue shows.
  ASSERT_EQ(e.call("POST", "/engine/v1/analytics/consent", R"({"granted":true})").status, 200);
  // These headers act as ide by its bearer secret, so events from these calls are credited to
  // "ide".
  HeaderList as_ide = {{"host", "127.0.0.1:" + std::to_string(e.port())},
                       {"x-engine-api", "1"},
                       {"authorization", "Bearer " + ide.secret},
                       {"content-type", "application/json"}};
  EventReader events(e);
  ASSERT_EQ(
      http_call(e.port(), "POST", "/engine/v1/models/pull", as_ide, json{{"name", kSmall}}.dump()).status,
      202);
  // Waits until kSmall's pull has left the table, so its finished event is queued before kTwo's
  // pull begins.
  ASSERT_TRUE(eventually([&] { return e.status()["pulls"] == json::array(); }));
  ASSERT_EQ(e.call("POST", "/engine/v1/models/pull", json{{"name", kTwo}}.dump()).status, 202);
  // The reader was opened before the first pull, so the first pull event it returns is kSmall's.
  EXPECT_EQ(events.next_of({"model.pull"}).data["name"], kSmall);
  ASSERT_EQ(http_call(e.port(), "POST", std::string("/engine/v1/models/") + kTwo + "/pause", as_ide).status,
            200);

  std::vector<json> recorded;
  // Reduces each queued analytics line to event, app, model and outcome. value() yields "" where a
  // property is absent, as in the opt-in event.
  std::istringstream in(read_file(home.data_root() / "engine/analytics/queue.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto ev = json::parse(line);
    auto& p = ev["properties"];
    recorded.push_back({{"event", ev["event"]},
                        {"app", p["app"]},
                        {"model", p.value("model", "")},
                        {"outcome", p.value("outcome", "")}});
  }
  EXPECT_EQ(
      recorded,
      (std::vector<json>{
          {{"event", "analytics_opted_in"}, {"app", "hub"}, {"model", ""}, {"outcome", ""}},
          {{"event", "model_download_started"}, {"app", "ide"}, {"model", kSmall}, {"outcome", ""}},
          {{"event", "model_download_finished"}, {"app", "ide"}, {"model", kSmall}, {"outcome", "done"}},
      }));
  // The refused pull ran and was paused; only its events were refused, each noted in the log.
  auto log = engine_log(home.path());
  EXPECT_NE(log.find("analytics: model_download_started rejected: invalid property value"),
            std::string::npos);
  EXPECT_NE(log.find("analytics: model_download_finished rejected: invalid property value"),
            std::string::npos);
}

// Pausing sends a paused event holding only name and status, and removes the pull from the table.
// The same model can then be pulled again from the manifest.
TEST_F(ModelsE2E, PauseAndDeleteStopAPull) {
  FakeRuntime fake(runtime_dir(home), {{"pulls", {{kSmall, hanging_pull()}, {kBig, hanging_pull()}}}});
  RunningEngine e(home.path());
  EventReader events(e);
  auto pull = [&](const char* model) {
    return e.call("POST", "/engine/v1/models/pull", json{{"name", model}}.dump());
  };

  ASSERT_EQ(pull(kSmall).status, 202);
  EXPECT_EQ(events.next_of({"model.pull"}).data["status"], "pulling manifest");
  auto paused = e.call("POST", std::string("/engine/v1/models/") + kSmall + "/pause");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, R"({"paused":true})");
  EXPECT_EQ(events.next_of({"model.pull"}).data, (json{{"name", kSmall}, {"status", "paused"}}));
  EXPECT_EQ(e.status()["pulls"], json::array());
  ASSERT_EQ(pull(kSmall).status, 202) << "a paused model can be pulled again";
  EXPECT_EQ(events.next_of({"model.pull"}).data["status"], "pulling manifest");

  // kBig is deleted while its pull hangs. The unload of "marker" only serves as a sentinel: if the
  // stopped pull had sent more events, a model.pull would arrive before model.unloaded.
  ASSERT_EQ(pull(kBig).status, 202);
  EXPECT_EQ(events.next_of({"model.pull"}).data["name"], kBig);
  auto deleted = e.call("DELETE", std::string("/engine/v1/models/") + kBig);
  EXPECT_EQ(deleted.status, 200);
  e.call("POST", "/engine/v1/models/marker/unload");
  EXPECT_EQ(events.next_of({"model.pull", "model.deleted"}).kind, "model.deleted");
  EXPECT_EQ(events.next_of({"model.pull", "model.unloaded"}).kind, "model.unloaded")
      << "a pull stopped by a delete sends nothing more";
  // The second kSmall pull still hangs, and the deleted kBig is gone from the table.
  EXPECT_EQ(e.status()["pulls"], json::array({kSmall}));
}

// The idle watch never ends the engine while a job runs (its own tests, on a fake clock,
// show that); here: a pull is such a job for as long as it runs.
TEST_F(ModelsE2E, ARunningPullKeepsTheEngineAwake) {
  FakeRuntime fake(runtime_dir(home), {{"pulls", {{kSmall, hanging_pull()}}}});
  // The idle limit is 3 seconds, so an engine held by nothing exits well inside the 20-second wait
  // below.
  RunningEngine e(home.path(), {{"ZORVELLE_ENGINE_IDLE_SECS", "3"}}, {});
  {
    EventReader events(e);  // an open stream holds the engine too: closed before the idle wait
    ASSERT_EQ(e.call("POST", "/engine/v1/models/pull", json{{"name", kSmall}}.dump()).status, 202);
    EXPECT_EQ(events.next_of({"model.pull"}).data["status"], "pulling manifest");
    // The running pull counts as one job.
    EXPECT_EQ(e.status()["jobs"], 1) << "the pull holds the engine";
    EXPECT_EQ(e.call("POST", std::string("/engine/v1/models/") + kSmall + "/pause").status, 200);
  }
  // The scope above closed the event stream and paused the pull, so nothing holds the engine. It
  // must then exit by itself, with status 0.
  auto ended = e.process().wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value()) << "the engine did not idle out once the pull ended";
  EXPECT_EQ(ended->status, 0) << ended->err;
}

TEST_F(ModelsE2E, PullsThroughTheProxyReportProgress) {
  json lines = json::array({{{"status", "pulling manifest"}},
                            {{"error", "layer a: checksum mismatch"}},
                            progress_line("a", 1000, 1000),
                            {{"status", "success"}}});
  FakeRuntime fake(runtime_dir(home), {{"pulls", {{kSmall, {{"lines", lines}, {"line_delay_ms", 30}}}}}});
  RunningEngine e(home.path());
  EventReader events(e);
  const auto catalog_only =
      error_body("not_allowed", "Only models from the Zorvelle catalog can be downloaded.");
  const std::string small(kSmall);
  // Every model-naming key is checked whatever its case. A body naming other:1b under "model" or
  // "NAME" is refused 403, even beside an allowed "name". A key given twice, in the same case or
  // another, is refused 400.
  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {json{{"model", "other:1b"}, {"name", kSmall}}.dump(), 403, catalog_only},
      {R"({"NAME":"other:1b"})", 403, catalog_only},
      {"not json", 400, error_body("invalid_body", "The body must be a JSON object.")},
      // The runtime matches keys whatever their case, and the last one wins.
      {R"({"model":")" + small + R"(","Model":"other:1b"})", 400,
       error_body("invalid_body", "The body names \"Model\" more than once.")},
      {R"({"model":")" + small + R"(","model":"other:1b"})", 400,
       error_body("invalid_body", "The body names \"model\" more than once.")},
  };
  // These refusals come from the engine itself. The requests check below shows none of them
  // reached the runtime.
  for (const auto& r : refusals) {
    auto answer = e.call("POST", "/ollama/api/pull", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, r.answer) << r.body;
  }
  // What was checked is what goes on: the body as parsed, written anew.
  auto res = e.call("POST", "/ollama/api/pull", R"({ "stream" : true, "name" : ")" + small + R"(" })");
  // The request spaced its JSON and put stream first. The runtime receives it rewritten compactly,
  // with name before stream.
  EXPECT_EQ(res.status, 200);
  std::vector<json> pulls;
  for (const auto& r : fake.requests())
    if (r["target"] == "/api/pull") pulls.push_back(r);
  ASSERT_EQ(pulls.size(), 1u) << "nothing refused reached the runtime";
  EXPECT_EQ(pulls[0]["body"], R"({"name":")" + small + R"(","stream":true})");
  std::string expected_body;
  // The expected body is the fake's lines, each dumped and followed by a newline, exactly as the
  // fake sends them.
  for (const auto& l : lines) expected_body += l.dump() + "\n";
  EXPECT_EQ(res.body, expected_body) << "the runtime's answer passes unchanged";

  // The engine also publishes the proxied progress as events. The error line becomes an error
  // event, but the stream goes on to success, and that success is what ends the loop.
  std::vector<json> seen;
  do seen.push_back(events.next_of({"model.pull"}).data);
  while (seen.back()["status"] != "success");
  EXPECT_EQ(
      seen.front(),
      (json{{"name", kSmall}, {"status", "pulling manifest"}, {"completed", nullptr}, {"total", nullptr}}));
  EXPECT_EQ(seen[1], (json{{"name", kSmall}, {"status", "error"}, {"error", "layer a: checksum mismatch"}}));
  EXPECT_EQ(seen.back(),
            (json{{"name", kSmall}, {"status", "success"}, {"completed", 1000}, {"total", 1000}}))
      << "an error line does not end the stream";
  // A proxied pull sends events but never enters the pulls table.
  EXPECT_EQ(e.status()["pulls"], json::array()) << "proxied pulls are not in the table";
}

// The active model is chosen before the engine starts; the runtime holds it under the alias.
class ActiveModelE2E : public ModelsE2E {
 protected:
  // Writes llm.json with kSmall as the active model before any engine starts in the test.
  ActiveModelE2E() {
    fs::create_directories(home.data_root() / "engine");
    write_file(llm_json(), json{{"active", kSmall}}.dump());
  }
  fs::path llm_json() const { return home.data_root() / "engine" / "llm.json"; }
  // The runtime lists kSmall and the alias "zorvelle/active:latest". Only the alias is loaded,
  // with 55 in vram.
  static json runtime_with_alias() {
    return {{"live", true},
            {"tags",
             {{"models",
               {{{"name", kSmall}, {"size", 1000}}, {{"name", "zorvelle/active:latest"}, {"size", 1}}}}}},
            {"loaded", {{{"name", "zorvelle/active:latest"}, {"size_vram", 55}}}}};
  }
  // Unloads reach the runtime as POST /api/generate. This collects the model named in each such
  // request body.
  static std::vector<std::string> unloaded_by_generate(const FakeRuntime& fake) {
    std::vector<std::string> out;
    for (auto& r : fake.requests())
      if (r["method"] == "POST" && r["target"] == "/api/generate")
        out.push_back(json::parse(r["body"].get<std::string>())["model"]);
    return out;
  }
};

// The alias is hidden from the list, and kSmall is shown as active and loaded with the alias's
// vram of 55.
TEST_F(ActiveModelE2E, TheListShowsTheActiveModelLoadedThroughItsAlias) {
  FakeRuntime fake(runtime_dir(home), runtime_with_alias());
  RunningEngine e(home.path());
  auto models = json::parse(e.call("GET", "/engine/v1/models").body)["models"];
  ASSERT_EQ(models.size(), 1u) << models;
  EXPECT_EQ(models[0]["name"], kSmall);
  EXPECT_EQ(models[0]["active"], true);
  EXPECT_EQ(models[0]["loaded"], true);
  EXPECT_EQ(models[0]["vram"], 55);
}

TEST_F(ActiveModelE2E, UnloadingTheActiveModelAlsoUnloadsItsAlias) {
  FakeRuntime fake(runtime_dir(home), runtime_with_alias());
  RunningEngine e(home.path());
  ASSERT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200);
  auto res = e.call("POST", std::string("/engine/v1/models/") + kSmall + "/unload");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"unloaded":true})");
  auto sent = unloaded_by_generate(fake);
  // The alias may be sent with or without ":latest", so either spelling counts.
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& m) {
    return m == "zorvelle/active" || m == "zorvelle/active:latest";
  })) << json(sent);
}

// Deleting the active model first sends llm.changed with the choice cleared, then model.deleted.
// The runtime sees a DELETE for kSmall, then one for "zorvelle/active".
TEST_F(ActiveModelE2E, DeletingTheActiveModelClearsTheChoiceBeforeAnnouncingTheDelete) {
  FakeRuntime fake(runtime_dir(home), runtime_with_alias());
  RunningEngine e(home.path());
  EventReader events(e);
  auto res = e.call("DELETE", std::string("/engine/v1/models/") + kSmall);
  EXPECT_EQ(res.status, 200);
  auto changed = events.next_of({"llm.changed", "model.deleted"});
  ASSERT_EQ(changed.kind, "llm.changed") << "the choice is cleared before the delete is announced";
  EXPECT_EQ(changed.data["model"], nullptr);
  EXPECT_EQ(changed.data["local"]["model"], nullptr);
  EXPECT_EQ(events.next_of({"model.deleted"}).data, (json{{"name", kSmall}}));

  std::vector<std::string> deleted;
  for (auto& r : fake.requests())
    if (r["method"] == "DELETE") deleted.push_back(json::parse(r["body"].get<std::string>())["model"]);
  EXPECT_EQ(deleted, (std::vector<std::string>{kSmall, "zorvelle/active"}));
  // value() yields null when "active" is absent, so the check passes whether the key was removed
  // or set to null.
  EXPECT_FALSE(json::parse(read_file(llm_json())).value("active", json()).is_string())
      << "the saved choice no longer names the deleted model";
}

}  // namespace
