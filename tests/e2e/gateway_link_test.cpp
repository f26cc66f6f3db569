// The gateway link, black-box: the real engine signed in through the fake sign-in service,
// the app registry and the cloud media service served by the fake backend, the fake local
// runtime on its port, a fixture Hub app that writes down how it was started, and web apps
// played by the test client's Origin and bearer headers.
#include "media_fixtures.hpp"

#include <engine_core/common/encode.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <fake_runtime.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <registry_fixture.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// One signer for the whole file: its key reaches the engine through the environment in `start()`,
// and the fake registry route signs its payload with it.
const CatalogSigner signer(27);
// The origin registered for `web-app` in `registry_apps_` and sent by `call()`, so requests made
// through `call()` pass the origin check.
const std::string kOrigin = "https://writer.example";
// The signed-in user id. The grants file is keyed by it, and `sign_in_and_wait` waits for the
// gateway to report it.
const std::string kUser = "auth0|ada";
const std::string kModel = "qwen3.5:0.8b";  // in the built-in catalog
// One code verifier for every flow. Requests send its SHA-256 as `code_challenge`, and polls send
// it back.
const std::string kVerifier(43, 'v');

// nlohmann's default object keeps keys sorted, so the dump reads `code`, `message`, `type`. Tests
// compare whole bodies as strings, so that order matters.
std::string gateway_error(std::string_view code, std::string_view message, std::string_view type) {
  return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

// Children of `parent` that ended and were never reaped, or (`alive`) that still run
// `program`.
int children_of(int parent, bool alive, std::string_view program = {}) {
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // The command name in `stat` sits in parentheses and may itself contain `)` or spaces, so the
    // fields are found after the last `)`: state two characters on, parent pid four.
    auto stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    // Entries whose text has no `)` followed by those fields are skipped.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    int ppid = std::atoi(stat.c_str() + close + 4);
    // Only children of `parent` are kept. Of those, `alive` keeps the ones not in state `Z`;
    // otherwise only `Z`, the unreaped ones, are kept.
    if (ppid != parent || (state == 'Z') == alive) continue;
    // Zombies are all counted. Live children count only if their command line contains `program`,
    // and an empty `program` matches every one since `find("")` is 0.
    found += !alive || read_file(e.path() / "cmdline").find(program) != std::string::npos;
  }
  return found;
}
int zombies_of(int parent) { return children_of(parent, false); }

