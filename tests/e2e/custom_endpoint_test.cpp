// Custom endpoints, black-box: the real engine signed in against a fake sign-in service and
// backend, with endpoints as TLS fakes on loopback under public-looking names. The engine's
// test seams answer those names with public addresses and dial loopback in their place.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Engine binary path given by the build.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;
constexpr const char* kPublic = "93.184.216.34";  // what the endpoint names resolve to
// Name the endpoint's certificate is issued for; `start` maps it to `kPublic` and dials loopback
// for that address.
constexpr const char* kHost = "llm.zorvelle-fake.com";
// Appended to every local-address refusal checked in RefusalsKeepTheirExactTexts.
constexpr const char* kAdvice =
    "Local and network addresses (localhost, 127.0.0.1, 192.168.x.x, .local) are not allowed. Use the "
    "provider's https address, for example https://api.openai.com/v1.";

// The backend's access routes, answered by whatever the test sets.
class Backend {
 public:
  // GET and POST share one stored answer; the default approves any endpoint until a test calls
  // `set_access`.
  explicit Backend(FakeSignIn& fake) : fake_(fake) {
    set_access(FakeSignIn::json(200, {{"status", "approved"}, {"anyEndpoint", true}}));
    fake.route("GET", "/custom-endpoint/access", [this](const FakeRequest&) { return access(); });
    fake.route("POST", "/custom-endpoint/access", [this](const FakeRequest&) { return access(); });
  }
  void set_access(FakeResponse r) {
    std::lock_guard g(mu_);
    access_ = std::move(r);
  }
  // The copy of one endpoint: PUT and DELETE answered by `r`.
  void copies_of(const std::string& id, FakeRoute r) {
    // Registered with an empty method so one handler answers both verbs the engine sends to this
    // path.
    fake_.route("", "/custom-endpoint/stored/" + id, std::move(r));
  }
  std::vector<FakeRequest> requests(std::string_view path) const { return fake_.requests(path); }

 private:
  // Returns a copy under the lock, so a concurrent `set_access` cannot change the answer mid-read.
  FakeResponse access() {
    std::lock_guard g(mu_);
    return access_;
  }
  FakeSignIn& fake_;
  std::mutex mu_;
  FakeResponse access_;
};

class Engine {
 public:
  // Registers "hub" and "studio" with separate runs of the binary and reads each client's secret
  // from its file, then starts the server with the test name and dial mappings in the environment.
  Engine(const FakeSignIn& fake, std::string hosts, std::string dial)
      : home_(make_temp_dir()), port_(free_port()) {
    for (auto app : {"hub", "studio"}) {
      auto r = run_engine(kBinary, {"register-client", app}, home_);
      if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
      secrets_[app] = engine_core::clients::parse_client(
                          read_file(home_ / (std::string(".zorvelle/engine/clients/") + app + ".json")))
                          .value()
                          .secret;
    }
    auto env = fake.engine_env();
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    env["ZORVELLE_TEST_HOSTS"] = std::move(hosts);
    env["ZORVELLE_TEST_DIAL"] = std::move(dial);
    proc_ = std::make_unique<EngineProcess>(kBinary, std::vector<std::string>{"--stay"}, home_, env);
    // Waits until the port opens or the process exits; the second `running()` check turns an early
    // exit into an error instead of a hang later.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }
  ~Engine() {
    // Stops the process before its home folder is removed.
    proc_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Calls as the "hub" client unless told otherwise; `secrets_.at` throws for an app never
  // registered. The content type is sent only with a body.
  HttpResponse call(std::string_view method, std::string_view target, std::optional<json> body = std::nullopt,
                    const std::string& app = "hub") const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(port_)},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + secrets_.at(app)}};
    if (body) h.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, h, body ? body->dump() : std::string());
  }
  // Sends the body byte for byte, for malformed or duplicate-key JSON the `json` type could not
  // produce.
  HttpResponse raw(std::string_view method, std::string_view target, std::string body,
                   const std::string& app) const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(port_)},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + secrets_.at(app)},
                    {"content-type", "application/json"}};
    return http_call(port_, method, target, h, body);
  }
  void sign_in() const {
    auto begun = call("POST", "/engine/v1/account/sign-in");
    auto url = json::parse(begun.body)["url"].get<std::string>();
    auto at = url.find("&state=") + 7;
    // The callback carries only a Host header, no client secret; success is read from the page
    // text.
    auto back = http_call(port_, "GET",
                          "/engine/v1/auth/callback?code=c1&state=" + url.substr(at, url.find('&', at) - at),
                          {{"host", "127.0.0.1:" + std::to_string(port_)}});
    if (back.body.find("You're in") == std::string::npos) throw std::runtime_error("sign-in failed");
  }
  // Saves an endpoint as the Hub; the answer's state.
  json save(json body) const {
    // EXPECT rather than ASSERT so the test goes on; a non-JSON body makes the parse throw.
    auto res = call("POST", "/engine/v1/llm/custom", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  }
  fs::path llm_path() const { return home_ / ".zorvelle/engine/llm.json"; }
  std::string llm_json() const { return read_file(llm_path()); }
  // The secret store's file under the engine's home.
  std::string secrets() const { return read_file(home_ / ".local/share/zorvelle-secrets/secrets.json"); }

 private:
  fs::path home_;
  unsigned short port_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<EngineProcess> proc_;
};

