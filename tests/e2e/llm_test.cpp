// Choosing and sizing local models through the real engine and the fake runtime: the LLM
// state, POST /engine/v1/llm/active and /settings, session aliases and the fall-back after
// load failures.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

const fs::path kBinary = ZORVELLE_ENGINE_BIN;
// The sizing example's model; the runtime reports it as the fake's "worked_example".
const std::string kExample = "qwen3.5:0.8b";
const std::string kSecond = "qwen3.5:4b-q4_K_M";  // another catalog model to make active
const std::string kOther = "qwen3.5:2b-q4_K_M";   // picked for a session beside the active model

const std::string kChat = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";

class Engine {
 public:
  explicit Engine(const fs::path& home) : home_(home), port_(free_port()) {
    // The "hub" client is registered in a separate run before the engine starts, because the
    // secret every request sends is read from the client file that this run writes; a nonzero exit
    // ends the test with the run's stderr.
    auto r = run_engine(kBinary, {"register-client", "hub"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    // `.value()` throws when the client file does not parse, so a registration that wrote nothing
    // usable stops the test here rather than at the first call.
    secret_ = engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients/hub.json"))
                  .value()
                  .secret;
    // The engine runs with --stay on a port chosen per test. PATH is cut down to the system
    // folders, so only programs found there can be run by the engine.
    proc_ = std::make_unique<EngineProcess>(
        kBinary, std::vector<std::string>{"--stay"}, home_,
        std::map<std::string, std::string>{{"ZORVELLE_ENGINE_PORT", std::to_string(port_)},
                                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    // This waits until the port opens or the process dies, whichever comes first. The second
    // running() check turns an early exit, or a wait that ran out, into a thrown error instead of
    // a hang at the first call.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }

  // Every request carries the host with this port, API version "1" and the hub's bearer secret.
  // The extra headers come after these.
  HeaderList as(HeaderList extra = {}) const {
    HeaderList h{{"host", "127.0.0.1:" + std::to_string(port_)},
                 {"x-engine-api", "1"},
                 {"authorization", "Bearer " + secret_}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    HeaderList extra = {}) const {
    // A JSON content type is added only when the caller passes no headers of its own. A caller
    // that passes any header with a body must name the content type itself, as the session-pick
    // calls below do.
    if (!body.empty() && extra.empty()) extra.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, as(extra), body);
  }
  // Sends a POST and hands back the connection unread, so several requests can be in flight at
  // once. Here the JSON content type is always appended.
  std::unique_ptr<HttpConn> open(std::string_view target, std::string_view body, HeaderList extra) const {
    auto c = std::make_unique<HttpConn>(port_);
    extra.emplace_back("content-type", "application/json");
    c->send(request_text("POST", target, as(extra), body));
    return c;
  }
  // Reads through the app.connected frame and its closing blank line, so the first frame a test
  // reads is an event that came after the stream opened.
  std::unique_ptr<HttpConn> events() const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", as()));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }
  json state() const { return json::parse(call("GET", "/engine/v1/llm").body); }
  // Reads llm.json straight from disk. This shows what the engine stored, while state() shows what
  // it answers.
  json saved() const { return json::parse(read_file(home_ / ".zorvelle/engine/llm.json")); }
  std::string log() const { return read_file(home_ / ".zorvelle/engine/logs/engine.log"); }

 private:
  fs::path home_;
  unsigned short port_;
  std::string secret_;
  std::unique_ptr<EngineProcess> proc_;
};

// The "llm.changed" events up to the marker that clearing the active model sends; only
// the ones before it are returned, so a missing event shows as a missing entry.
std::vector<json> changes_until_cleared(const Engine& e, HttpConn& stream) {
  // Clearing is sent first. Each llm.changed frame is then parsed from just after "data: " (6
  // characters), taking its inner "data". The first frame whose local model is null ends the loop;
  // if none ever comes, the loop keeps reading.
  auto cleared = e.call("POST", "/engine/v1/llm/active", R"({"model":null})");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  std::vector<json> out;
  for (;;) {
    auto frame = stream.read_until("\n\n");
    if (frame.find("event: llm.changed") == std::string::npos) continue;
    auto data = json::parse(frame.substr(frame.find("data: ") + 6)).at("data");
    if (data["local"]["model"].is_null()) return out;
    out.push_back(data);
  }
}

// Returns the bodies of recorded POST /api/create requests whose model starts with the prefix, in
// recorded order. The default "zorvelle/" keeps only the engine's own aliases.
std::vector<json> creates(const FakeRuntime& fake, std::string_view prefix = "zorvelle/") {
  std::vector<json> out;
  for (auto& r : fake.requests()) {
    if (r["method"] != "POST" || r["target"] != "/api/create") continue;
    auto body = json::parse(r["body"].get<std::string>());
    if (body["model"].get<std::string>().starts_with(prefix)) out.push_back(body);
  }
  return out;
}

std::size_t count(const FakeRuntime& fake, std::string_view method, std::string_view target) {
  std::size_t n = 0;
  // Each comparison adds 0 or 1, so n counts the requests that match both method and target.
  for (auto& r : fake.requests()) n += r["method"] == method && r["target"] == target;
  return n;
}

std::string error_body(std::string_view code, std::string_view message) {
  // The tests compare this byte for byte with response bodies. nlohmann json dumps keys sorted and
  // without spaces, so the engine's body must match that exactly.
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

json tags_with(std::initializer_list<std::string> names) {
  json models = json::array();
  // Each listed model gets a size of 1,000,000,000; the result is the fake runtime's "tags"
  // answer.
  for (const auto& n : names) models.push_back({{"name", n}, {"size", 1'000'000'000}});
  return {{"models", models}};
}

fs::path runtime_dir(const TempHome& home) {
  return home.data_root() / "engine" / "runtime" / "ollama-v0.35.1";
}

// Writes llm.json before the engine starts, so that the engine begins with this state.
void seed_llm(const TempHome& home, const json& saved) {
  fs::create_directories(home.data_root() / "engine");
  write_file(home.data_root() / "engine" / "llm.json", saved.dump(2));
}

class LlmE2E : public ::testing::Test {
 protected:
  // If another program already holds the runtime port, the engine would reach it instead of the
  // fake runtime. The fixture flags this before each test body.
  LlmE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  TempHome home;
};

TEST_F(LlmE2E, PickingStoresTheInstalledSpellingAndPreparesItOnce) {
  FakeRuntime fake(runtime_dir(home), {{"tags", tags_with({"zorvelle/active", kSecond})}});
  Engine e(home.path());
  auto events = e.events();

  // The name is sent with spaces around it; the answer and llm.json must hold the trimmed name.
  auto picked = e.call("POST", "/engine/v1/llm/active", json{{"model", " " + kSecond + " "}}.dump());
  ASSERT_EQ(picked.status, 200) << picked.body;
  auto state = json::parse(picked.body);
  EXPECT_EQ(state["model"], kSecond);
  EXPECT_EQ(state["inCatalog"], true);
  EXPECT_EQ(e.saved()["active"], kSecond);
  // Making the model active costs exactly one /api/generate and one create of an alias from
  // kSecond.
  EXPECT_EQ(count(fake, "POST", "/api/generate"), 1u);
  auto made = creates(fake);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["from"], kSecond);
  // Events are read only after clearing. The single event of the pick must equal the answered
  // state, field by field.
  auto changes = changes_until_cleared(e, *events);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], state) << "the event carries the answered state";

  // Cleared by the marker above: without asking the runtime.
  EXPECT_FALSE(e.saved().contains("active") && !e.saved()["active"].is_null()) << e.saved();
  // Building the state asks whether the runtime runs; nothing else may be asked.
  auto asked_beyond_version = [&] {
    std::size_t n = 0;
    for (auto& r : fake.requests()) n += r["target"] != "/api/version";
    return n;
  };
  // This snapshot is taken after clearing; the cases below must add no runtime requests other than
  // version checks.
  const auto asked = asked_beyond_version();
  struct Case {
    std::string name, body, content_type;
    unsigned status;
    std::string answer;  // the whole body, or empty to check only the status
  };
  const std::string not_in_catalog =
      error_body("not_in_catalog", "Only models from the Zorvelle catalog can be used.");
  // The cases run in order, with "clearing" last. The engine's own alias "zorvelle/active" is
  // refused like a name outside the catalog. A duplicate key, a wrong type, broken JSON and a
  // non-JSON content type each get their status before any model listing.
  for (const auto& c : std::vector<Case>{
           {"engine alias", R"({"model":"zorvelle/active"})", "application/json", 403, not_in_catalog},
           {"not in catalog", R"({"model":"llama9"})", "application/json", 403, not_in_catalog},
           {"key twice", R"({"model":null,"model":null})", "application/json", 422, ""},
           {"wrong type", R"({"model":5})", "application/json", 422, ""},
           {"not JSON", R"({"model")", "application/json", 400, ""},
           {"not declared JSON", R"({"model":null})", "text/plain", 415, ""},
           {"clearing", R"({"model":null})", "application/json", 200, ""},
       }) {
    auto r = e.call("POST", "/engine/v1/llm/active", c.body, {{"content-type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  EXPECT_EQ(asked_beyond_version(), asked) << "refusals before the listing, and clearing, ask nothing";
  // kOther is in the catalog but absent from the tags listing. This refusal therefore comes only
  // after the listing is asked, unlike the cases above.
  auto missing = e.call("POST", "/engine/v1/llm/active", json{{"model", kOther}}.dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            error_body("invalid_model", "This model is not on this computer. Download it first."));
}

TEST_F(LlmE2E, AFailedPreparationKeepsTheChoiceAndTellsEveryApp) {
  // With create_error, the alias create fails, and the 502 message repeats that text after the
  // model name.
  FakeRuntime fake(runtime_dir(home), {{"tags", tags_with({kSecond})}, {"create_error", "no space left"}});
  Engine e(home.path());
  auto events = e.events();
  auto r = e.call("POST", "/engine/v1/llm/active", json{{"model", kSecond}}.dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, error_body("model_prepare_failed", "Could not prepare " + kSecond + ": no space left"));
  // The choice is stored although preparation failed, and one llm.changed still tells the apps.
  EXPECT_EQ(e.saved()["active"], kSecond);
  auto changes = changes_until_cleared(e, *events);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["model"], kSecond);
}

TEST_F(LlmE2E, TheWorkedExampleSizesWindowsAndWarnsInTheUsersWords) {
  FakeRuntime fake(runtime_dir(home), {{"worked_example", kExample}});
  Engine e(home.path());
  ASSERT_EQ(e.call("POST", "/engine/v1/llm/active", json{{"model", kExample}}.dump()).status, 200);

  // The test's figures fit percent = (need + other) / total, rounded. For example, (16033227878 +
  // 2147483648) / 25769803776 ≈ 70.6% gives 71, and (26609584844 + 2147483648) / 25769803776 ≈
  // 111.6% gives 112. A row over the 90 limit is not allowed and is risky.
  auto fit = e.state()["fit"];
  ASSERT_TRUE(fit.is_object()) << e.state();
  EXPECT_EQ(fit["gpu"], "NVIDIA RTX A5000");
  EXPECT_EQ(fit["total"], 25769803776ULL);
  EXPECT_EQ(fit["other"], 2147483648ULL);
  EXPECT_EQ(fit["limitPercent"], 90);
  // maxSafe is the largest allowed window (65536); riskyMax is the largest window listed.
  EXPECT_EQ(fit["maxSafe"], 65536);
  EXPECT_EQ(fit["riskyMax"], 262144);
  std::map<std::uint64_t, json> rows;
  // Rows are keyed by window, so the seven expected options must have seven different windows.
  for (const auto& row : fit["options"]) rows[row["contextLength"]] = row;
  ASSERT_EQ(rows.size(), 7u) << fit;
  EXPECT_EQ(rows[65536], (json{{"contextLength", 65536},
                               {"need", 16033227878ULL},
                               {"percent", 71},
                               {"allowed", true},
                               {"risky", false}}));
  EXPECT_EQ(rows[131072], (json{{"contextLength", 131072},
                                {"need", 26609584844ULL},
                                {"percent", 112},
                                {"allowed", false},
                                {"risky", true}}));
  EXPECT_EQ(rows[262144]["risky"], true);

  // The messages show windows as tokens over 1024: 131072 becomes 128K, and 300000 (292.97)
  // becomes 292K. 24.0 GB and 2.0 GB are the total and other figures above, and "64K" is maxSafe.
  const std::string first =
      "A 128K window would fill 112% of your NVIDIA RTX A5000. The model can crash or slow down. Confirm the "
      "warning "
      "in Zorvelle Hub > Settings > Models to use it anyway.";
  const std::string second =
      "A 292K window would fill 217% of your NVIDIA RTX A5000 (24.0 GB, other programs use 2.0 GB). Over 90% "
      "the "
      "model can crash. Pick 64K or smaller.";
  struct Case {
    std::string body;
    unsigned status;
    std::string error;     // the refusal's message, for 400
    std::uint32_t window;  // the stored window, for 200
    bool over_limit;
  };
  // The cases share one saved state in turn. The second stores 131072 with overLimit; the third is
  // refused and leaves that in place; the fourth replaces it. A 2048 request is stored as 4096,
  // and a null allowOverLimit counts as false. Negative, fractional, string and repeated values
  // get 422.
  for (const auto& c : std::vector<Case>{
           {R"({"contextLength":131072})", 400, first, 0, false},
           {R"({"contextLength":131072,"allowOverLimit":true})", 200, "", 131072, true},
           {R"({"contextLength":300000,"allowOverLimit":true})", 400, second, 0, false},
           {R"({"contextLength":2048,"allowOverLimit":null})", 200, "", 4096, false},
           {R"({"contextLength":-1})", 422, "", 0, false},
           {R"({"contextLength":8192.5})", 422, "", 0, false},
           {R"({"contextLength":"8192"})", 422, "", 0, false},
           {R"({"contextLength":8192,"contextLength":8192})", 422, "", 0, false},
       }) {
    // Each round re-reads llm.json, so a refusal is checked against the state the earlier cases
    // left.
    auto before = e.saved();
    auto r = e.call("POST", "/engine/v1/llm/settings", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, error_body("invalid_settings", c.error)) << c.body;
    }
    if (c.status != 200) {
      EXPECT_EQ(e.saved(), before) << c.body << ": a refusal stores nothing";
      continue;
    }
    auto state = json::parse(r.body);
    EXPECT_EQ(state["contextLength"], c.window) << c.body;
    EXPECT_EQ(state["overLimit"], c.over_limit) << c.body;
    EXPECT_EQ(e.saved()["settings"][kExample]["contextLength"], c.window) << c.body;
    // overLimit may be left out of the file when it is false, hence value() with a false default.
    EXPECT_EQ(e.saved()["settings"][kExample].value("overLimit", false), c.over_limit) << c.body;
  }
}

TEST_F(LlmE2E, ConcurrentPicksOfAnotherModelCreateItsAliasOnce) {
  // kExample is active, so the pick of kOther through the header needs a session alias of its own.
  seed_llm(home, {{"active", kExample}});
  FakeRuntime fake(runtime_dir(home),
                   {{"tags", tags_with({kExample, kOther, kSecond})}, {"create_delay_ms", 300}});
  Engine e(home.path());
  const HeaderList pick{{"x-engine-model", "local:" + kOther}};
  // Both requests are sent before either head is read, so they are in flight together. Only one
  // "zorvelle/s-" alias may be made, from kOther with num_ctx 32768.
  auto a = e.open("/v1/chat/completions", kChat, pick);
  auto b = e.open("/v1/chat/completions", kChat, pick);
  EXPECT_EQ(a->read_head().status, 200);
  EXPECT_EQ(b->read_head().status, 200);
  auto made = creates(fake, "zorvelle/s-");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["from"], kOther);
  EXPECT_EQ(made[0]["parameters"], (json{{"num_ctx", 32768}}));

  // Changing the active model and picking kOther again must create a second session alias.
  ASSERT_EQ(e.call("POST", "/engine/v1/llm/active", json{{"model", kSecond}}.dump()).status, 200);
  // call() adds no content type once headers are passed, so both headers are given here.
  EXPECT_EQ(
      e.call("POST", "/v1/chat/completions", kChat, {{"content-type", "application/json"}, pick[0]}).status,
      200);
  EXPECT_EQ(creates(fake, "zorvelle/s-").size(), 2u)
      << "a change of the active model forgets prepared aliases";
}

TEST_F(LlmE2E, LoadFailuresDropTheDraftThenTheWindowThenReachTheClient) {
  // The seeded entry confirms a 131072 window over the GPU limit. With load_failures 3, every load
  // in this test fails.
  seed_llm(home, {{"active", kExample},
                  {"settings",
                   {{kExample, {{"contextLength", 131072}, {"thinking", false}, {"overLimit", true}}}}}});
  FakeRuntime fake(runtime_dir(home), {{"worked_example", kExample}, {"load_failures", 3}});
  Engine e(home.path());
  auto events = e.events();
  auto r = e.call("POST", "/v1/chat/completions", kChat);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("error loading model zorvelle/active"), std::string::npos) << r.body;

  // Tracing the three creates: the first uses the stored window. After its failure the draft is
  // turned off (draft_num_predict 0). After the second, the window goes back to 65536, the worked
  // example's safe window. The third failure reaches the client as 500.
  auto made = creates(fake, "zorvelle/active");
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]["parameters"], (json{{"num_ctx", 131072}}));
  EXPECT_EQ(made[1]["parameters"], (json{{"draft_num_predict", 0}, {"num_ctx", 131072}}));
  EXPECT_EQ(made[2]["parameters"], (json{{"draft_num_predict", 0}, {"num_ctx", 65536}}));
  EXPECT_EQ(count(fake, "POST", "/v1/chat/completions"), 3u);
  // The stored entry now keeps the safe window and the window it came from, and no longer has
  // overLimit; noDraft stays set.
  auto entry = e.saved()["settings"][kExample];
  EXPECT_EQ(entry["contextLength"], 65536);
  EXPECT_EQ(entry["revertedFrom"], 131072);
  EXPECT_EQ(entry.value("overLimit", false), false);
  EXPECT_EQ(entry.value("noDraft", false), true);
  auto log = e.log();
  auto dropped = log.find(
      "the model could not load with its draft model; retrying without it (Hub keeps this "
      "until the context window changes)");
  auto reverted = log.find(
      "the model could not load with the confirmed context window over the GPU limit; back to the safe "
      "window");
  ASSERT_NE(dropped, std::string::npos) << log;
  ASSERT_NE(reverted, std::string::npos) << log;
  // The draft is dropped before the window is reverted, as the log order shows.
  EXPECT_LT(dropped, reverted);
  auto changes = changes_until_cleared(e, *events);
  // Only the revert changes what apps see, so it is the one llm.changed before the clearing
  // marker.
  ASSERT_EQ(changes.size(), 1u) << "only the window's revert is announced";
  EXPECT_EQ(changes[0]["revertedFrom"], 131072);
}

TEST_F(LlmE2E, ASessionAliasFailureIsNeverRetried) {
  // The session pick of kOther fails at its one load: a single chat request reaches the runtime,
  // and nothing is stored for the active model.
  seed_llm(home, {{"active", kExample}});
  FakeRuntime fake(runtime_dir(home), {{"tags", tags_with({kExample, kOther})}, {"load_failures", 1}});
  Engine e(home.path());
  auto r = e.call("POST", "/v1/chat/completions", kChat,
                  {{"content-type", "application/json"}, {"x-engine-model", "local:" + kOther}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count(fake, "POST", "/v1/chat/completions"), 1u);
  EXPECT_FALSE(e.saved().contains("settings") && e.saved()["settings"].contains(kExample)) << e.saved();
}

}  // namespace