// Each test gets its own HOME, engine port, fake sign-in/backend server and a second fake server
// for result files. Routes, settings and the active model are set up here. A test may still change
// `registry_apps_` or `llm.json` before calling `start()`.
class GatewayLinkE2e : public ::testing::Test {
 protected:
  GatewayLinkE2e() {
    EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port";
    // The registry is built from `registry_apps_` at request time and signed, so apps a test adds
    // before `start()` appear in it.
    fake_.route("GET", "/apps/registry", [this](const FakeRequest&) {
      auto payload = registry_payload(kUser, 4'000'000'000'000, registry_apps_);
      return FakeResponse::text(200, signed_registry(signer, payload.dump()));
    });
    fake_.route("GET", "/media/models", [](const FakeRequest&) {
      return FakeSignIn::json(
          200, {{"models", {{{"id", "flux-test"}, {"kind", "image"}, {"featured", true}, {"name", "Flux"}}}}});
    });
    // A prompt of exactly `poor` gets the backend's 402 for missing credits; any other prompt
    // creates job `cloud-1`.
    fake_.route("POST", "/media/jobs", [](const FakeRequest& r) {
      if (json::parse(r.body).value("prompt", "") == "poor")
        return FakeSignIn::json(402, {{"error", "insufficient_credits"}});
      return FakeSignIn::json(200, {{"id", "cloud-1"}});
    });
    fake_.route("GET", "/media/jobs/cloud-1", [this](const FakeRequest&) {
      // The finished job points at the results server, so the engine has to fetch the picture from
      // a second host.
      return FakeSignIn::json(200, {{"status", "success"}, {"outputs", {results_.url("/cat.png")}}});
    });
    results_.route("GET", "/cat.png",
                   [](const FakeRequest&) { return FakeResponse::text(200, studio_fixtures::png_1x1()); });
    // Writes the apps setting the connection tests run with, and an `llm.json` that makes the
    // catalog model active with its settings.
    write_file(home_.data_root() / "apps/settings.json", R"({"enabled":true})");
    fs::create_directories(home_.data_root() / "engine");
    write_file(home_.data_root() / "engine/llm.json",
               json{{"active", kModel}, {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", false}}}}}}.dump());
  }

  // "Zorvelle Hub.app" in HOME's Applications: a script that writes down its arguments.
  fs::path install_hub() {
    // The bundle's plist names `hub` as its executable. The script lists the targets of its open
    // descriptors into one file and appends its arguments as one line to another, so a second
    // start would show as a second line.
    auto contents = home_.path() / "Applications/Zorvelle Hub.app/Contents";
    write_file(contents / "Info.plist", "<key>CFBundleExecutable</key><string>hub</string>");
    auto exe = contents / "MacOS/hub";
    write_file(exe, "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \"" + hub_fds().string() +
                        "\"\necho \"$@\" >> \"" + hub_args().string() + "\"\n");
    ::chmod(exe.c_str(), 0755);
    return exe;
  }
  fs::path hub_args() const { return home_.path() / "hub-args.txt"; }
  fs::path hub_fds() const { return home_.path() / "hub-fds.txt"; }

  void start(std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {"--stay"}) {
    // The fake's environment comes first, then the test ports and keys, plus a fast gateway tick
    // and poll interval so waits stay short.
    auto env = fake_.engine_env();
    env["ZORVELLE_TEST_GATEWAY_PORT"] = std::to_string(port_);
    env["ZORVELLE_TEST_REGISTRY_KEY"] = signer.key_base64();
    env["ZORVELLE_TEST_GATEWAY_TICK_MS"] = "100";
    env["ZORVELLE_TEST_STUDIO_POLL_MS"] = "20";
    // `insert` leaves existing keys as they are, so `extra` can add variables but cannot replace
    // one set above.
    env.insert(extra.begin(), extra.end());
    engine_ = std::make_unique<RunningEngine>(home_.path(), env, args);
    // Being an `ASSERT` inside a helper, a failure here only returns from `start()`; the test goes
    // on.
    ASSERT_TRUE(eventually([&] { return port_open(port_); }));
  }
  RunningEngine& engine() { return *engine_; }

  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    std::optional<std::string> token = std::nullopt) {
    // Plays the web app: the right Host and the registered Origin. The bearer token is added only
    // when given, and the JSON content type only with a body.
    HeaderList h{{"host", "127.0.0.1:" + std::to_string(port_)}, {"origin", kOrigin}};
    if (token) h.emplace_back("authorization", "Bearer " + *token);
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, h, body);
  }
  // Before the Hub answers, this comes back 400 with `authorization_pending`; afterwards it
  // returns the tokens once.
  HttpResponse poll(const std::string& request_id) {
    return call("POST", "/auth/token",
                json{{"grant_type", "zorvelle_request"}, {"request_id", request_id}, {"code_verifier", kVerifier}}
                    .dump());
  }

  // A connection request as any web page can send it without a preflight, from a sandboxed
  // frame (Origin "null", which counts as none).
  HttpResponse ask_as_page(const std::string& client_id) {
    // The body is still JSON even though the content type says plain text.
    const HeaderList h{
        {"host", "127.0.0.1:" + std::to_string(port_)}, {"origin", "null"}, {"content-type", "text/plain"}};
    return http_call(port_, "POST", "/auth/request", h,
                     json{{"client_id", client_id}, {"code_challenge", b64url_sha256(kVerifier)}}.dump());
  }

  // Signed in, the gateway follows the account and shows its registry.
  void sign_in_and_wait() {
    // Waits until the gateway view shows this user, a registry object and a valid signature, so
    // the requests that follow see the registry.
    ASSERT_TRUE(sign_in(engine()));
    ASSERT_TRUE(eventually([&] {
      auto view = json::parse(engine().call("GET", "/engine/v1/gateway").body);
      return view["userId"] == kUser && view["registry"].is_object() && view["signed"] == true;
    }));
  }

  // The whole consent flow with the Hub's allow; the token answer.
  json connect() {
    // Uses `EXPECT` rather than `ASSERT` so it can return a value. A failed step leaves
    // `request_id` empty and shows up in the next step's status.
    auto asked = call("POST", "/auth/request",
                      json{{"client_id", "web-app"}, {"code_challenge", b64url_sha256(kVerifier)}}.dump());
    EXPECT_EQ(asked.status, 200) << asked.body;
    auto request_id = json::parse(asked.body).value("request_id", "");
    // The allow goes through the engine's own API, where the Hub answers, not through the web
    // app's headers.
    auto allowed = engine().call("POST", "/engine/v1/gateway/requests/" + request_id, R"({"allow":true})");
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    auto tokens = poll(request_id);
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    return json::parse(tokens.body);
  }

  // `web-app` is registered for `kOrigin` with the chat and images scopes.
  std::vector<nlohmann::ordered_json> registry_apps_{
      registry_app("web-app", "Writer", "web", {kOrigin}, {"chat", "images"})};  // set before start()
  TempHome home_;
  unsigned short port_ = free_port();
  FakeSignIn fake_;
  FakeHttpServer results_;
  // Declared last, so it is destroyed first: the engine goes before the fake servers and the HOME
  // it uses.
  std::unique_ptr<RunningEngine> engine_;
};

// Where the fake runtime is installed. The refusal test checks that the engine never creates it.
fs::path runtime_dir(const TempHome& home) { return home.data_root() / "engine/runtime/ollama-v0.35.1"; }

// A streamed chat request with no model named; the gateway picks the model.
const std::string kStreamedChat = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";

TEST_F(GatewayLinkE2e, AConnectedAppIsAllowedInTheHubAndChatsWithTheLocalModel) {
  install_hub();
  FakeRuntime runtime(runtime_dir(home_), {{"reply", "Hello from here"}});
  start();
  EventReader events(engine());
  sign_in_and_wait();
  // The sign-in's own `gateway.changed` event is consumed so that the next awaited event is the
  // consent.
  events.next_of({"gateway.changed"});

  auto asked = call("POST", "/auth/request",
                    json{{"client_id", "web-app"}, {"code_challenge", b64url_sha256(kVerifier)}}.dump());
  ASSERT_EQ(asked.status, 200) << asked.body;
  auto request = json::parse(asked.body);
  // The user code is two groups of three capital letters or digits, joined by a hyphen.
  EXPECT_TRUE(std::regex_match(request["user_code"].get<std::string>(), std::regex("[A-Z0-9]{3}-[A-Z0-9]{3}")));
  events.next_of({"gateway.consent"});
  auto pending = poll(request["request_id"]);
  // Polling before the Hub allows the request answers `authorization_pending`, not a failure.
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(json::parse(pending.body)["error"], "authorization_pending");
  ASSERT_EQ(engine().call("POST", "/engine/v1/gateway/requests/" + request["request_id"].get<std::string>(),
                          R"({"allow":true})")
                .status,
            200);
  auto tokens = poll(request["request_id"]);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  auto access = json::parse(tokens.body)["access_token"].get<std::string>();
  auto refresh = json::parse(tokens.body)["refresh_token"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return fs::exists(hub_args()); }));
  // The whole file is one line, so the Hub was started exactly once, with the connected screen.
  EXPECT_EQ(read_file(hub_args()), "--screen=connected\n") << "started once, on the connected screen";
  // The Hub script exits at once. No zombie child may remain, so the engine reaps what it starts.
  EXPECT_TRUE(eventually([&] { return zombies_of(engine().process().pid()) == 0; })) << "the Hub is reaped";
  auto fds = read_file(hub_fds());
  EXPECT_FALSE(fds.empty());
  // The descriptor list the Hub wrote must name no socket, so none of the engine's sockets were
  // left open across the start.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << "no socket of the engine's reaches the Hub:\n" << fds;

  auto grants = read_file(home_.data_root() / "apps/grants.json");
  auto grant = json::parse(grants)["users"][kUser]["web-app"];
  // The grant keeps one refresh entry, stored as a hash, and neither token appears in the file.
  ASSERT_EQ(grant["refresh"].size(), 1u) << grants;
  EXPECT_TRUE(grant["refresh"][0]["hash"].is_string());
  EXPECT_EQ(grants.find(access), std::string::npos);
  EXPECT_EQ(grants.find(refresh), std::string::npos);

  auto chat = call("POST", "/v1/chat/completions", kStreamedChat, access);
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.header("content-type"), "text/event-stream");
  for (const char* word : {"Hello", "from", "here"}) EXPECT_NE(chat.body.find(word), std::string::npos) << chat.body;
  // The chunk checked is the usage chunk the relay asked for.
  EXPECT_EQ(chat.body.find("\"usage\""), std::string::npos) << "the usage chunk the relay asked for is held back";
  events.next_of({"gateway.activity"});
  json sent;
  for (const auto& q : runtime.requests())
    if (q["target"] == "/v1/chat/completions") sent = json::parse(q["body"].get<std::string>());
  // The runtime is asked for a fixed alias, not `kModel` by name.
  EXPECT_EQ(sent["model"], "zorvelle/active");

  // The job ends once the relay lets go, just after the app's answer is over.
  json gpu;
  ASSERT_TRUE(eventually([&] {
    // The job only shows in `recent` once it is over, so this waits for it.
    gpu = json::parse(engine().call("GET", "/engine/v1/gpu").body)["schedule"]["recent"];
    return !gpu.empty();
  }));
  EXPECT_EQ(gpu[0]["app"], "app:web-app");
  EXPECT_EQ(gpu[0]["kind"], "llm");
  json row;
  // Usage is written to the ledger for the model, charged to the connected app.
  ASSERT_TRUE(eventually([&] { return (row = ledger_row(engine(), kModel)).is_object(); }));
  EXPECT_EQ(row["app"], "app:web-app");

  // Rotation, then the revoke.
  auto refreshed = call("POST", "/auth/token",
                        json{{"grant_type", "refresh_token"}, {"client_id", "web-app"}, {"refresh_token", refresh}}
                            .dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto reused = call("POST", "/auth/token",
                     json{{"grant_type", "refresh_token"}, {"client_id", "web-app"}, {"refresh_token", refresh}}
                         .dump());
  EXPECT_EQ(json::parse(reused.body)["error"], "invalid_grant");
  auto fresh = json::parse(refreshed.body);
  // Revoking the grant ends the access token already issued and the refresh token just rotated.
  ASSERT_EQ(engine().call("DELETE", "/engine/v1/gateway/grants/web-app").status, 200);
  auto revoked = call("GET", "/v1/models", {}, fresh["access_token"].get<std::string>());
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body,
            gateway_error("invalid_token", "The access token is not valid.", "authentication_error"));
  auto gone = call("POST", "/auth/token",
                   json{{"grant_type", "refresh_token"},
                        {"client_id", "web-app"},
                        {"refresh_token", fresh["refresh_token"]}}
                       .dump());
  EXPECT_EQ(json::parse(gone.body)["error_description"], "This app is not allowed in Zorvelle. Connect it again.");
}