json error_of(const HttpResponse& r) { return json::parse(r.body)["error"]; }

class CustomEndpoints : public ::testing::Test {
 protected:
  // The endpoint's certificate covers both names so the rebinding case can reach it by the second
  // name.
  CustomEndpoints() : backend(fake), endpoint(fake.ca().issue({kHost, "rebind.zorvelle-fake.com"})) {
    endpoint.route("GET", "/v1/models", [this](const FakeRequest& r) { return models(r); });
  }
  // Starts the engine; `names` are extra "name=address" answers of the name service.
  void start(std::string names = {}, std::string dials = {}) {
    auto port = std::to_string(endpoint.port());
    std::string hosts = std::string(kHost) + "=" + kPublic;
    if (!names.empty()) hosts += ";" + names;
    std::string dial = std::string(kPublic) + ":" + port + "=127.0.0.1:" + port;
    if (!dials.empty()) dial += ";" + dials;
    engine = std::make_unique<Engine>(fake, hosts, dial);
    engine->sign_in();
  }
  std::string base(std::string path = "/v1") const {
    return "https://" + std::string(kHost) + ":" + std::to_string(endpoint.port()) + path;
  }
  std::string origin() const { return base(""); }
  void answer_models(FakeRoute r) {
    std::lock_guard g(mu);
    models_ = std::move(r);
  }
  FakeResponse models(const FakeRequest& r) {
    std::lock_guard g(mu);
    // The default list mixes a string id, a number, an empty object and a repeat; the listing
    // tests expect ["a","a"], so only string ids survive, repeats kept.
    return models_ ? models_(r) : FakeResponse::text(200, R"({"data":[{"id":"a"},{"id":7},{},{"id":"a"}]})");
  }

  FakeSignIn fake;
  Backend backend;
  FakeHttpServer endpoint;
  std::unique_ptr<Engine> engine;
  std::mutex mu;
  FakeRoute models_;
};

TEST_F(CustomEndpoints, TheHubSavesWithTheKeyInSecureStorageOnly) {
  start();
  auto state = engine->save({{"baseUrl", base()}, {"model", "gpt-x"}, {"apiKey", " sk-secret-1 "}});
  EXPECT_EQ(state["customs"].size(), 1u);
  EXPECT_EQ(state["custom"]["hasKey"], true);
  EXPECT_EQ(state["custom"]["baseUrl"], base());
  EXPECT_EQ(state["customAccess"], "approved");
  // The key appears in neither the answer nor llm.json; the secret store holds it under the
  // endpoint's origin.
  EXPECT_EQ(state.dump().find("sk-secret-1"), std::string::npos);
  EXPECT_NE(engine->secrets().find("custom-endpoint-key:" + origin()), std::string::npos);
  EXPECT_NE(engine->secrets().find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(engine->llm_json().find("sk-secret-1"), std::string::npos);
  EXPECT_NE(engine->llm_json().find(base()), std::string::npos);
  // The save asked the backend for the access first.
  EXPECT_FALSE(backend.requests("/custom-endpoint/access").empty());

  // Another app is refused; a malformed body is refused by the server before that.
  auto other =
      engine->call("POST", "/engine/v1/llm/custom", json{{"baseUrl", base()}, {"model", "m"}}, "studio");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_of(other)["code"], "hub_only");
  EXPECT_EQ(error_of(other)["message"], "Change the model source in Zorvelle Hub > Settings > Models.");
  // Missing baseUrl gives 422, broken JSON 400 and a repeated key 422, all ahead of the app check.
  EXPECT_EQ(engine->raw("POST", "/engine/v1/llm/custom", R"({"model":"m"})", "studio").status, 422);
  EXPECT_EQ(engine->raw("POST", "/engine/v1/llm/custom", "{", "studio").status, 400);
  EXPECT_EQ(
      engine->raw("POST", "/engine/v1/llm/custom", R"({"baseUrl":"x","model":"m","model":"n"})", "studio")
          .status,
      422);
  // The other changing routes are also refused to "studio", even for an id that does not exist.
  for (auto [method, path] : {std::pair{"DELETE", "/engine/v1/llm/custom"},
                              {"POST", "/engine/v1/llm/custom/x/use"},
                              {"DELETE", "/engine/v1/llm/custom/x"}}) {
    auto r = engine->call(method, path, std::nullopt, "studio");
    EXPECT_EQ(r.status, 403) << path;
  }
}

