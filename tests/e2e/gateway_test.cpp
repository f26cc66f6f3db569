// The connected-apps gateway, black-box: the real binary with its files laid in
// HOME/.zorvelle/apps, a registry signed with a throwaway key, and browsers played by the
// test client's Host, Origin and preflight headers.
#include <engine_process.hpp>
#include <http_client.hpp>
#include <registry_fixture.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// One signer is shared by every test, and the engine receives its public key through the
// environment, so registries signed here pass the engine's signature check.
const CatalogSigner signer(21);
// This is the origin that the fixture's registry lists for its app. Requests send it as the
// browser's Origin, and CORS answers are expected to echo it back.
const std::string kOrigin = "https://writer.example";

// Each instance takes its own free port, so engines started in different tests or cases never
// collide.
struct Gateway {
  unsigned short port = free_port();
  // The engine is told to listen on the test port and to verify registries with the test signer's
  // key.
  std::map<std::string, std::string> env() const {
    return {{"ZORVELLE_TEST_GATEWAY_PORT", std::to_string(port)},
            {"ZORVELLE_TEST_REGISTRY_KEY", signer.key_base64()}};
  }
  // This is the Host header a browser would send to this gateway. The Host checks below accept it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// This builds the error envelope the gateway returns. The responses are compared byte for byte, so
// the compact dump and nlohmann's sorted keys (code, message, type) must match the gateway's own
// output exactly.
std::string error_json(std::string_view code, std::string_view message, std::string_view type) {
  return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

// The client's header names are matched in lowercase. A response with any `access-control-*`
// header or a `vary` header counts as carrying CORS.
bool has_cors(const HttpResponse& r) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [](auto& h) { return h.first.starts_with("access-control-") || h.first == "vary"; });
}

