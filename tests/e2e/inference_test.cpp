// The inference entry POST /v1/… through the real engine: the local road against the fake
// runtime (preparing the alias, streaming, the GPU queue, metering), the error order,
// and the session table.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Path of the engine program under test, fixed at build time by a compiler definition.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;
// Model name that the tests install on the fake runtime and save as the active model.
const std::string kModel = "qwen3.5:0.8b";  // in the built-in catalog

// Runs the real engine in a given home folder on a free port, with three registered apps whose
// secrets are kept by app name. Tests call it as any of them.
class Engine {
 public:
  explicit Engine(const fs::path& home) : home_(home), port_(free_port()) {
    // Each app is registered by a one-off run before the engine starts, and its secret is read
    // back from the client file that run wrote.
    for (const char* app : {"hub", "cli", "studio"}) {
      auto r = run_engine(kBinary, {"register-client", app}, home_);
      if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
      secrets_[app] = engine_core::clients::parse_client(
                          read_file(home_ / ".zorvelle/engine/clients" / (std::string(app) + ".json")))
                          .value()
                          .secret;
    }
    // The environment holds only the port and a fixed PATH, so nothing from the test's own
    // environment reaches the engine.
    proc_ = std::make_unique<EngineProcess>(
        kBinary, std::vector<std::string>{"--stay"}, home_,
        std::map<std::string, std::string>{{"ZORVELLE_ENGINE_PORT", std::to_string(port_)},
                                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }

  // Headers for the named app. secrets_.at throws for a name that was not registered.
  HeaderList as(const std::string& app, HeaderList extra = {}) const {
    HeaderList h{{"host", "127.0.0.1:" + std::to_string(port_)},
                 {"x-engine-api", "1"},
                 {"authorization", "Bearer " + secrets_.at(app)}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  // A content type is added only when there is a body. Calls go as "hub" unless another app is
  // named.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    HeaderList extra = {}, const std::string& app = "hub") const {
    if (!body.empty()) extra.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, as(app, extra), body);
  }
  // A request left open: the caller reads (or abandons) the answer.
  std::unique_ptr<HttpConn> open(std::string_view target, std::string_view body,
                                 HeaderList extra = {}) const {
    // Always sends a JSON content type, even for an empty body, and leaves the response unread on
    // the returned connection.
    auto c = std::make_unique<HttpConn>(port_);
    extra.emplace_back("content-type", "application/json");
    c->send(request_text("POST", target, as("hub", extra), body));
    return c;
  }
  // Opens the event stream as "hub" and consumes the greeting frame, so later reads see only
  // events sent after connecting.
  std::unique_ptr<HttpConn> events() const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", as("hub")));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }
  // Parses the answer as JSON, so it throws on an error body that is not JSON.
  json get(std::string_view target) const { return json::parse(call("GET", target).body); }
  unsigned short port() const { return port_; }

 private:
  fs::path home_;
  unsigned short port_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

// Folder where the engine expects the installed runtime. Giving it to FakeRuntime makes the
// runtime count as installed.
fs::path runtime_dir(const TempHome& home) {
  return home.data_root() / "engine" / "runtime" / "ollama-v0.35.1";
}

// Must run before the engine starts, so that it reads these saved model settings at startup.
void seed_llm(const TempHome& home, const json& saved) {
  fs::create_directories(home.data_root() / "engine");
  write_file(home.data_root() / "engine" / "llm.json", saved.dump(2));
}

// Saved settings naming kModel as active, with thinking off. That setting shows up as
// reasoning_effort "none" in the forwarded chat.
const json kActive = {{"active", kModel},
                      {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", false}}}}}};

// The fake runtime's model list: only kModel is on this computer.
json tags() { return {{"models", {{{"name", kModel}, {"size", 1'000'000'000}}}}}; }

// Tests compare whole bodies as strings. nlohmann's default object keeps keys sorted, so "code"
// always precedes "message" in the dump.
std::string error_body(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The "x" model is never used: the engine sends the chat to its own alias instead.
const std::string kChat = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamedChat =
    R"({"model":"x","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// The fake's recorded requests whose method and target, joined by a space, equal `method_path`,
// e.g. "POST /api/create".
std::vector<json> requests_to(const FakeRuntime& fake, std::string_view method_path) {
  std::vector<json> out;
  for (auto& r : fake.requests())
    if (r["method"].get<std::string>() + " " + r["target"].get<std::string>() == method_path)
      out.push_back(r);
  return out;
}

// The next event of `kind` on an event stream, skipping others.
json next_event(HttpConn& stream, std::string_view kind) {
  // Cuts the event name from "event: " to the end of that line. It skips frames of other kinds and
  // returns the payload's "data", throwing if that member is absent.
  for (;;) {
    auto frame = stream.read_until("\n\n");
    auto at = frame.find("event: ");
    auto end = frame.find('\n', at);
    if (frame.substr(at + 7, end - at - 7) != kind) continue;
    return json::parse(frame.substr(frame.find("data: ") + 6)).at("data");
  }
}

class InferenceE2E : public ::testing::Test {
 protected:
  // Every test starts its own fake runtime on the fixed runtime port, so a holder of that port
  // would break it.
  InferenceE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  TempHome home;
};

TEST_F(InferenceE2E, TheActiveModelIsPreparedOnceAndItsAnswerStreamsAsItComes) {
  seed_llm(home, kActive);
  // With "hold_last", the fake keeps back the last chunk of its answer until release_fake() is
  // called.
  FakeRuntime fake(runtime_dir(home), {{"tags", tags()}, {"hold_last", true}});
  Engine e(home.path());

  auto conn = e.open("/v1/chat/completions", kStreamedChat, {{"x-engine-run", "run-1"}});
  auto head = conn->read_head();
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  auto first = conn->read_until("\n\n");
  // The first chunk is read while the fake still holds the last, so the engine relays chunks as
  // they come rather than buffering the answer.
  EXPECT_NE(first.find("Hello"), std::string::npos)
      << "the first chunk arrives while the fake holds the last";
  release_fake();
  auto rest = conn->read_rest();
  EXPECT_NE(rest.find("data: [DONE]"), std::string::npos);
  // The engine asks the runtime for usage (checked below) but strips the usage chunk from what the
  // app receives.
  EXPECT_EQ((first + rest).find("\"usage\""), std::string::npos)
      << "the usage the engine asked for stays hidden";

  // Preparing the alias sends one unload of the alias name with keep_alive 0 and one create from
  // kModel.
  auto unloads = requests_to(fake, "POST /api/generate");
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_EQ(json::parse(unloads[0]["body"].get<std::string>()),
            (json{{"model", "zorvelle/active"}, {"keep_alive", 0}}));
  auto creates = requests_to(fake, "POST /api/create");
  ASSERT_EQ(creates.size(), 1u);
  auto create = json::parse(creates[0]["body"].get<std::string>());
  // The context size is not pinned here; it only has to be an unsigned number. It is then compared
  // with itself so that the rest of the body can be checked exactly.
  ASSERT_TRUE(create["parameters"]["num_ctx"].is_number_unsigned()) << create;
  EXPECT_EQ(create, (json{{"from", kModel},
                          {"model", "zorvelle/active"},
                          {"parameters", {{"num_ctx", create["parameters"]["num_ctx"]}}},
                          {"stream", false}}));
  auto chats = requests_to(fake, "POST /v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  auto sent = json::parse(chats[0]["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "zorvelle/active");
  EXPECT_EQ(sent["reasoning_effort"], "none");
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);

  // A second, non-streamed chat reuses the prepared alias: the create count stays at one.
  auto whole = e.call("POST", "/v1/chat/completions", kChat);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["choices"][0]["message"]["content"], "Hello from the fake runtime");
  EXPECT_EQ(requests_to(fake, "POST /api/create").size(), 1u) << "a prepared alias is not created again";
  // The fake's own endpoint shows that the alias maps to kModel.
  auto aliases = json::parse(http_call(runtime_port(), "GET", "/fake/aliases", {{"host", "127.0.0.1"}}).body);
  EXPECT_EQ(aliases["aliases"], (json{{"zorvelle/active", kModel}}));

  const std::string embed = R"({"model":"qwen3.5:0.8b","input":"hi","encoding_format":"float"})";
  // Model and effort headers are nonsense here, yet the embeddings call succeeds, so those headers
  // do not affect this endpoint.
  auto vectors =
      e.call("POST", "/v1/embeddings", embed, {{"x-engine-model", "nonsense"}, {"x-engine-effort", "Max"}});
  ASSERT_EQ(vectors.status, 200) << vectors.body;
  EXPECT_EQ(json::parse(vectors.body)["data"][0]["embedding"], (json{0.5, -0.25, 0.0}));
  auto embeds = requests_to(fake, "POST /v1/embeddings");
  ASSERT_EQ(embeds.size(), 1u);
  // Compared as the raw string: the engine forwards the embeddings body byte for byte.
  EXPECT_EQ(embeds[0]["body"], embed) << "an embeddings body passes unchanged";
  auto gpu = e.get("/engine/v1/gpu");
  std::vector<std::string> labels;
  for (const auto& j : gpu["schedule"]["recent"]) labels.push_back(j["label"]);
  // Sorted because the order of jobs in the recent list is not what this checks.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"chat", "chat", "embeddings"})) << gpu;
  // Metering lands some time after the answers, hence the wait. Both chats give one row with two
  // requests, and the embeddings add none.
  ASSERT_TRUE(eventually([&] {
    auto rows = e.get("/engine/v1/usage")["rows"];
    return rows.size() == 1 && rows[0]["requests"] == 2;
  })) << e.get("/engine/v1/usage")
      << ": two chats metered, the embeddings not";
  EXPECT_EQ(e.get("/engine/v1/usage")["rows"][0]["model"], kModel);
}

TEST_F(InferenceE2E, AbandonedRequestsLeaveNoJobAndOnlyAStreamedOneIsMetered) {
  seed_llm(home, kActive);
  // With "hold_at" 1, the fake stops after its first chunk until release_fake(), so the streamed
  // answer cannot finish by itself.
  FakeRuntime fake(runtime_dir(home), {{"tags", tags()}, {"hold_at", 1}});
  Engine e(home.path());
  auto events = e.events();
  // An image lease holds the GPU, so the next chat has to wait in the queue.
  auto lease = json::parse(e.call("POST", "/engine/v1/gpu/lease", R"({"kind":"image"})").body);
  ASSERT_TRUE(lease.contains("id")) << lease;

  {
    auto waiting = e.open("/v1/chat/completions", kStreamedChat, {{"x-engine-run", "gave-up-waiting"}});
    ASSERT_TRUE(eventually([&] { return e.get("/engine/v1/gpu")["schedule"]["queue"].size() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return e.get("/engine/v1/gpu")["schedule"]["queue"].empty(); }));
  // The lease is released so that the next chat can run.
  ASSERT_EQ(e.call("DELETE", "/engine/v1/gpu/lease/" + lease["id"].get<std::string>()).status, 200);

  {
    // Only the first chunk is read before the connection is dropped in the middle of the stream.
    auto streaming = e.open("/v1/chat/completions", kStreamedChat, {{"x-engine-run", "gave-up-reading"}});
    ASSERT_EQ(streaming->read_head().status, 200);
    EXPECT_NE(streaming->read_until("\n\n").find("Hello"), std::string::npos);
  }
  ASSERT_TRUE(eventually([&] { return e.get("/engine/v1/status")["jobs"] == 0; }));
  auto schedule = e.get("/engine/v1/gpu")["schedule"];
  EXPECT_TRUE(schedule["active"].empty()) << schedule;
  EXPECT_TRUE(schedule["queue"].empty()) << schedule;
  std::map<std::string, int> outcomes;
  for (const auto& j : schedule["recent"])
    if (j["kind"] == "llm") ++outcomes[j["outcome"].get<std::string>()];
  // Of the two LLM jobs, the queued one ends "cancelled" and the streamed one "done".
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"cancelled", 1}, {"done", 1}}));
  EXPECT_EQ(requests_to(fake, "POST /v1/chat/completions").size(), 1u)
      << "the first never reached the runtime";

  // The record for the abandoned stream is marked estimated and carries its run id.
  auto usage = next_event(*events, "usage.request");
  EXPECT_EQ(usage["estimated"], true) << usage;
  EXPECT_EQ(usage["run"], "gave-up-reading") << usage;
  ASSERT_TRUE(eventually([&] { return !e.get("/engine/v1/usage")["rows"].empty(); }));
  auto rows = e.get("/engine/v1/usage")["rows"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["requests"], 1);
  EXPECT_EQ(rows[0]["estimated"], 1);
  // Lets the held fake finish, so it is not left waiting when the test ends.
  release_fake();
}

// The refusals of the entry and the local road, in the order they are checked. Stages
// share one engine and runtime folder: no runtime, then the fake without and with a model.
TEST_F(InferenceE2E, RefusalsComeInTheirOrder) {
  const std::string custom_url = "https://ok.example/v1";
  // Two custom endpoints, with account approval granted, but only the origin of "ok" is listed.
  // This lets "other" and "ok" be refused at different steps.
  json saved = kActive;
  saved["customs"] = {{{"id", "ok"}, {"baseUrl", custom_url}, {"model", "m"}},
                      {{"id", "other"}, {"baseUrl", "https://other.example/v1"}, {"model", "m"}}};
  saved["customAccess"] = "approved";
  saved["customOrigins"] = {"https://ok.example"};
  struct Case {
    std::string what, path, body;
    HeaderList headers;
    int status;
    std::string answer;       // the whole body
    // When a case has no scenario, the fake is left as the earlier cases set it.
    json scenario = nullptr;  // the fake's scenario before the request
  };
  const std::string pick_model =
      "Unknown model choice. Use local:<model>, custom:<id>, zorvelle:<id> or default.";
  const std::string not_approved =
      "This custom endpoint is not approved for this account. Request it in Zorvelle Hub > Settings > Models "
      "> Your "
      "API, or switch to a model on this computer.";
  // Listed in the order the engine checks them. The cases up to "embeddings runtime" run with no
  // runtime installed; from "picked, not in catalog" on, the fake is present.
  std::vector<Case> cases = {
      {"trailing slash",
       "/v1/chat/completions/",
       kChat,
       {},
       404,
       error_body("not_found", "Unknown inference endpoint.")},
      {"capitals",
       "/v1/Chat/Completions",
       kChat,
       {},
       404,
       error_body("not_found", "Unknown inference endpoint.")},
      {"models", "/v1/models", "{}", {}, 404, error_body("not_found", "Unknown inference endpoint.")},
      {"model before effort",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "Default"}, {"x-engine-effort", "High"}},
       400,
       error_body("invalid_model_choice", pick_model)},
      {"removed endpoint before runtime",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "custom:gone"}},
       409,
       error_body("model_unavailable",
                  "The endpoint model picked for this session was removed. Pick another model.")},
      {"not approved",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "custom:other"}},
       403,
       error_body("custom_endpoint_not_approved", not_approved)},
      // Signed out, the refresh before resolving forgets the account's approval.
      {"signed out, no approval",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "custom:ok"}},
       403,
       error_body("custom_endpoint_not_approved", not_approved)},
      {"hosted road",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "zorvelle:claude-haiku-5-5"}},
       409,
       error_body("models_not_open",
                  "Zorvelle Models open soon. Pick a model on this computer or your own endpoint for now.")},
      {"runtime before catalog",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "local:not-in-catalog"}},
       409,
       error_body("runtime_not_installed", "Install the local runtime first.")},
      {"embeddings runtime",
       "/v1/embeddings",
       "{}",
       {},
       409,
       error_body("runtime_not_installed", "Install the local runtime first.")},
      // From here on the fake runtime is installed.
      {"picked, not in catalog",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "local:not-in-catalog"}},
       409,
       error_body("model_unavailable",
                  "The model picked for this session is not in the Zorvelle catalog. Pick another one."),
       json{{"tags", tags()}}},
      {"picked, not installed",
       "/v1/chat/completions",
       kChat,
       {{"x-engine-model", "local:qwen3.5:2b-q4_K_M"}},
       409,
       error_body("model_unavailable",
                  "The model picked for this session is not on this computer. Download it in Zorvelle Hub > "
                  "Settings > "
                  "Models or pick another one.")},
      {"body not JSON",
       "/v1/chat/completions",
       "{nope",
       {{"x-engine-model", " default "}},
       400,
       error_body("invalid_request", "The body must be JSON.")},
      // Deeper than any reader of outside JSON goes: writing it back used to overflow the stack.
      {"body nested too deep",
       "/v1/chat/completions",
       R"({"model":"x","messages":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       {},
       400,
       error_body("invalid_request", "The body must be JSON.")},
      {"body over 2 MiB",
       "/v1/chat/completions",
       R"({"model":"x","pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})",
       {},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"embeddings not JSON, headers unread",
       "/v1/embeddings",
       "{nope",
       {{"x-engine-model", "Default"}, {"x-engine-effort", "High"}},
       403,
       error_body("not_in_catalog", "Only models from the Zorvelle catalog can be used.")},
      {"embeddings outside the catalog",
       "/v1/embeddings",
       R"({"model":"llama3","input":"x"})",
       {},
       403,
       error_body("not_in_catalog", "Only models from the Zorvelle catalog can be used.")},
      {"create refused",
       "/v1/chat/completions",
       kChat,
       {},
       503,
       error_body("runtime_unavailable", "Could not prepare qwen3.5:0.8b: no space left"),
       json{{"tags", tags()}, {"create_error", "no space left"}}},
      // The first failure turns the draft model off; after the second nothing is left to change.
      {"load failure, fall-back spent",
       "/v1/chat/completions",
       kChat,
       {},
       500,
       R"({"error":"error loading model zorvelle/active"})",
       json{{"tags", tags()}, {"load_failures", 2}}},
  };

  // Settings are saved before the engine starts, because it reads them at startup.
  seed_llm(home, saved);
  Engine e(home.path());
  std::unique_ptr<FakeRuntime> fake;
  for (const auto& c : cases) {
    if (!c.scenario.is_null()) {
      // The fake is created at the first case with a scenario. Every scenario then gets "live"
      // set, so each case that changes the fake keeps it running.
      if (!fake) fake = std::make_unique<FakeRuntime>(runtime_dir(home), json{{"live", true}});
      json scenario = c.scenario;
      scenario["live"] = true;
      fake->set_scenario(scenario);
    }
    auto res = e.call("POST", c.path, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    // An empty expected answer means only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.what;
    }
    if (c.status == 501) {
      EXPECT_EQ(json::parse(res.body)["error"]["code"], "not_supported") << c.what;
    }
    // Even the runtime's own error passed through on a 500 is labelled JSON.
    if (c.status == 500) {
      EXPECT_EQ(res.header("content-type"), "application/json") << c.what;
    }
  }
  // Guards against a table whose stages never installed the fake, which would leave the later
  // cases unchecked.
  ASSERT_TRUE(fake);
  // Counting jobs after the last refusal shows that no refused request left one behind.
  EXPECT_EQ(e.get("/engine/v1/status")["jobs"], 0) << "every refusal released its job";
}