TEST_F(CustomEndpoints, RefusalsKeepTheirExactTexts) {
  // Only one origin on port 1 is approved, with no `anyEndpoint`, so `base()` on the endpoint's
  // own port fails the last case.
  backend.set_access(FakeSignIn::json(
      200, {{"status", "approved"},
            {"endpoints", {{{"origin", "https://llm.zorvelle-fake.com:1"}, {"status", "approved"}}}}}));
  start(
      "ten.zorvelle-fake.com=10.0.0.5;loop.zorvelle-fake.com=127.0.0.1;mapped.zorvelle-fake.com=::ffff:192."
      "168.1.1");
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {{{"baseUrl", "https://ten.zorvelle-fake.com/v1"}, {"model", "m"}},
       "ten.zorvelle-fake.com points to a local or network address (10.0.0.5). " + std::string(kAdvice)},
      {{{"baseUrl", "https://loop.zorvelle-fake.com"}, {"model", "m"}},
       "loop.zorvelle-fake.com points to a local or network address (127.0.0.1). " + std::string(kAdvice)},
      {{{"baseUrl", "https://mapped.zorvelle-fake.com"}, {"model", "m"}},
       "mapped.zorvelle-fake.com points to a local or network address (::ffff:192.168.1.1). " +
           std::string(kAdvice)},
      {{{"baseUrl", "http://" + std::string(kHost)}, {"model", "m"}},
       "The address must start with https://, for example https://api.openai.com/v1."},
      {{{"baseUrl", "https://user:pass@" + std::string(kHost)}, {"model", "m"}},
       "Remove the user name and password from the address. Put the key in API key."},
      {{{"baseUrl", base()}, {"model", "m"}},
       "This endpoint is not approved for your account. Each address needs its own approval: request it in "
       "Zorvelle Hub > Settings > Models > Your API."},
  };
  // Every refusal shares status 400 and code `invalid_custom_endpoint`; only the message tells
  // them apart.
  for (const auto& c : cases) {
    auto r = engine->call("POST", "/engine/v1/llm/custom", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r)["code"], "invalid_custom_endpoint") << c.body;
    EXPECT_EQ(error_of(r)["message"], c.message) << c.body;
  }

  // Access for any endpoint, so the checks on other fields are reached.
  backend.set_access(FakeSignIn::json(200, {{"status", "approved"}, {"anyEndpoint", true}}));
  struct Field {
    json body;
    std::string message;
  } fields[] = {
      {{{"baseUrl", base()}, {"model", "m"}, {"effort", "off"}},
       "Unknown effort level: off. Use low, medium, high, xhigh or max."},
      {{{"baseUrl", base()}, {"model", "m"}, {"apiKey", "sk-1\r\nX-Injected: yes"}},
       "The API key contains a line break or another control character. Paste the key again without it."},
  };
  for (const auto& c : fields) {
    auto r = engine->call("POST", "/engine/v1/llm/custom", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r)["message"], c.message);
  }
  // The key with a line break was refused before anything was stored.
  EXPECT_EQ(engine->secrets().find("X-Injected"), std::string::npos);
}