// Only a settings file holding an object whose "enabled" is the boolean true turns the listener
// on. Extra keys are tolerated. A missing key, the string "true" or trailing text all leave the
// gateway off.
TEST(GatewayE2e, SettingsFileDecidesWhetherTheGatewayListens) {
  struct Case {
    const char* settings;
    bool listens;
  };
  const Case cases[] = {
      {R"({"enabled":true})", true},    {R"({"enabled":true,"x":1})", true},     {"{}", false},
      {R"({"enabled":"true"})", false}, {R"({"enabled":true} and more)", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh home, so no settings file carries over from an earlier case.
    TempHome home;
    write_file(home.data_root() / "apps/settings.json", c.settings);
    Gateway gw;
    RunningEngine engine(home.path(), gw.env());
    if (c.listens) {
      EXPECT_TRUE(eventually([&] { return port_open(gw.port); })) << c.settings;
    } else {
      // Answered only once the router serves, which is after the gateway was loaded.
      ASSERT_EQ(engine.call("GET", "/engine/v1/status").status, 200);
      // The port is checked only after the status call succeeded, so a closed port means the
      // gateway stayed off, not that it was still starting.
      EXPECT_FALSE(port_open(gw.port)) << c.settings;
    }
  }
}

TEST(GatewayE2e, HubRoutesAndConsentWhileSignedOut) {
  TempHome home;
  Gateway gw;
  RunningEngine engine(home.path(), gw.env());
  // With no files in the home, the state reports the gateway disabled, with empty grant, pending
  // and client lists. Its port field reads 48488 even though the test overrides the listening
  // port.
  auto fresh = engine.call("GET", "/engine/v1/gateway");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body,
            R"({"enabled":false,"running":false,"port":48488,"error":null,"userId":null,"registry":null,)"
            R"("registryError":null,"grants":[],"pending":[],"publicClientIds":[],"signed":true})");

  const std::string signed_out = "Sign in to Zorvelle Hub to load your apps.";
  // Turning the gateway on works while signed out. The registry cannot load, which shows up as
  // registryError in the reply rather than as a failed call.
  auto on = engine.call("POST", "/engine/v1/gateway/enabled", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body)["enabled"], true);
  EXPECT_EQ(json::parse(on.body)["registryError"], signed_out);
  // The settings file is rewritten pretty-printed with two-space indentation and holds only the
  // "enabled" key.
  EXPECT_EQ(read_file(home.data_root() / "apps/settings.json"), "{\n  \"enabled\": true\n}");
  ASSERT_TRUE(eventually([&] { return port_open(gw.port); }));

  auto sync = engine.call("POST", "/engine/v1/gateway/sync");
  EXPECT_EQ(sync.status, 502);
  EXPECT_EQ(sync.body, error_body("registry_failed", signed_out));
  // An unknown request id is answered as expired (410), not as missing.
  auto decided = engine.call("POST", "/engine/v1/gateway/requests/nope", R"({"allow":true})");
  EXPECT_EQ(decided.status, 410);
  EXPECT_EQ(decided.body, error_body("request_expired", "This request expired. Ask the app to connect again."));
  // Revoking a grant that does not exist still succeeds. The reply is the same state document that
  // GET returns.
  auto revoked = engine.call("DELETE", "/engine/v1/gateway/grants/x");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, engine.call("GET", "/engine/v1/gateway").body);

  // The consent endpoints read their bodies before anything else, then the registry.
  const std::string challenge(43, 'c');
  const std::string bad_challenge =
      "code_challenge must be the base64url SHA-256 of a 43-128 character code_verifier (method S256).";
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // A 43-character challenge is the length of an unpadded base64url SHA-256. The cases reject a
  // method other than S256, a 42-character challenge and a 65-character client_id, each before the
  // sign-in check. Only a valid request reaches the 503.
  const Case cases[] = {
      {"/auth/request", R"({"client_id":"a","code_challenge":")" + challenge + R"(","code_challenge_method":"plain"})",
       400, error_json("invalid_request", bad_challenge, "invalid_request_error")},
      {"/auth/request", R"({"client_id":"a","code_challenge":")" + challenge.substr(1) + R"("})", 400,
       error_json("invalid_request", bad_challenge, "invalid_request_error")},
      {"/auth/request", R"({"client_id":")" + std::string(65, 'a') + R"(","code_challenge":")" + challenge + R"("})",
       400, error_json("invalid_request", "client_id is not valid.", "invalid_request_error")},
      {"/auth/request", R"({"client_id":"a","code_challenge":")" + challenge + R"("})", 503,
       error_json("not_signed_in", "Sign in to Zorvelle Hub to let apps connect.", "api_error")},
      {"/auth/token", "{}", 400,
       json{{"error", "invalid_request"}, {"error_description", "Send the token request as JSON."}}.dump()},
      {"/auth/token", R"({"grant_type":"x"})", 503,
       error_json("not_signed_in", "Sign in to Zorvelle Hub to let apps connect.", "api_error")},
  };
  for (const auto& c : cases) {
    auto r = http_call(gw.port, "POST", c.path, {{"host", gw.host()}, {"origin", kOrigin}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  // Turning the gateway off closes the port, possibly after a delay, hence `eventually`, and
  // rewrites the settings file.
  auto off = engine.call("POST", "/engine/v1/gateway/enabled", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["enabled"], false);
  EXPECT_TRUE(eventually([&] { return !port_open(gw.port); }));
  EXPECT_EQ(read_file(home.data_root() / "apps/settings.json"), "{\n  \"enabled\": false\n}");
}

// The fixture writes enabled settings, a registry signed for user-1 with one app, and a grants
// file, all before the engine starts so that it reads them at startup. Each test begins only once
// the port accepts connections.
class GatewayServing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto apps = home.data_root() / "apps";
    write_file(apps / "settings.json", R"({"enabled":true})");
    // The app lists two origins, one carrying a path. Its only scope is chat.
    auto payload = registry_payload(
        "user-1", 4'000'000'000'000,
        {registry_app("web-app", "Writer", "web", {kOrigin, "https://other.example/x"}, {"chat"})});
    write_file(apps / "registry.json", signed_registry(signer, payload.dump()));
    // One grant lacks "day": the whole file does not read.
    write_file(apps / "grants.json",
               R"({"users":{"user-1":{"web-app":{"scopes":["chat"],"allowedAt":1,"requestsToday":0,)"
               R"("refresh":[{"hash":"ab","exp":9}]}}}})");
    // The engine is created here, not as a plain member, so that it starts after the files above
    // exist.
    engine = std::make_unique<RunningEngine>(home.path(), gw.env());
    ASSERT_TRUE(eventually([&] { return port_open(gw.port); }));
  }

  HttpResponse call(std::string_view method, std::string_view target, HeaderList headers,
                    std::string_view body = {}) {
    return http_call(gw.port, method, target, headers, body);
  }

  TempHome home;
  Gateway gw;
  // Members are destroyed in reverse order, so the engine stops before the gateway and the
  // temporary home are torn down.
  std::unique_ptr<RunningEngine> engine;
};