TEST_F(GatewayLinkE2e, ALeavingClientEndsItsRelayAndSignOutEndsTheTokens) {
  // The fake runtime holds back its last chunk, so the relay is still open when the client leaves.
  FakeRuntime runtime(runtime_dir(home_), {{"hold_last", true}});
  start();
  EventReader events(engine());
  sign_in_and_wait();
  auto access = connect()["access_token"].get<std::string>();
  {
    HttpConn conn(port_);
    conn.send(request_text("POST", "/v1/chat/completions",
                           {{"host", "127.0.0.1:" + std::to_string(port_)},
                            {"origin", kOrigin},
                            {"authorization", "Bearer " + access},
                            {"content-type", "application/json"}},
                           kStreamedChat));
    EXPECT_EQ(conn.read_head().status, 200);
    // Reading up to `Hello` shows the relay is streaming. Leaving the block closes the connection
    // mid-answer.
    conn.read_until("Hello");
  }
  // The client's departure raises a cancel event naming the relayed request.
  auto cancel = events.next_of({"gateway.cancel"});
  EXPECT_TRUE(cancel.data["requestId"].is_string());
  // The GPU job ends, and the cut-short request is still counted once in the ledger.
  ASSERT_TRUE(eventually([&] { return engine().status()["jobs"] == 0; }));
  events.next_of({"usage.request"});
  ASSERT_TRUE(eventually([&] { return ledger_row(engine(), kModel).is_object(); }));
  EXPECT_EQ(ledger_row(engine(), kModel)["requests"], 1);

  // A fresh reader, so the `gateway.changed` awaited is the one from the sign-out, not an earlier
  // event.
  EventReader after(engine());
  ASSERT_EQ(engine().call("POST", "/engine/v1/account/sign-out").status, 200);
  after.next_of({"gateway.changed"});
  // The access token stays well-formed, but once signed out the gateway answers 503 for every app.
  ASSERT_TRUE(eventually([&] { return call("GET", "/v1/models", {}, access).status == 503; }));
  EXPECT_EQ(call("GET", "/v1/models", {}, access).body,
            gateway_error("not_signed_in", "Sign in to Zorvelle Hub to let apps connect.", "api_error"));
}