// No model is saved here. The same request is answered first by the missing runtime and, once the
// fake exists, by the missing model.
TEST_F(InferenceE2E, WithoutAModelTheRuntimeIsCheckedFirst) {
  Engine e(home.path());
  struct Case {
    bool runtime;
    std::string answer;
  } cases[] = {
      {false, error_body("runtime_not_installed", "Install the local runtime first.")},
      {true, error_body("no_active_model", "Pick a model in Zorvelle Hub > Settings > Models first.")},
  };
  std::unique_ptr<FakeRuntime> fake;
  for (const auto& c : cases) {
    if (c.runtime) fake = std::make_unique<FakeRuntime>(runtime_dir(home));
    auto res = e.call("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, c.answer);
  }
}

TEST_F(InferenceE2E, ASessionIsAnnouncedOnlyWhenItsChoiceOrEffortChanges) {
  seed_llm(home, kActive);
  FakeRuntime fake(runtime_dir(home), {{"tags", tags()}});
  Engine e(home.path());
  auto events = e.events();
  // Bodies that are not JSON end right after the session is recorded: no GPU work needed.
  struct Step {
    std::string app, run;
    HeaderList headers;
    std::optional<json> announced;  // the event's session, without lastSeen
  } steps[] = {
      {"hub",
       "r1",
       {},
       json{{"app", "hub"},
            {"run", "r1"},
            {"label", nullptr},
            {"choice", nullptr},
            {"model", kModel},
            {"source", "local"},
            {"effort", nullptr}}},
      {"hub", "r1", {{"x-engine-label", "second"}}, std::nullopt},
      {"hub",
       "r1",
       {{"x-engine-effort", "high"}},
       json{{"app", "hub"},
            {"run", "r1"},
            {"label", nullptr},
            {"choice", nullptr},
            {"model", kModel},
            {"source", "local"},
            {"effort", "high"}}},
      {"hub", "  ", {}, std::nullopt},
      {"cli",
       "r1",
       {{"x-engine-app", "cli-plus"}, {"x-engine-model", "local:" + kModel}},
       json{{"app", "cli-plus"},
            {"run", "r1"},
            {"label", nullptr},
            {"choice", "local:" + kModel},
            {"model", kModel},
            {"source", "local"},
            {"effort", nullptr}}},
  };
  // Every step sends the same unparsable body, so each ends in a 400 right after the session is
  // recorded.
  for (auto& s : steps) {
    auto headers = s.headers;
    headers.emplace_back("x-engine-run", s.run);
    auto res = e.call("POST", "/v1/chat/completions", "{nope", headers, s.app);
    EXPECT_EQ(res.status, 400) << res.body;
    if (s.announced) {
      auto got = next_event(*events, "llm.session");
      // lastSeen is a changing unsigned number, so it is checked for type and erased before the
      // exact comparison.
      EXPECT_TRUE(got.at("lastSeen").is_number_unsigned());
      got.erase("lastSeen");
      EXPECT_EQ(got, *s.announced);
    }
  }
  auto listed = e.get("/engine/v1/llm/sessions")["sessions"];
  // Two sessions: hub's "r1" and the "r1" that the cli app sent under the name "cli-plus".
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["app"], "cli-plus") << "newest first";
  EXPECT_EQ(listed[1]["app"], "hub");
  // The effort step sent no label, and the stored session shows none: the label from the step
  // before was not kept.
  EXPECT_EQ(listed[1]["label"], nullptr) << "the effort step carried no label";
  EXPECT_EQ(listed[1]["effort"], "high");
  // Nothing else was announced: the next session event is the one this request makes.
  e.call("POST", "/v1/chat/completions", "{nope", {{"x-engine-run", "r3"}});
  EXPECT_EQ(next_event(*events, "llm.session")["run"], "r3");
}

}  // namespace