TEST_F(GatewayServing, HostMustNameTheGatewayOnLoopback) {
  // Host matching ignores the case of the name and accepts localhost alongside 127.0.0.1.
  auto ok = call("GET", "/", {{"host", "LOCALHOST:" + std::to_string(gw.port)}, {"origin", kOrigin}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["name"], "Zorvelle local API");
  EXPECT_EQ(ok.header("access-control-allow-origin"), kOrigin);

  const std::string refused =
      error_json("invalid_host", "Use http://127.0.0.1:48488 to reach Zorvelle.", "invalid_request_error");
  // Refused hosts are: a missing port, IPv6 loopback, the wrong port, and no Host header at all.
  // Each gets 421 with no CORS headers, even for a listed origin. The message names port 48488,
  // not the test port.
  const std::optional<std::string> hosts[] = {"127.0.0.1", "[::1]:" + std::to_string(gw.port),
                                              "127.0.0.1:" + std::to_string(gw.port + 1), std::nullopt};
  for (const auto& host : hosts) {
    HeaderList h{{"origin", kOrigin}};
    if (host) h.emplace_back("host", *host);
    auto r = call("GET", "/", h);
    EXPECT_EQ(r.status, 421) << host.value_or("(none)");
    EXPECT_EQ(r.body, refused);
    EXPECT_FALSE(has_cors(r)) << host.value_or("(none)");
  }
}

TEST_F(GatewayServing, PreflightOnlyForListedOrigins) {
  // An origin with trailing slashes still matches the listed one, and the reply echoes the listed
  // form without them.
  auto ok = call("OPTIONS", "/v1/chat/completions", {{"host", gw.host()}, {"origin", kOrigin + "//"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(ok.header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(ok.header("access-control-max-age"), "600");
  EXPECT_EQ(ok.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(ok.header("vary"), "Origin");

  // The headers a page asks for come back when each is harmless (the OpenAI library's own);
  // one other name, or a malformed one, gets the API's own two, which the browser refuses.
  struct Asked {
    std::string headers, allowed;
  } asked[] = {
      {"authorization,content-type,x-stainless-arch,x-stainless-lang,x-stainless-os,"
       "x-stainless-package-version,x-stainless-retry-count,x-stainless-runtime,x-stainless-runtime-version,"
       "x-stainless-timeout",
       "authorization, content-type, x-stainless-arch, x-stainless-lang, x-stainless-os, "
       "x-stainless-package-version, x-stainless-retry-count, x-stainless-runtime, "
       "x-stainless-runtime-version, x-stainless-timeout"},
      {" Authorization , OpenAI-Organization,openai-project,idempotency-key,,accept",
       "authorization, openai-organization, openai-project, idempotency-key, accept"},
      {"authorization,x-engine-api", "authorization, content-type"},
      {"authorization,cookie", "authorization, content-type"},
      {"x-stainless-a b", "authorization, content-type"},
      {"", "authorization, content-type"},
  };
  for (const auto& a : asked) {
    auto r = call("OPTIONS", "/v1/models",
                  {{"host", gw.host()}, {"origin", kOrigin}, {"access-control-request-headers", a.headers}});
    EXPECT_EQ(r.status, 204) << a.headers;
    EXPECT_EQ(r.header("access-control-allow-headers"), a.allowed) << a.headers;
  }

  // The literal "null", an unlisted origin and "///" are all refused with 403, an empty body and
  // no CORS headers.
  for (const char* origin : {"null", "https://unlisted.example", "///"}) {
    auto r = call("OPTIONS", "/v1/models", {{"host", gw.host()}, {"origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.body, "") << origin;
    EXPECT_FALSE(has_cors(r)) << origin;
  }
}

TEST_F(GatewayServing, BodiesAreReadUpToFourMebibytes) {
  const HeaderList h{{"host", gw.host()}, {"origin", kOrigin}};
  // 4,194,304 bytes is exactly 4 MiB and is still read; the 404 comes from routing. One byte more
  // gets 413, which still carries CORS for the listed origin.
  auto read = call("POST", "/v1/models", h, std::string(4'194'304, 'a'));
  EXPECT_EQ(read.status, 404);
  auto refused = call("POST", "/v1/models", h, std::string(4'194'305, 'a'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body,
            error_json("request_too_large", "The request body is too large.", "invalid_request_error"));
  EXPECT_EQ(refused.header("access-control-allow-origin"), kOrigin);
}

TEST_F(GatewayServing, OnlyExactRoutes) {
  const std::string not_found = error_json(
      "not_found", "Zorvelle offers only /v1/models, /v1/chat/completions and /v1/images/generations.",
      "not_found_error");
  const HeaderList h{{"host", gw.host()}};
  // A trailing slash is not tolerated. A wrong method on a known path, a consent path with GET,
  // and HEAD on the root all get the same not-found answer.
  auto without_origin = call("GET", "/v1/models/", h);
  EXPECT_EQ(without_origin.body, not_found);
  // No CORS headers without an origin, but caches must still tell the two apart.
  EXPECT_FALSE(without_origin.has("access-control-allow-origin"));
  EXPECT_EQ(without_origin.header("vary"), "Origin");
  EXPECT_EQ(call("PUT", "/v1/models", h).body, not_found);
  EXPECT_EQ(call("GET", "/auth/token", h).body, not_found);
  auto head = call("HEAD", "/", h);
  EXPECT_EQ(head.status, 404);
}

TEST_F(GatewayServing, BearerHeaderThenSignIn) {
  // The scheme must be exactly "Bearer". Its form is checked before sign-in, so a well-formed
  // token reaches the 503.
  auto malformed = call("GET", "/v1/models", {{"host", gw.host()}, {"authorization", "BEARER x"}});
  EXPECT_EQ(malformed.status, 401);
  EXPECT_EQ(malformed.body,
            error_json("invalid_token",
                       "Send the access token as \"Authorization: Bearer ...\". Get one with /auth/request.",
                       "authentication_error"));
  auto unsigned_in = call("GET", "/v1/models", {{"host", gw.host()}, {"authorization", "Bearer x"}});
  EXPECT_EQ(unsigned_in.status, 503);
  EXPECT_EQ(unsigned_in.body,
            error_json("not_signed_in", "Sign in to Zorvelle Hub to let apps connect.", "api_error"));
}

TEST_F(GatewayServing, UnreadableGrantsAreKeptAside) {
  auto apps = home.data_root() / "apps";
  // At startup the unreadable grants file is moved aside to grants.json.bad with its contents
  // kept, not deleted. Exactly one gateway log line reports this.
  EXPECT_FALSE(fs::exists(apps / "grants.json"));
  EXPECT_NE(read_file(apps / "grants.json.bad").find("\"hash\":\"ab\""), std::string::npos);
  auto lines = log_lines(home.path());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(" gateway: ") != std::string::npos; }),
            1);
}

}  // namespace