TEST_F(GatewayLinkE2e, LoadFailuresFallBackTwiceThenPassAsTheyCame) {
  // A draft model and a confirmed window over the limit: two things to fall back from.
  struct Case {
    int failures;
    unsigned status;
  };
  // With 2 load failures the first two attempts fail and the third passes (200). With 3, all three
  // fail and no fourth is made (500). Either way the runtime sees three chat requests.
  for (const Case c : {Case{2, 200}, Case{3, 500}}) {
    // A large context flagged over the limit, rewritten each round because a previous engine may
    // have changed the file.
    write_file(home_.data_root() / "engine/llm.json",
               json{{"active", kModel},
                    {"settings",
                     {{kModel, {{"contextLength", 131072}, {"thinking", false}, {"overLimit", true}}}}}}
                   .dump());
    fs::remove_all(runtime_dir(home_));  // its reports too
    // The runtime is built before `start()` so the engine finds it installed.
    FakeRuntime runtime(runtime_dir(home_), {{"worked_example", kModel}, {"load_failures", c.failures}});
    start();
    sign_in_and_wait();
    auto access = connect()["access_token"].get<std::string>();
    auto r = call("POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})", access);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 500) {
      EXPECT_NE(r.body.find("error loading model"), std::string::npos) << r.body;
    }
    std::size_t sent = 0;
    for (const auto& q : runtime.requests()) sent += q["target"] == "/v1/chat/completions";
    EXPECT_EQ(sent, 3u) << c.failures;
    // Each round starts a new engine, so the failure count of one round cannot carry into the
    // next.
    engine_.reset();
  }
}