TEST_F(CustomEndpoints, ListsModelsOfBothProtocolsOnlyFromTheCheckedAddress) {
  // A second listener on loopback where a second lookup of the name would lead.
  FakeHttpServer loopback(fake.ca().issue({"rebind.zorvelle-fake.com"}));
  auto lport = std::to_string(loopback.port());
  // The rebind name answers `kPublic` first and loopback after; the dial maps `kPublic` on the
  // loopback listener's port to the endpoint, so only the checked address reaches the endpoint.
  start("rebind.zorvelle-fake.com=" + std::string(kPublic) + ">127.0.0.1",
        std::string(kPublic) + ":" + lport + "=127.0.0.1:" + std::to_string(endpoint.port()));
  auto list = [&](json body) { return engine->call("POST", "/engine/v1/llm/custom/models", body); };
  // Listing does not ask the backend; the access comes from reading it first.
  EXPECT_EQ(error_of(list({{"baseUrl", base()}}))["message"],
            "Custom endpoints need approved access. Request it first.");
  // Reading the access through this route stores it, which the listing needs.
  ASSERT_EQ(engine->call("GET", "/engine/v1/custom-endpoint/access").status, 200);

  auto openai = list({{"baseUrl", base()}, {"apiKey", "sk-list"}});
  ASSERT_EQ(openai.status, 200) << openai.body;
  // The number and empty entries are gone, the repeat kept.
  EXPECT_EQ(json::parse(openai.body), (json{{"models", {"a", "a"}}}));
  auto seen = endpoint.requests().back();
  EXPECT_EQ(seen.path, "/v1/models");
  EXPECT_EQ(seen.headers.get("Authorization"), "Bearer sk-list");

  // A trailing slash on the base still yields /v1/models; the other protocol sends the key as
  // `x-api-key` and no Authorization.
  auto anthropic = list({{"baseUrl", base("/v1/")}, {"apiKey", "sk-ant"}, {"protocol", "anthropic"}});
  ASSERT_EQ(anthropic.status, 200) << anthropic.body;
  EXPECT_EQ(json::parse(anthropic.body), (json{{"models", {"a", "a"}}}));
  seen = endpoint.requests().back();
  EXPECT_EQ(seen.path, "/v1/models");
  EXPECT_EQ(seen.headers.get("x-api-key"), "sk-ant");
  EXPECT_EQ(seen.headers.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen.headers.has("Authorization"));

  // A blank key: the one stored for the address.
  engine->save({{"baseUrl", base()}, {"model", "m"}, {"apiKey", "sk-stored"}});
  // A key of only spaces counts as blank, so the key saved for the address is sent.
  ASSERT_EQ(list({{"baseUrl", base()}, {"apiKey", "  "}}).status, 200);
  EXPECT_EQ(endpoint.requests().back().headers.get("Authorization"), "Bearer sk-stored");

  // Rebinding: checked as public, then the name leads to loopback; only the checked
  // address is dialled, so the loopback listener never sees the key.
  auto rebound =
      list({{"baseUrl", "https://rebind.zorvelle-fake.com:" + lport + "/v1"}, {"apiKey", "sk-rebind"}});
  ASSERT_EQ(rebound.status, 200) << rebound.body;
  EXPECT_EQ(endpoint.requests().back().headers.get("Authorization"), "Bearer sk-rebind");
  // The key went to the endpoint, never to the loopback listener.
  EXPECT_EQ(loopback.request_count(), 0u);

  // A redirect is the answer, not followed; so is a refusal.
  FakeHttpServer elsewhere(fake.ca().issue({kHost}));
  answer_models([&](const FakeRequest&) {
    return FakeResponse::redirect(307,
                                  "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/v1/models");
  });
  auto redirected = list({{"baseUrl", base()}, {"apiKey", "sk-list"}});
  // A 307 is reported as an endpoint failure with its status; the target server gets no request.
  EXPECT_EQ(redirected.status, 502);
  EXPECT_EQ(error_of(redirected)["code"], "endpoint_failed");
  EXPECT_EQ(error_of(redirected)["message"],
            "The endpoint answered HTTP 307. Check the address and the API key.");
  EXPECT_EQ(elsewhere.request_count(), 0u);
  answer_models([](const FakeRequest&) { return FakeResponse::text(401, R"({"error":"bad key"})"); });
  EXPECT_EQ(error_of(list({{"baseUrl", base()}}))["message"],
            "The endpoint answered HTTP 401. Check the address and the API key.");
  answer_models([](const FakeRequest&) { return FakeResponse::text(200, "<html>"); });
  // A 200 whose body is not a model list is its own failure.
  EXPECT_EQ(error_of(list({{"baseUrl", base()}}))["message"], "The endpoint did not return a model list.");

  // A key that would forge headers never reaches the endpoint.
  auto before = endpoint.request_count();
  auto forged = list({{"baseUrl", base()}, {"apiKey", "sk\r\nX-Injected: 1"}});
  EXPECT_EQ(error_of(forged)["message"],
            "Could not reach the endpoint: The API key contains a line break or another control character.");
  // The request count is unchanged: the bad key was refused before dialling.
  EXPECT_EQ(endpoint.request_count(), before);
}

