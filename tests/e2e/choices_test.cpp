// App defaults, the shared expert settings and the model choices list, through the real
// engine with the fake runtime and a fake backend serving the hosted catalog.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>
#include <map>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Starts the engine binary in a temporary home with four registered apps and a fake sign-in
// backend that serves one hosted model, then drives the model-choice routes over HTTP. Engine
// registers each app, reads back its client secret, starts the server with test environment
// variables and builds the bearer headers for calls as any of those apps. Tests that need saved
// endpoints or defaults seed llm.json before the engine starts. Each test checks the HTTP answer,
// the llm.changed or llm.expert event on the Hub's stream, and what llm.json holds afterwards.
// FakeRuntime stands in for the local runtime where models are listed or chat is routed.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;
// Used both as a local: choice and as the key of the seeded per-model settings.
const std::string kModel = "qwen3.5:0.8b";  // in the built-in catalog as "Qwen3.5 0.8B", vision
// The exact message of every hub_only refusal below; the cases compare whole error bodies, so any
// change in its wording fails them.
const std::string kNotOwn =
    "An app can only change its own default. Change other apps in Zorvelle Hub > Settings > Models.";

// The endpoints' hosts resolve to public addresses without a name server.
const std::string kHosts = "api.example.com=93.184.216.34;api.anthropic.com=93.184.216.35";