TEST_F(GatewayLinkE2e, RefusalsComeBeforeAnyGpuJob) {
  const json settings = {{kModel, {{"contextLength", 8192}, {"thinking", false}}}};
  const json custom = {{"id", "c1"},
                       {"baseUrl", "https://models.example/v1"},
                       {"model", "big"},
                       {"contextLength", 8192},
                       {"protocol", "openai"}};
  struct Case {
    std::optional<json> llm;  // none: no llm.json
    std::string code, message;
  };
  // Each case is refused with 503 before the GPU is touched: a custom model source, no `llm.json`,
  // a model missing from the catalog, and no runtime installed.
  const Case cases[] = {
      {json{{"active", kModel}, {"settings", settings}, {"source", "custom"}, {"custom", custom}}, "llm_unavailable",
       "Connected apps use the model on this computer. Switch Zorvelle Hub > Settings > Models to a local model."},
      {std::nullopt, "llm_unavailable", "Pick a model in Zorvelle Hub > Settings > Models first."},
      {json{{"active", "gone:7b"}, {"settings", {{"gone:7b", {{"contextLength", 8192}, {"thinking", false}}}}}},
       "not_in_catalog",
       "The model in use was removed from the Zorvelle catalog. Pick another model in Zorvelle Hub > Settings > "
       "Models."},
      // No runtime installed in this HOME.
      {json{{"active", kModel}, {"settings", settings}}, "llm_unavailable",
       "Set up local models in Zorvelle Hub first."},
  };
  for (const auto& c : cases) {
    // `fs::remove` does nothing on a missing file, so each round starts from no settings before
    // its own are written.
    fs::remove(home_.data_root() / "engine/llm.json");
    if (c.llm) write_file(home_.data_root() / "engine/llm.json", c.llm->dump());
    start();
    sign_in_and_wait();
    auto access = connect()["access_token"].get<std::string>();
    auto r = call("POST", "/v1/chat/completions", kStreamedChat, access);
    EXPECT_EQ(r.status, 503) << c.message;
    EXPECT_EQ(r.body, gateway_error(c.code, c.message, "api_error"));
    auto schedule = json::parse(engine().call("GET", "/engine/v1/gpu").body)["schedule"];
    EXPECT_TRUE(schedule["recent"].empty() && schedule["queue"].empty() && schedule["active"].empty())
        << schedule;
    // No fake runtime exists in this test, so the folder's absence shows the engine did not try to
    // set one up.
    EXPECT_FALSE(fs::exists(runtime_dir(home_))) << "no runtime was set up";
    engine_.reset();
  }
}