TEST_F(CustomEndpoints, AccessRoutesPassOnAndMapTheBackendsAnswers) {
  start();
  backend.set_access(FakeSignIn::json(201, {{"status", "approved"}, {"anyEndpoint", true}}));
  auto got = engine->call("GET", "/engine/v1/custom-endpoint/access", std::nullopt, "studio");
  // The status and body are passed on to any app, yet only a 200 is stored.
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(json::parse(got.body), (json{{"status", "approved"}, {"anyEndpoint", true}}));
  // Stored only from a 200: the state still has no access.
  auto local = engine->call("POST", "/engine/v1/llm/source", json{{"source", "local"}});
  // Choosing the local source is used here only to read the state.
  EXPECT_EQ(json::parse(local.body)["customAccess"], nullptr);

  struct Case {
    FakeResponse answer;
    int status;
    std::string code, message;
  } cases[] = {
      {FakeSignIn::json(403, {{"error", "access_revoked"}}), 403, "access_revoked",
       "Your access was revoked. Contact support to appeal."},
      {FakeSignIn::json(400, {{"message", {{"error", "email_unverified"}}}}), 400, "email_unverified",
       "Verify your account email first, then send the request."},
      {FakeResponse::text(500, ""), 500, "request_failed", "The request failed (HTTP 500)."},
  };
  // The error code is taken from a top-level "error" or from one nested in "message"; an empty 500
  // becomes `request_failed` with the status in its text.
  for (const auto& c : cases) {
    backend.set_access(c.answer);
    auto r = engine->call("POST", "/engine/v1/custom-endpoint/access", json{{"reason", "work"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r)["code"], c.code);
    EXPECT_EQ(error_of(r)["message"], c.message);
  }
  // The request's reason is forwarded as the body.
  EXPECT_EQ(json::parse(backend.requests("/custom-endpoint/access").back().body), (json{{"reason", "work"}}));
  backend.set_access(FakeSignIn::json(201, {{"status", "approved"}, {"anyEndpoint", true}}));
  auto asked = engine->call("POST", "/engine/v1/custom-endpoint/access", json::object());
  // The POST answers 200 over a backend 201 and stores the access, unlike the GET.
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(
      json::parse(
          engine->call("POST", "/engine/v1/llm/source", json{{"source", "local"}}).body)["customAccess"],
      "approved");
  // Asking for access is refused to "studio", while reading it is allowed.
  EXPECT_EQ(engine->call("POST", "/engine/v1/custom-endpoint/access", json::object(), "studio").status, 403);
}

TEST_F(CustomEndpoints, AccountCopiesAndSigningOut) {
  start();
  auto state = engine->save({{"baseUrl", base()}, {"model", "m"}, {"apiKey", "sk-copy"}, {"effort", "high"}});
  std::string id = state["activeCustom"];
  std::mutex copy_mu;
  FakeResponse copy_answer = FakeResponse::text(200, "{}");
  bool block_disk_on_put = false;
  const fs::path llm = engine->llm_path(), aside = llm.string() + ".aside";
  backend.copies_of(id, [&](const FakeRequest& r) {
    std::lock_guard g(copy_mu);
    // Nothing can be renamed over a folder that holds something.
    if (block_disk_on_put && r.method == "PUT") {
      fs::rename(llm, aside);
      fs::create_directories(llm / "in-the-way");
    }
    return copy_answer;
  });
  auto path = "/engine/v1/llm/custom/" + id + "/account";

  auto on = engine->call("POST", path, json{{"on", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body)["custom"]["inAccount"], true);
  auto put = backend.requests("/custom-endpoint/stored/" + id).back();
  EXPECT_EQ(put.method, "PUT");
  // The uploaded copy carries the key, the default protocol, and a context length of 32768
  // although the save gave none.
  EXPECT_EQ(json::parse(put.body), (json{{"baseUrl", base()},
                                         {"protocol", "openai"},
                                         {"model", "m"},
                                         {"contextLength", 32768},
                                         {"effort", "high"},
                                         {"apiKey", "sk-copy"}}));

  // The backend fails while the edit re-uploads: saved here, the copy turned off.
  {
    std::lock_guard g(copy_mu);
    // The connection closes unanswered: a network failure, not an HTTP status.
    copy_answer = FakeResponse::close_without_answer();
  }
  auto saved =
      engine->call("POST", "/engine/v1/llm/custom", json{{"id", id}, {"baseUrl", base()}, {"model", "m2"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto after = json::parse(saved.body);
  EXPECT_EQ(after["custom"]["model"], "m2");
  EXPECT_EQ(after["custom"]["inAccount"], false);
  EXPECT_TRUE(after["accountError"].get<std::string>().starts_with(
      "Saved on this computer. The copy in your account was turned off: Could not reach Zorvelle: "))
      << after["accountError"];
  // After the failed upload the engine deleted the account copy.
  EXPECT_EQ(backend.requests("/custom-endpoint/stored/" + id).back().method, "DELETE");

  // The same, but turning the copy off cannot be saved: that failure is the answer.
  {
    std::lock_guard g(copy_mu);
    copy_answer = FakeResponse::text(200, "{}");
  }
  ASSERT_EQ(engine->call("POST", path, json{{"on", true}}).status, 200);
  {
    std::lock_guard g(copy_mu);
    copy_answer = FakeResponse::close_without_answer();
    block_disk_on_put = true;
  }
  auto unsaved =
      engine->call("POST", "/engine/v1/llm/custom", json{{"id", id}, {"baseUrl", base()}, {"model", "m3"}});
  // The local save fails too, so the request fails with 500 and the copy error is not reported.
  EXPECT_EQ(unsaved.status, 500) << unsaved.body;
  EXPECT_EQ(error_of(unsaved)["code"], "invalid_custom_endpoint");
  EXPECT_TRUE(error_of(unsaved)["message"].get<std::string>().starts_with("Could not save the model choice: "))
      << unsaved.body;
  {
    std::lock_guard g(copy_mu);
    block_disk_on_put = false;
  }
  // Restores the file moved aside.
  fs::remove_all(llm);
  fs::rename(aside, llm);

  // A redirect is an answer of its status, never followed.
  {
    std::lock_guard g(copy_mu);
    copy_answer = FakeResponse::redirect(307, "http://127.0.0.1:1/custom-endpoint/stored/" + id);
  }
  auto moved = engine->call("POST", path, json{{"on", true}});
  // The redirect is neither followed nor taken as success: 400 `store_failed` with the status in
  // the message.
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(error_of(moved), (json{{"code", "store_failed"}, {"message", "Zorvelle answered HTTP 307."}}));

  // Off with no copy in the account (404) succeeds.
  {
    std::lock_guard g(copy_mu);
    copy_answer = FakeSignIn::json(404, {{"error", "not_found"}});
  }
  // A 404 on PUT fails turning on; the same 404 on DELETE counts as already off.
  ASSERT_EQ(engine->call("POST", path, json{{"on", true}}).status, 400);
  auto off = engine->call("POST", path, json{{"on", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json::parse(off.body)["custom"]["inAccount"], false);
  EXPECT_EQ(backend.requests("/custom-endpoint/stored/" + id).back().method, "DELETE");
  // An unknown endpoint id gives 404.
  EXPECT_EQ(engine->call("POST", "/engine/v1/llm/custom/nope/account", json{{"on", true}}).status, 404);

  // Signing out: the next refresh forgets the access and the source turns local.
  ASSERT_EQ(engine->call("POST", "/engine/v1/llm/custom/" + id + "/use").status, 200);
  ASSERT_EQ(engine->call("POST", "/engine/v1/account/sign-out").status, 200);
  auto access_asks = backend.requests("/custom-endpoint/access").size();
  // Once signed out, using the endpoint is refused without asking the backend, and the saved
  // endpoints stay.
  auto use = engine->call("POST", "/engine/v1/llm/custom/" + id + "/use");
  EXPECT_EQ(use.status, 400);
  EXPECT_EQ(error_of(use)["message"], "Custom endpoints need approved access. Request it first.");
  EXPECT_EQ(backend.requests("/custom-endpoint/access").size(), access_asks);
  auto now = json::parse(engine->call("POST", "/engine/v1/llm/source", json{{"source", "local"}}).body);
  EXPECT_EQ(now["customAccess"], nullptr);
  EXPECT_EQ(now["customs"].size(), 1u);
  auto signed_out = engine->call("POST", path, json{{"on", true}});
  // Account copies need a signed-in account: 502.
  EXPECT_EQ(signed_out.status, 502);
  EXPECT_EQ(error_of(signed_out)["message"], "Sign in to Zorvelle Hub first.");
}

}  // namespace