// Registering the clients has to happen before the process starts, because the constructor reads
// each app's client file to get the secret that as() later sends.
class Engine {
 public:
  // Throws rather than asserting, so a failed registration or start ends the test at construction;
  // the port is picked first and handed to the engine through its port variable.
  Engine(const fs::path& home, const FakeSignIn& backend) : home_(home), port_(free_port()) {
    // hub is among the four because several routes are called as the Hub; any other name passed to
    // as() throws from secrets_.at.
    for (const char* app : {"hub", "cli", "ide", "studio"}) {
      auto r = run_engine(kBinary, {"register-client", app}, home_);
      if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
      // The secret comes from the file register-client just wrote under the home's clients folder.
      secrets_[app] = engine_core::clients::parse_client(
                          read_file(home_ / ".zorvelle/engine/clients" / (std::string(app) + ".json")))
                          .value()
                          .secret;
    }
    // --stay turns the idle exit off for the test's length; the other variables point sign-in, the
    // backend, the extra CA and host resolution at the fake backend, and PATH is fixed to system
    // folders.
    proc_ = std::make_unique<EngineProcess>(
        kBinary, std::vector<std::string>{"--stay"}, home_,
        std::map<std::string, std::string>{{"ZORVELLE_ENGINE_PORT", std::to_string(port_)},
                                           {"ZORVELLE_AUTH0_DOMAIN", backend.domain()},
                                           {"ZORVELLE_AUTH0_CLIENT_ID", "cid-e2e"},
                                           {"ZORVELLE_AUTH0_AUDIENCE", "https://api.zorvelle.test"},
                                           {"ZORVELLE_BACKEND_URL", backend.backend()},
                                           {"ZORVELLE_TEST_EXTRA_CA_FILE", backend.ca().ca_file().string()},
                                           {"ZORVELLE_TEST_HOSTS", kHosts},
                                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    // Polls until the port opens or the process dies; the second running() check turns an early
    // exit into an error even when the poll ended on an open port.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }

  // Host, API version and the app's bearer secret, then any extra headers appended in their order.
  HeaderList as(const std::string& app, HeaderList extra = {}) const {
    HeaderList h{{"host", "127.0.0.1:" + std::to_string(port_)},
                 {"x-engine-api", "1"},
                 {"authorization", "Bearer " + secrets_.at(app)}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  HttpResponse call(const std::string& app, std::string_view method, std::string_view target,
                    std::string_view body = {}, HeaderList extra = {}) const {
    // Only a non-empty body gets the JSON content type, so GET calls send none.
    if (!body.empty()) extra.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, as(app, extra), body);
  }
  // Unlike call(), sends the content type given even when it is not JSON, which the 415 case
  // needs.
  HttpResponse send(const std::string& app, std::string_view method, std::string_view target,
                    std::string_view body, std::string content_type) const {
    return http_call(port_, method, target, as(app, {{"content-type", std::move(content_type)}}), body);
  }
  // Runs the sign-in round trip as the Hub: it takes the state parameter out of the returned url
  // and calls the callback with it and a fixed code, with no credentials. For a url ending
  // "&state=abc&x=1", at points past "&state=" and the substring up to the next '&' is "abc"; with
  // no later '&', find gives npos and the rest of the url is taken.
  void sign_in() const {
    auto begun = call("hub", "POST", "/engine/v1/account/sign-in");
    auto url = json::parse(begun.body)["url"].get<std::string>();
    auto at = url.find("&state=") + 7;
    auto back = http_call(port_, "GET",
                          "/engine/v1/auth/callback?code=c1&state=" + url.substr(at, url.find('&', at) - at),
                          {{"host", "127.0.0.1:" + std::to_string(port_)}});
    // The callback answers with a page, so success is judged by its text.
    if (back.body.find("You're in") == std::string::npos) throw std::runtime_error("sign-in failed");
  }
  // Reads past the app.connected frame and its blank line, so the first frame a test reads is one
  // caused by its own calls.
  std::unique_ptr<HttpConn> events() const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", as("hub")));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }

 private:
  fs::path home_;
  unsigned short port_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

fs::path engine_dir(const TempHome& home) { return home.data_root() / "engine"; }
// FakeRuntime is placed in this folder under the engine's data folder.
fs::path runtime_dir(const TempHome& home) { return engine_dir(home) / "runtime" / "ollama-v0.35.1"; }

// Creates the engine folder first; tests that skip this start with no llm.json at all.
void seed_llm(const TempHome& home, const json& saved) {
  fs::create_directories(engine_dir(home));
  write_file(engine_dir(home) / "llm.json", saved.dump(2));
}

// nlohmann's default object keeps keys sorted, so code comes before message, and the dump can be
// compared as a whole string with the engine's answer.
std::string error_body(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The API form of a model reference in text form.
json choice_form(const std::string& text) {
  // Splits at the first colon only: "local:a:b" gives kind local and model "a:b", while
  // "custom:deep" gives kind custom and id deep.
  auto colon = text.find(':');
  auto kind = text.substr(0, colon);
  return {{"kind", kind}, {kind == "local" ? "model" : "id", text.substr(colon + 1)}};
}

// The data of the next event of `kind`, skipping others.
json next_event(HttpConn& stream, std::string_view kind) {
  // Blocks until a frame of that kind arrives; the text after "data: " is parsed and its data
  // member returned.
  for (;;) {
    auto frame = stream.read_until("\n\n");
    if (frame.starts_with("event: " + std::string(kind) + "\n"))
      return json::parse(frame.substr(frame.find("data: ") + 6)).at("data");
  }
}

// Two saved endpoints with fixed ids, so custom:plain and custom:deep resolve when this is seeded.
const json kEndpoints = {{"customs",
                          {{{"id", "plain"}, {"baseUrl", "https://api.example.com/v1"}, {"model", "gpt-x"}},
                           {{"id", "deep"},
                            {"baseUrl", "https://api.anthropic.com"},
                            {"model", "claude-x"},
                            {"protocol", "anthropic"},
                            {"effort", "high"},
                            {"contextLength", 200000},
                            {"inAccount", true}}}}};

class ChoicesE2E : public ::testing::Test {
 protected:
  // The runtime-port expectation only reports and the test goes on; the hosted catalog route
  // answers with one open model, m1.
  ChoicesE2E() {
    EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port";
    backend.route("GET", "/models/hosted", [](const FakeRequest&) {
      return FakeSignIn::json(200, {{"open", true}, {"models", {{{"id", "m1"}, {"name", "M One"}}}}});
    });
  }
  TempHome home;
  FakeSignIn backend;
};

// Cases run in order against one engine and their effects add up in llm.json.
TEST_F(ChoicesE2E, AnAppChangesOnlyItsOwnDefaultAndTheHubAnyApp) {
  seed_llm(home, kEndpoints);
  Engine e(home.path(), backend);
  auto events = e.events();

  // expect holds the app key checked in appDefaults on 200, or the whole error body otherwise.
  struct Case {
    const char* caller;
    HeaderList headers;
    json body;
    int status;
    std::string expect;  // the app whose default is now set, or the error body
  };
  // An 81-character app name, which the Hub is refused with Unknown app.
  const std::string long_app(81, 'a');
  // ide sets its own default; ide naming studio is refused while the Hub may name it; an
  // x-engine-app header makes cli act as cli-plus, which then cannot name cli; from ide, " ide "
  // and "IDE" count as other apps, while the Hub's " studio " is stored as studio.
  const Case cases[] = {
      {"ide", {}, {{"choice", "zorvelle:m1"}}, 200, "ide"},
      {"ide", {}, {{"app", "studio"}, {"choice", "zorvelle:m1"}}, 403, error_body("hub_only", kNotOwn)},
      {"hub", {}, {{"app", "studio"}, {"choice", "zorvelle:m1"}}, 200, "studio"},
      {"cli", {{"x-engine-app", "cli-plus"}}, {{"choice", "local:" + kModel}}, 200, "cli-plus"},
      {"cli",
       {{"x-engine-app", "cli-plus"}},
       {{"app", "cli"}, {"choice", "local:x"}},
       403,
       error_body("hub_only", kNotOwn)},
      {"ide", {}, {{"app", " ide "}, {"choice", "zorvelle:m1"}}, 403, error_body("hub_only", kNotOwn)},
      {"ide", {}, {{"app", "IDE"}, {"choice", "zorvelle:m1"}}, 403, error_body("hub_only", kNotOwn)},
      {"hub", {}, {{"app", " studio "}, {"choice", "custom:deep"}}, 200, "studio"},
      {"hub",
       {},
       {{"app", long_app}, {"choice", "zorvelle:m1"}},
       400,
       error_body("invalid_model_choice", "Unknown app.")},
      {"hub",
       {},
       {{"app", " \t "}, {"choice", "zorvelle:m1"}},
       400,
       error_body("invalid_model_choice", "Unknown app.")},
      {"hub",
       {},
       {{"app", "studio"}, {"choice", "default"}},
       400,
       error_body("invalid_model_choice",
                  "Unknown model choice. Use local:<model>, custom:<id> or zorvelle:<id>.")},
      {"hub",
       {},
       {{"app", "studio"}, {"choice", "custom:never-saved"}},
       400,
       error_body("invalid_model_choice", "This saved endpoint model no longer exists. Reload the list.")},
      {"hub",
       {},
       {{"app", "studio"}, {"choice", "zorvelle:m1"}, {"effort", "Default"}},
       400,
       error_body("invalid_model_choice",
                  "Unknown effort: Default. Use off, low, medium, high, xhigh or max.")},
  };
  // Each 200 must also bring one llm.changed event carrying the same state as the answer.
  for (const auto& c : cases) {
    auto res = e.call(c.caller, "POST", "/engine/v1/llm/app-default", c.body.dump(), c.headers);
    ASSERT_EQ(res.status, c.status) << c.caller << " " << c.body << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.expect) << c.caller << " " << c.body;
      continue;
    }
    auto state = json::parse(res.body);
    EXPECT_EQ(state.at("appDefaults").at(c.expect), json({{"choice", choice_form(c.body["choice"])}}))
        << c.caller << " " << c.body;
    EXPECT_EQ(next_event(*events, "llm.changed"), state) << "the event carries the answer";
  }

  // What ended up stored, trimmed ids only.
  auto saved = json::parse(read_file(engine_dir(home) / "llm.json"));
  // Three apps are left with defaults: ide, studio and cli-plus.
  EXPECT_EQ(saved["appDefaults"].size(), 3u) << saved.dump();
  EXPECT_TRUE(saved["appDefaults"].contains("studio"));
  EXPECT_FALSE(saved["appDefaults"].contains(" studio "));

  // An empty choice clears without looking at the effort.
  auto cleared = e.call("ide", "POST", "/engine/v1/llm/app-default", R"({"choice":"  ","effort":"bogus"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(json::parse(cleared.body)["appDefaults"].contains("ide"));
}

// Broken bodies sent as ide: a duplicate key, a wrong JSON type, a negative or fractional count
// give 422, truncated JSON 400 and a non-JSON content type 415.
TEST_F(ChoicesE2E, MalformedBodiesAreRefusedBeforeAnyCheck) {
  Engine e(home.path(), backend);
  const struct {
    const char* target;
    const char* method;
    const char* content_type;
    const char* body;
    int status;
  } cases[] = {
      // From "ide" these would be 403 if the body were read after the caller check.
      {"/engine/v1/llm/app-default", "POST", "application/json", R"({"app":"studio","app":"ide"})", 422},
      {"/engine/v1/llm/app-default", "POST", "application/json", R"({"app":"studio","choice":5})", 422},
      {"/engine/v1/llm/app-default", "POST", "application/json", R"({"app":"studio")", 400},
      {"/engine/v1/llm/app-default", "POST", "text/plain", R"({"app":"studio"})", 415},
      {"/engine/v1/llm/expert", "PUT", "application/json", R"({"maxCalls":-1})", 422},
      {"/engine/v1/llm/expert", "PUT", "application/json", R"({"maxCalls":2.5})", 422},
      {"/engine/v1/llm/expert", "PUT", "application/json", R"({"maxCalls":2,"maxCalls":3})", 422},
  };
  for (const auto& c : cases) {
    auto res = e.send("ide", c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << c.body << ": " << res.body;
  }
  EXPECT_FALSE(fs::exists(engine_dir(home) / "llm.json")) << "nothing was written";
}

// The order matters: the empty patch must create the file and announce, then the refused patch
// must change nothing, which the next event and the kept maxCalls show.
TEST_F(ChoicesE2E, ExpertChangesAreAnnouncedAndARefusedPatchChangesNothing) {
  Engine e(home.path(), backend);
  auto events = e.events();
  const fs::path llm = engine_dir(home) / "llm.json";
  // Read before any write, so these are the values served with no file on disk.
  auto before = json::parse(e.call("studio", "GET", "/engine/v1/llm/expert").body);
  ASSERT_FALSE(fs::exists(llm));

  auto same = e.call("studio", "PUT", "/engine/v1/llm/expert", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json::parse(same.body), before);
  EXPECT_EQ(next_event(*events, "llm.expert"), before);
  EXPECT_TRUE(fs::exists(llm)) << "an empty patch still writes the file";

  // maxCalls 99 is past the range named in the message; the valid choice in the same patch is not
  // applied either.
  auto refused =
      e.call("studio", "PUT", "/engine/v1/llm/expert", R"({"choice":"zorvelle:m9","maxCalls":99})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body("invalid_expert", "Calls per run must be between 1 and 50."));

  auto changed = e.call("ide", "PUT", "/engine/v1/llm/expert",
                        R"({"choice":"zorvelle:m9","effort":" high ","maxCredits":0.5,"enabled":true})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto now = json::parse(changed.body);
  EXPECT_EQ(next_event(*events, "llm.expert"), now) << "no event came for the refused patch";
  EXPECT_EQ(now["choice"], json({{"kind", "zorvelle"}, {"id", "m9"}}));
  EXPECT_EQ(now["effort"], "high");
  EXPECT_EQ(now["maxCalls"], before["maxCalls"]);
  // Expert settings are shared: another app reads the same values.
  EXPECT_EQ(json::parse(e.call("cli", "GET", "/engine/v1/llm/expert").body), now);
}

// After start, llm.json is replaced by a non-empty folder so each save fails; the failures answer
// 500 with the route's own error code and the served state stays what the engine read at start.
TEST_F(ChoicesE2E, AChangeThatCannotBeSavedIsAFailureAndWhatIsServedStaysAsOnDisk) {
  seed_llm(home, kEndpoints);
  const fs::path llm = engine_dir(home) / "llm.json";
  Engine e(home.path(), backend);
  auto expert = json::parse(e.call("hub", "GET", "/engine/v1/llm/expert").body);
  // Nothing can be renamed over a folder that holds something.
  fs::remove(llm);
  fs::create_directories(llm / "in-the-way");

  // One change per route, each valid in content, so only the save can fail.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> changes = {
      {"PUT", "/engine/v1/llm/expert", R"({"enabled":true,"maxCalls":9})", "invalid_expert"},
      {"POST", "/engine/v1/llm/app-default", R"({"app":"studio","choice":"custom:plain"})",
       "invalid_model_choice"},
  };
  for (const auto& [method, target, body, code] : changes) {
    auto r = e.call("hub", method, target, body);
    EXPECT_EQ(r.status, 500) << target << ": " << r.body;
    auto error = json::parse(r.body)["error"];
    EXPECT_EQ(error["code"], code) << r.body;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not save the model choice: "))
        << r.body;
  }
  EXPECT_EQ(json::parse(e.call("hub", "GET", "/engine/v1/llm/expert").body), expert);
  EXPECT_EQ(json::parse(e.call("hub", "GET", "/engine/v1/llm").body)["appDefaults"], json::object());
}

// Signs in with the backend approving any endpoint, saves two endpoints through the Hub, then
// lists choices as studio with no runtime installed.
TEST_F(ChoicesE2E, WithoutARuntimeTheListHasNoLocalModelsAndStartsNothing) {
  backend.route("GET", "/custom-endpoint/access", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"status", "approved"}, {"anyEndpoint", true}});
  });
  Engine e(home.path(), backend);
  e.sign_in();
  // Saved through the Hub's route, the first with a key in the keychain.
  const std::string secret = "sk-never-in-the-list";
  for (const json& body :
       {json{
            {"baseUrl", "https://api.example.com/v1"}, {"model", "gpt-x"}, {"apiKey", secret}, {"add", true}},
        json{{"baseUrl", "https://api.anthropic.com"},
             {"model", "claude-x"},
             {"protocol", "anthropic"},
             {"effort", "high"},
             {"contextLength", 200000},
             {"add", true}}}) {
    auto saved = e.call("hub", "POST", "/engine/v1/llm/custom", body.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  std::map<std::string, std::string> ids;
  const auto stored = json::parse(read_file(engine_dir(home) / "llm.json"));
  // Ids are assigned on save, so they are read back from llm.json by model name.
  for (const auto& c : stored["customs"]) ids[c["model"].get<std::string>()] = c["id"].get<std::string>();
  ASSERT_EQ(ids.size(), 2u);

  auto res = e.call("studio", "GET", "/engine/v1/llm/choices");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find(secret), std::string::npos) << "no key anywhere in the list";
  auto list = json::parse(res.body);
  // No runtime is installed, so local is empty and nothing listens on the runtime port after the
  // listing.
  EXPECT_EQ(list["local"], json::array());
  EXPECT_FALSE(port_open(runtime_port()));
  // The endpoint saved without protocol, effort or context length is listed with openai, null and
  // 32768.
  EXPECT_EQ(list["custom"], json::array({{{"choice", "custom:" + ids["gpt-x"]},
                                          {"id", ids["gpt-x"]},
                                          {"model", "gpt-x"},
                                          {"baseUrl", "https://api.example.com/v1"},
                                          {"protocol", "openai"},
                                          {"effort", nullptr},
                                          {"contextLength", 32768}},
                                         {{"choice", "custom:" + ids["claude-x"]},
                                          {"id", ids["claude-x"]},
                                          {"model", "claude-x"},
                                          {"baseUrl", "https://api.anthropic.com"},
                                          {"protocol", "anthropic"},
                                          {"effort", "high"},
                                          {"contextLength", 200000}}}));
  // Each hosted row gains a choice string built from its id.
  EXPECT_EQ(list["hosted"],
            json::parse(R"({"open":true,"models":[{"id":"m1","name":"M One","choice":"zorvelle:m1"}]})"));
  EXPECT_EQ(list["appDefaults"], json::object());
  EXPECT_EQ(list["efforts"], json({"off", "low", "medium", "high", "xhigh", "max"}));
}

// The fake runtime's tags hold a model outside the catalog, kModel and an alias tag; only kModel
// is expected in the list.
TEST_F(ChoicesE2E, InstalledModelsAreListedAsTheCatalogAllowsAndTheRuntimeIsStarted) {
  seed_llm(home, {{"active", kModel},
                  {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", true}}}}},
                  {"appDefaults", {{"ide", {{"choice", {{"kind", "zorvelle"}, {"id", "m1"}}}}}}}});
  FakeRuntime fake(runtime_dir(home), {{"tags",
                                        {{"models",
                                          {{{"name", "not-in-catalog:1b"}, {"size", 1}},
                                           {{"name", kModel}, {"size", 1'000'000'000}},
                                           {{"name", "zorvelle/active:latest"}, {"size", 1'000'000'000}}}}}},
                                       {"loaded", {{{"name", "zorvelle/active:latest"}, {"size_vram", 1}}}}});
  Engine e(home.path(), backend);
  // Starting the engine leaves the runtime alone; the listing below starts it once.
  EXPECT_TRUE(fake.starts().empty()) << "the engine does not start the runtime by itself";

  auto res = e.call("ide", "GET", "/engine/v1/llm/choices");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(fake.starts().size(), 1u) << "listing started the runtime";
  auto list = json::parse(res.body);
  // loaded is true though only the alias tag is loaded, hubDefault matches the seeded active
  // model, and contextLength and thinking come from the seeded settings.
  EXPECT_EQ(list["local"], json::parse(R"([{"choice":"local:qwen3.5:0.8b","model":"qwen3.5:0.8b",
    "name":"Qwen3.5 0.8B","vision":true,"contextLength":8192,"thinking":true,"loaded":true,"hubDefault":true}])"));
  EXPECT_EQ(list["appDefaults"], json::parse(R"({"ide":{"choice":{"kind":"zorvelle","id":"m1"}}})"));
}

// Sets studio's default to the local model with efforts low and " high ", and checks the effort
// the runtime receives on the next chat call.
TEST_F(ChoicesE2E, AnAppsDefaultRoutesItsRequestsWithTheCleanedEffort) {
  seed_llm(home,
           {{"active", kModel}, {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", true}}}}}});
  FakeRuntime fake(runtime_dir(home),
                   {{"tags", {{"models", {{{"name", kModel}, {"size", 1'000'000'000}}}}}}});
  Engine e(home.path(), backend);
  const std::string chat = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";

  const struct {
    const char* effort;
    const char* sent;
  } cases[] = {{"low", "low"}, {" high ", "high"}};
  for (const auto& c : cases) {
    auto set = e.call("hub", "POST", "/engine/v1/llm/app-default",
                      json{{"app", "studio"}, {"choice", "local:" + kModel}, {"effort", c.effort}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
    auto res = e.call("studio", "POST", "/v1/chat/completions", chat);
    ASSERT_EQ(res.status, 200) << res.body;
    json last;
    // The fake keeps every request it got; the last chat POST is the one just made.
    for (auto& r : fake.requests())
      if (r["method"] == "POST" && r["target"] == "/v1/chat/completions") last = r;
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(json::parse(last["body"].get<std::string>())["reasoning_effort"], c.sent)
        << '"' << c.effort << '"';
  }
  auto saved = json::parse(read_file(engine_dir(home) / "llm.json"));
  // The trimmed effort is what is stored.
  EXPECT_EQ(saved["appDefaults"]["studio"]["effort"], "high");
}

}  // namespace