TEST_F(GatewayLinkE2e, ImagesComeAsTheStoredPictureOrTheJobsFailure) {
  start();
  sign_in_and_wait();
  auto access = connect()["access_token"].get<std::string>();
  auto made = call("POST", "/v1/images/generations", R"({"prompt":"a cat","size":"512x512"})", access);
  ASSERT_EQ(made.status, 200) << made.body;
  auto answer = json::parse(made.body);
  EXPECT_TRUE(answer["created"].is_number());
  std::vector<fs::path> stored;
  // The engine stores the cloud result as exactly one PNG under the images folder.
  for (auto& e : fs::recursive_directory_iterator(home_.data_root() / "images"))
    if (e.is_regular_file() && e.path().extension() == ".png") stored.push_back(e.path());
  ASSERT_EQ(stored.size(), 1u);
  // The answer carries the stored file's bytes in base64, not the backend's URL.
  EXPECT_EQ(answer["data"], json::array({{{"b64_json", engine_core::text::encode_base64(read_file(stored[0]))}}}));

  auto poor = call("POST", "/v1/images/generations", R"({"prompt":"poor"})", access);
  // The backend's 402 for missing credits comes back to the app as 429 `quota_exceeded`.
  EXPECT_EQ(poor.status, 429);
  EXPECT_EQ(json::parse(poor.body)["error"]["code"], "quota_exceeded");
  EXPECT_EQ(json::parse(poor.body)["error"]["message"], "Not enough credits for this. Top up to keep going.");
}

TEST_F(GatewayLinkE2e, WithoutAHubAConsentRequestIsOnlyLogged) {
  // No Hub is installed in this HOME.
  start();
  EventReader events(engine());
  sign_in_and_wait();
  auto asked = call("POST", "/auth/request",
                    json{{"client_id", "web-app"}, {"code_challenge", b64url_sha256(kVerifier)}}.dump());
  ASSERT_EQ(asked.status, 200) << asked.body;
  events.next_of({"gateway.consent"});
  const std::string line = "gateway: a consent request is waiting but the Hub is not installed";
  EXPECT_TRUE(eventually([&] {
    auto lines = log_lines(home_.path());
    // Log lines carry a leading field, so the match is on the text after a space.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + line); });
  }));
}

TEST_F(GatewayLinkE2e, UnknownAppsMakeOneRegistryCallWhateverTheIds) {
  start();
  sign_in_and_wait();
  const auto before = fake_.requests("/apps/registry").size();
  for (int i = 0; i < 20; ++i) {
    // Each id is new and none is registered. `ask_as_page` sends Origin `null`.
    auto r = ask_as_page("fresh-" + std::to_string(i));
    EXPECT_EQ(r.status, 403) << i;
    EXPECT_EQ(r.body, gateway_error("app_not_registered",
                                    "This app is not registered or not approved for your Zorvelle account.",
                                    "permission_error"));
  }
  // Twenty unknown ids cost one extra registry fetch in total, not one each.
  EXPECT_EQ(fake_.requests("/apps/registry").size(), before + 1);
}

TEST_F(GatewayLinkE2e, ABurstOfConsentRequestsStartsTheHubOnce) {
  const auto hub = install_hub();
  // Desktop apps take requests without an origin; ten open requests need four of them.
  for (int i = 1; i <= 4; ++i)
    registry_apps_.push_back(registry_app("desk-" + std::to_string(i), "Desk", "desktop", {}, {"chat"}));
  start();
  sign_in_and_wait();
  for (int i = 0; i < 10; ++i) {
    // Requests 0–2 go to `desk-1`, 3–5 to `desk-2`, 6–8 to `desk-3`, and 9 to `desk-4`.
    auto asked = ask_as_page("desk-" + std::to_string(i / 3 + 1));
    EXPECT_EQ(asked.status, 200) << i << ": " << asked.body;
  }
  // The watcher takes events in order: once the lookup an unknown id makes is answered, it
  // has seen every request above, and once no Hub it started still runs, each has written.
  EXPECT_EQ(ask_as_page("unknown-app").status, 403);
  const int engine_pid = engine().process().pid();
  // Waits until no live child of the engine runs the Hub script.
  ASSERT_TRUE(eventually([&] { return children_of(engine_pid, true, hub.string()) == 0; }));
  ASSERT_TRUE(fs::exists(hub_args()));
  // One line means one start for the whole burst of ten.
  EXPECT_EQ(read_file(hub_args()), "--screen=connected\n");
}

TEST_F(GatewayLinkE2e, TheRunningHubHoldsTheEngineWhileAnAppIsAllowed) {
  // A grant for `web-app` under the signed-in user already exists, so an app is allowed once the
  // account signs in.
  write_file(home_.data_root() / "apps/grants.json",
             json{{"users",
                   {{kUser,
                     {{"web-app",
                       {{"scopes", {"chat"}}, {"allowedAt", 1}, {"day", ""}, {"requestsToday", 0},
                        {"refresh", json::array()}}}}}}}}
                 .dump());
  // A copy of a small program under the Hub's name.
  auto hub = home_.path() / "zorvelle-hub";
  // The copied program runs under the Hub's name, so the engine sees a running Hub.
  fs::copy_file("/bin/sleep", hub);
  ::chmod(hub.c_str(), 0755);
  // The child execs the copy with 600 seconds to sleep. If `execl` fails, `_exit(127)` ends the
  // child before it can run any of the test.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(hub.c_str(), "zorvelle-hub", "600", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // No `--stay` and a one-second idle time: only the stream or the hold keeps this engine up.
  start({{"ZORVELLE_ENGINE_IDLE_SECS", "1"}}, {});
  {
    EventReader events(engine());  // an open stream keeps the engine up until the hold
    sign_in_and_wait();
    // Only once the engine reports it is held for apps may the stream close.
    ASSERT_TRUE(eventually([&] { return engine().status()["heldForApps"] == true; }));
  }
  // The stream is closed now, so the hold alone keeps the engine up.
  EXPECT_TRUE(engine().process().running());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto ended = engine().process().wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value()) << "the engine stays up after the Hub quit";
  // The engine must have stopped through the idle exit, not some other way.
  auto lines = log_lines(home_.path());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" stopped (idle)"); }));
}

}  // namespace
