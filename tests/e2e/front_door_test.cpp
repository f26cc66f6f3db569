// The engine's front door, black-box: the real binary with its own HOME and port.
#include <engine_core/host/clients.hpp>
#include <io/sanitized.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Path of the engine binary under test, fixed when the test is built. Every launch in this file
// uses it, including the separate `register-client` runs that happen before the server starts.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;

// Fixture for one engine under its own temporary HOME and a free port. It registers the apps `hub`
// and `studio` before launching, so their client files already exist when the server starts.
class Engine {
 public:
  // With the default `--stay`, the status test reports a null `idleExitSecs`; an empty argument
  // list gives 120. The port variable is written into this copy of `env` last, so a caller's value
  // for it is replaced.
  explicit Engine(std::vector<std::string> args = {"--stay"}, std::map<std::string, std::string> env = {})
      : home_(make_temp_dir()), port_(free_port()) {
    // Each registration runs the binary as a one-off command against the same HOME and records the
    // secret that `as()` and `secret()` hand out later.
    for (const char* app : {"hub", "studio"}) register_app(app);
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<EngineProcess>(kBinary, args, home_, env);
    // The wait ends when the port opens or when the process dies. The second `running()` check
    // tells the two apart: if the engine exited early, the lambda returns true, `running()` is
    // false, and the constructor throws instead of handing back a dead engine.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }
  ~Engine() {
    // The process handle is released before its HOME is deleted, so the folder is not removed
    // under a live engine.
    proc_.reset();
    std::error_code ec;
    // The `error_code` overload keeps `remove_all` from throwing inside a destructor.
    fs::remove_all(home_, ec);
  }

  // Can be called after start, as the tinkery tests do. The running engine then only sees the new
  // file when its registry reloads the folder on a miss.
  void register_app(const std::string& app) {
    auto r = run_engine(kBinary, {"register-client", app}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    // The client file path is `<home>/.zorvelle/engine/clients/<app>.json`, the same folder the
    // later tests fill by hand.
    auto c =
        engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients" / (app + ".json")));
    // `value()` assumes the file parsed; the secret is kept per app name, and a later registration
    // of the same name replaces it.
    secrets_[app] = c.value().secret;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Host, API version and the app's secret.
  HeaderList as(const std::string& app) const {
    // Authorization is the last header on purpose: tests swap in a different secret through
    // `back().second`. `secrets_.at` throws `std::out_of_range` for an app that was never
    // registered.
    return {{"host", host()}, {"x-engine-api", "1"}, {"authorization", "Bearer " + secrets_.at(app)}};
  }
  HttpResponse call(std::string_view method, std::string_view target, const HeaderList& headers,
                    std::string_view body = {}) const {
    return http_call(port_, method, target, headers, body);
  }
  // Only the response head is read, so the event body stays unread on the connection for the
  // caller. A refused stream throws rather than returning a half-open connection.
  std::unique_ptr<HttpConn> open_stream(const std::string& app) const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", as(app)));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    return c;
  }
  // A stream past its hello and its own arrival.
  std::unique_ptr<HttpConn> open_ready_stream(const std::string& app) const {
    auto c = open_stream(app);
    // The first blank line ends the hello frame. The stream then reads up to its own
    // `app.connected` event and on to that frame's blank line, so the next `read_until` returns
    // only later events.
    c->read_until("\n\n");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }

  unsigned short port() const { return port_; }
  const fs::path& home() const { return home_; }
  const std::string& secret(const std::string& app) const { return secrets_.at(app); }
  EngineProcess& process() { return *proc_; }

 private:
  fs::path home_;
  // Members are initialized in declaration order, so `home_` and `port_` exist before `proc_` is
  // built from them in the constructor body.
  unsigned short port_;
  std::map<std::string, std::string> secrets_;
  // Declared last and reset first in the destructor. Null only between member construction and the
  // end of the constructor.
  std::unique_ptr<EngineProcess> proc_;
};

// The four CORS headers, checked together: in the gate table they are all present or all absent.
// Only the no-Origin test separates `vary` from the rest.
const char* const kCorsNames[] = {"access-control-allow-origin", "vary", "access-control-allow-headers",
                                  "access-control-allow-methods"};

// The table follows the gate's order of checks. Host comes first (421, no CORS headers), then a
// preflight answers 204 on any path, then the API version (426), then the secret (401), and only
// then routing (404/405).
TEST(FrontDoorGate, RefusesAndAdmitsInItsOrder) {
  Engine e;
  const auto port = std::to_string(e.port());
  const std::string secret = e.secret("hub");
  // The message names the engine's real port, so the expected body is built per run.
  const std::string wrong_host = R"({"error":{"code":"invalid_host","message":"Use http://127.0.0.1:)" +
                                 port + R"( to reach the Engine."}})";
  const std::string old_api =
      R"({"error":{"code":"unsupported_api_version","message":"Update the app or the Engine.","supported":{"max":1,"min":1}}})";
  const std::string no_secret =
      R"({"error":{"code":"unauthorized","message":"Missing or unknown client secret."}})";
  // A `body` of `nullopt` leaves the body unchecked, while an empty string requires an empty body.
  // `cors` says whether all four CORS headers must be present.
  struct Case {
    std::string name;
    std::string method, target;
    HeaderList headers;  // without Origin: every request below also carries one
    int status;
    std::optional<std::string> body;
    bool cors;
  };
  // An empty `host` sends no Host header at all, which is how the "no host" case is built. A
  // `nullopt` version or authorization leaves that header out.
  auto with = [&](std::string host, std::optional<std::string> api, std::optional<std::string> auth) {
    HeaderList h;
    if (!host.empty()) h.emplace_back("host", host);
    if (api) h.emplace_back("x-engine-api", *api);
    if (auth) h.emplace_back("authorization", *auth);
    return h;
  };
  const std::string ok_auth = "Bearer " + secret;
  // Read across the rows: `LOCALHOST` passes, so the host compare folds letter case. Ping is open
  // without a version header only at its exact path. A query string still reaches it, but a
  // trailing slash makes it an ordinary route needing a version and then a secret. Media GET
  // reaches routing (404) open, while HEAD and POST need a secret. The version accepts `+1` and
  // `01` but not `1.0`, `-1`, a lone `+` or an empty value. The scheme must be `Bearer` in that
  // case, and spaces around the secret are trimmed.
  std::vector<Case> cases = {
      {"host letters fold",
       "GET",
       "/engine/v1/status",
       with("LOCALHOST:" + port, "1", ok_auth),
       200,
       {},
       true},
      {"host without port", "GET", "/engine/v1/status", with("127.0.0.1", "1", ok_auth), 421, wrong_host,
       false},
      {"host ipv6", "GET", "/engine/v1/status", with("[::1]:" + port, "1", ok_auth), 421, wrong_host, false},
      {"no host", "GET", "/engine/v1/status", with("", "1", ok_auth), 421, wrong_host, false},
      {"preflight wrong host", "OPTIONS", "/engine/v1/status", with("localhost", {}, {}), 421, wrong_host,
       false},
      {"preflight anywhere", "OPTIONS", "/no/such/path", with(e.host(), {}, {}), 204, "", true},
      {"ping with query", "GET", "/engine/v1/ping?x=1", with(e.host(), {}, {}), 200, {}, true},
      {"ping trailing slash", "GET", "/engine/v1/ping/", with(e.host(), {}, {}), 426, old_api, true},
      {"ping trailing slash, version", "GET", "/engine/v1/ping/", with(e.host(), "1", {}), 401, no_secret,
       true},
      {"ping wrong method", "POST", "/engine/v1/ping", with(e.host(), {}, {}), 405, "", true},
      {"media get open", "GET", "/engine/v1/media/t/i/v", with(e.host(), {}, {}), 404, "", true},
      {"media head closed", "HEAD", "/engine/v1/media/t/i/v", with(e.host(), "1", {}), 401, {}, true},
      {"media post closed", "POST", "/engine/v1/media/t/i/v", with(e.host(), "1", {}), 401, no_secret, true},
      {"api +1", "GET", "/engine/v1/status", with(e.host(), "+1", ok_auth), 200, {}, true},
      {"api 01", "GET", "/engine/v1/status", with(e.host(), "01", ok_auth), 200, {}, true},
      {"api missing", "GET", "/engine/v1/status", with(e.host(), {}, ok_auth), 426, old_api, true},
      {"api empty", "GET", "/engine/v1/status", with(e.host(), "", ok_auth), 426, old_api, true},
      {"api 2", "GET", "/engine/v1/status", with(e.host(), "2", ok_auth), 426, old_api, true},
      {"api 1.0", "GET", "/engine/v1/status", with(e.host(), "1.0", ok_auth), 426, old_api, true},
      {"api -1", "GET", "/engine/v1/status", with(e.host(), "-1", ok_auth), 426, old_api, true},
      {"api lone +", "GET", "/engine/v1/status", with(e.host(), "+", ok_auth), 426, old_api, true},
      {"scheme lower case", "GET", "/engine/v1/status", with(e.host(), "1", "bearer " + secret), 401,
       no_secret, true},
      {"bare secret", "GET", "/engine/v1/status", with(e.host(), "1", secret), 401, no_secret, true},
      {"bearer blank", "GET", "/engine/v1/status", with(e.host(), "1", "Bearer    "), 401, no_secret, true},
      {"bearer unknown", "GET", "/engine/v1/status", with(e.host(), "1", "Bearer zor_eng_x"), 401, no_secret,
       true},
      {"padded secret",
       "GET",
       "/engine/v1/status",
       with(e.host(), "1", "Bearer   " + secret + "  "),
       200,
       {},
       true},
      {"unknown path, no secret", "GET", "/engine/v1/nope", with(e.host(), "1", {}), 401, no_secret, true},
      {"unknown path, secret", "GET", "/engine/v1/nope", with(e.host(), "1", ok_auth), 404, "", true},
  };
  // Each case runs against the same engine, so no case may change state that a later one depends
  // on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so the table can stay const while each request gains its `origin: null` header.
    auto headers = c.headers;
    headers.emplace_back("origin", "null");
    auto res = e.call(c.method, c.target, headers);
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body, *c.body);
    }
    // The only 405 here is POST on ping, which must name the methods ping allows.
    if (c.status == 405) {
      EXPECT_EQ(res.header("allow"), "GET, HEAD");
    }
    // The header name is streamed into the failure message, so a mismatch says which of the four
    // was wrong.
    for (const char* name : kCorsNames) EXPECT_EQ(res.has(name), c.cors) << name;
    if (c.cors) {
      // The sandboxed-frame origin `null` is echoed back verbatim, and the response varies by
      // Origin.
      EXPECT_EQ(res.header("access-control-allow-origin"), "null");
      EXPECT_EQ(res.header("vary"), "origin");
    }
  }
}

// Without an Origin header the allow-headers stay off. `Vary: origin` is still sent, so a cached
// answer to an Origin-less request is not reused for one that carries an Origin.
TEST(FrontDoorGate, NoOriginNoCorsHeadersButVaryByIt) {
  Engine e;
  auto res = e.call("GET", "/engine/v1/status", e.as("hub"));
  EXPECT_EQ(res.status, 200);
  for (const char* name : kCorsNames)
    if (std::string_view(name) != "vary") EXPECT_FALSE(res.has(name)) << name;
  EXPECT_EQ(res.header("vary"), "origin");
}

TEST(FrontDoorRoutes, PingIsOpenAndProvesWithTheAppsOwnSecret) {
  Engine e({"--stay"}, {{"ZORVELLE_BACKEND_URL", " https://backend.test/ "}});
  // Only Host is sent: no version header and no secret, yet ping answers 200.
  auto plain = e.call("GET", "/engine/v1/ping", {{"host", e.host()}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body,
            R"({"api":1,"backend":"https://backend.test","engine":"zorvelle","version":"0.1.31"})");

  // A 16-character nonce. The cases show that lengths 16 and 128 earn a proof, while 15, 129, a
  // nonce with a hyphen, or an unregistered app get none.
  const std::string n16 = "abcdefghijKLMN01";
  struct Case {
    std::string app, nonce;
    bool proof;
  } cases[] = {
      {"hub", n16, true},
      {"studio", std::string(128, 'z'), true},
      {"hub", n16.substr(1), false},
      {"hub", std::string(129, 'z'), false},
      {"hub", "abcdefgh-ijklmnop", false},
      {"ghost", n16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " " + c.nonce);
    auto res = e.call("GET", "/engine/v1/ping?app=" + c.app + "&nonce=" + c.nonce, {{"host", e.host()}});
    // `parse` throws on a non-JSON body, so every case must still answer JSON even when it
    // withholds the proof.
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body.contains("proof"), c.proof);
    if (c.proof) {
      // The proof is recomputed from the app's own secret with the library's `ping_proof`, so
      // `studio`'s answer could not have come from `hub`'s secret.
      EXPECT_EQ(body["proof"], engine_core::clients::ping_proof(e.secret(c.app), c.nonce));
    }
  }
  // A repeated `app` parameter is refused outright rather than one copy being picked.
  EXPECT_EQ(e.call("GET", "/engine/v1/ping?app=hub&app=hub", {{"host", e.host()}}).status, 400);
}

// All four routes answer `studio` with the same 403 body, including revoking `studio` itself and
// POST shutdown.
TEST(FrontDoorRoutes, HubOnlyRoutesRefuseOtherApps) {
  Engine e;
  const std::string refused = R"({"error":{"code":"hub_only","message":"Only Zorvelle Hub can do this."}})";
  for (auto [method, target] : {std::pair{"GET", "/engine/v1/clients"},
                                {"DELETE", "/engine/v1/clients/studio"},
                                {"DELETE", "/engine/v1/clients/hub"},
                                {"POST", "/engine/v1/shutdown"}}) {
    SCOPED_TRACE(target);
    auto res = e.call(method, target, e.as("studio"));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, refused);
  }
  // The follow-up checks prove the refused requests had no side effect: the engine did not stop.
  EXPECT_EQ(e.call("GET", "/engine/v1/status", e.as("studio")).status, 200);  // studio was not revoked
  EXPECT_TRUE(e.process().running());
}

TEST(FrontDoorRoutes, HubListsAndRevokesClients) {
  Engine e;
  // Registered after start, so the running engine learns of `tinkery` only when its registry
  // reloads the folder.
  e.register_app("tinkery");
  // The registry reads the folder again on a miss: the new app's first request does it.
  auto tinkery = e.as("tinkery");
  EXPECT_EQ(e.call("GET", "/engine/v1/status", tinkery).status, 200);
  auto list = nlohmann::json::parse(e.call("GET", "/engine/v1/clients", e.as("hub")).body);
  // Three entries come back: `hub` first and `tinkery` last. Registration order and name order
  // agree here, so this does not tell which one the list uses.
  ASSERT_EQ(list["clients"].size(), 3u);
  EXPECT_EQ(list["clients"][0]["app"], "hub");
  EXPECT_EQ(list["clients"][2]["app"], "tinkery");
  // `createdAt` is an unsigned number. Together with the two-field size check, each entry carries
  // only its app name and creation time.
  EXPECT_TRUE(list["clients"][0]["createdAt"].is_number_unsigned());
  EXPECT_EQ(list["clients"][0].size(), 2u);  // never the secret

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/engine/v1/clients/hub", 400,
       R"({"error":{"code":"cannot_revoke_hub","message":"The Hub cannot revoke itself."}})"},
      {"/engine/v1/clients/ghost", 200, R"({"revoked":false})"},
      {"/engine/v1/clients/..%2Fclients%2Fhub", 200, R"({"revoked":false})"},
      {"/engine/v1/clients/tinkery", 200, R"({"revoked":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = e.call("DELETE", c.target, e.as("hub"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // The headers captured before revocation now fail. The Hub still passes, which also shows the
  // encoded-path case left its client alone.
  EXPECT_EQ(e.call("GET", "/engine/v1/status", tinkery).status, 401);
  EXPECT_EQ(e.call("GET", "/engine/v1/status", e.as("hub")).status, 200);
}

TEST(FrontDoorRoutes, WrongSecretsReadNoClientFileAndNewOnesStillWorkAtOnce) {
  Engine e;
  auto clients = e.home() / ".zorvelle/engine/clients";
  // The 600 client files are written straight into the folder, not through `register-client`, to
  // make a full reload expensive.
  for (int i = 0; i < 600; ++i) {
    auto app = "app-" + std::to_string(i);
    write_file(clients / (app + ".json"),
               engine_core::clients::to_file_text({app, engine_core::clients::new_secret(), 1}));
  }
  ASSERT_EQ(e.call("GET", "/engine/v1/status", e.as("hub")).status, 200);
  // `rchar` in `/proc/<pid>/io` is the running total of bytes the process has read. Its digits
  // start 7 characters after the label, past `rchar: `.
  auto read_bytes = [&] {
    auto io = read_file("/proc/" + std::to_string(e.process().pid()) + "/io");
    return std::stoull(io.substr(io.find("rchar: ") + 7));
  };
  auto wrong = e.as("hub");
  // Authorization is the last header from `as()`, so this swaps in a secret no client has.
  wrong.back().second = "Bearer zor_eng_wrong";
  // The first miss after the folder changed reads it once.
  EXPECT_EQ(e.call("GET", "/engine/v1/status", wrong).status, 401);
  auto before = read_bytes();
  // `ASSERT` stops the loop at the first unexpected status, so the byte count below is only taken
  // after 100 genuine misses.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(e.call("GET", "/engine/v1/status", wrong).status, 401);
  // Re-reading 600 files for each would be some 10 MB.
  EXPECT_LT(read_bytes() - before, 1'000'000u);

  // Writing `tinkery`'s file changes the folder, so the next miss reloads it even after all the
  // cached misses above.
  e.register_app("tinkery");
  EXPECT_EQ(e.call("GET", "/engine/v1/status", e.as("tinkery")).status, 200);
}

TEST(FrontDoorRoutes, ALeftoverTempFileIsNoClient) {
  Engine e;
  auto clients = e.home() / ".zorvelle/engine/clients";
  // A well-formed secret for an app whose only file is the `.tmp` one.
  const std::string secret = "zor_eng_" + std::string(64, 'c');
  auto tmp = clients / "tinkery.json.tmp";
  write_file(tmp, engine_core::clients::to_file_text({"tinkery", secret, 1}));
  auto as_tinkery = e.as("hub");
  as_tinkery.back().second = "Bearer " + secret;
  // A file ending `.json.tmp` does not count as a client, even with valid contents.
  EXPECT_EQ(e.call("GET", "/engine/v1/status", as_tinkery).status, 401);
  EXPECT_FALSE(fs::exists(tmp)) << "an abandoned registration is swept away";
  auto list = nlohmann::json::parse(e.call("GET", "/engine/v1/clients", e.as("hub")).body);
  // Only `hub` and `studio` remain listed after the sweep.
  EXPECT_EQ(list["clients"].size(), 2u);
}

TEST(FrontDoorRoutes, StatusReportsTheIdleExit) {
  Engine stay;
  auto s = nlohmann::json::parse(stay.call("GET", "/engine/v1/status", stay.as("studio")).body);
  // A `--stay` engine reports no idle exit. `caller` names the app whose secret was used.
  EXPECT_TRUE(s["idleExitSecs"].is_null());
  EXPECT_EQ(s["caller"], "studio");
  EXPECT_EQ(s["pid"], stay.process().pid());
  EXPECT_EQ(s["version"], "0.1.31");

  // An empty argument list drops `--stay`. This engine reports a 120-second idle exit and, idle,
  // no connections, no jobs and no hold for apps.
  Engine idle(std::vector<std::string>{});
  auto i = nlohmann::json::parse(idle.call("GET", "/engine/v1/status", idle.as("hub")).body);
  EXPECT_EQ(i["idleExitSecs"], 120);
  EXPECT_EQ(i["connections"], 0);
  EXPECT_EQ(i["jobs"], 0);
  EXPECT_EQ(i["heldForApps"], false);
}

TEST(FrontDoorStream, OpensWithHelloThenItsOwnArrivalAndIsCounted) {
  Engine e;
  auto first = e.open_stream("studio");
  // The hello frame is matched byte for byte, including the blank line that ends it.
  EXPECT_EQ(first->read_until("\n\n"), "event: hello\ndata: {\"api\":1,\"version\":\"0.1.31\"}\n\n");
  auto arrival = first->read_until("\n\n");
  // The frame is compared only up to its `"at":` field, whose time differs each run; the app's
  // name is checked in what follows.
  EXPECT_EQ(arrival.substr(0, arrival.find("\"at\":")),
            "event: app.connected\ndata: {\"kind\":\"app.connected\",");
  EXPECT_NE(arrival.find(",\"data\":{\"app\":\"studio\"}}\n\n"), std::string::npos);

  // Counts are read through `hub`'s status while the streams belong to `studio`.
  auto connections = [&] {
    return nlohmann::json::parse(e.call("GET", "/engine/v1/status", e.as("hub")).body)["connections"];
  };
  auto second = e.open_ready_stream("studio");
  EXPECT_EQ(connections(), 2);
  // The first stream sees the second one arrive: events reach every open stream.
  EXPECT_NE(first->read_until("\n\n").find("event: app.connected"), std::string::npos);
  // Dropping the connection closes the second stream. The count falls back to 1 only after the
  // engine notices, hence the wait.
  second.reset();
  EXPECT_TRUE(eventually([&] { return connections() == 1; }));
}

// The idle watch never ends the engine while a stream is open (its own tests, on a fake
// clock, show that); here: a stream counts while open, and its end lets the engine idle out.
TEST(FrontDoorStream, AnOpenStreamHoldsOffTheIdleExit) {
  // No `--stay` and a 3-second idle time, so the engine ends on its own soon after the stream
  // closes; 15 seconds leaves room for that.
  Engine e(std::vector<std::string>{}, {{"ZORVELLE_ENGINE_IDLE_SECS", "3"}});
  auto stream = e.open_ready_stream("hub");
  // The open stream is counted as one connection.
  EXPECT_EQ(nlohmann::json::parse(e.call("GET", "/engine/v1/status", e.as("hub")).body)["connections"], 1);
  stream.reset();
  // `wait` yields no value on timeout, which the `ASSERT` turns into a failure before `done` is
  // used.
  auto done = e.process().wait(std::chrono::seconds(15));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
  // Only the text after the first space of the last log line is compared, which drops the line's
  // leading field.
  EXPECT_EQ(log_lines(e.home()).back().substr(log_lines(e.home()).back().find(' ') + 1), "stopped (idle)");
}

TEST(FrontDoorStream, ShutdownTellsOpenStreamsAndStops) {
  Engine e(std::vector<std::string>{});
  auto stream = e.open_ready_stream("hub");
  // The request body is ignored by the shutdown route.
  auto res = e.call("POST", "/engine/v1/shutdown", e.as("hub"), "ignored body");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"stopping":true})");
  // Open streams are told before the engine stops. The frame's time field is cut off as in the
  // arrival test.
  auto frame = stream->read_until("\n\n");
  EXPECT_EQ(frame.substr(0, frame.find("\"at\":")),
            "event: engine.stopping\ndata: {\"kind\":\"engine.stopping\",");
  // The reason string is the same one the final log line carries.
  EXPECT_NE(frame.find(",\"data\":{\"reason\":\"requested by the Hub\"}}\n\n"), std::string::npos);
  auto done = e.process().wait(std::chrono::seconds(15));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0);
  // The last log line must carry the reason given in the stopping event.
  auto last = log_lines(e.home()).back();
  EXPECT_EQ(last.substr(last.find(' ') + 1), "stopped (requested by the Hub)");
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Counts the entries in `/proc/<pid>/fd`. It returns 0 when that folder cannot be opened, for
// instance once the process is gone, which keeps the caller's wait polling instead of failing.
std::size_t open_descriptors(int pid) {
  std::error_code ec;
  auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

// The accept loop's wait is shown in process (the server's tests); here: the real engine
// with every descriptor taken stays up and serves again once connections close. A set number of
// workers, so the descriptors left for connections do not depend on this machine's cores.
// Not under the sanitizers: their runtimes need descriptors of their own while the program
// runs (UBSan's type check opens a pipe to test memory for each type it has not cached), so
// with the table full they report faults that are not there.
TEST(FrontDoorServer, OutOfDescriptorsTheAcceptLoopWaitsAndRecovers) {
  // Skipped whenever the engine runs under a sanitizer runtime.
  if (io::sanitized_process()) GTEST_SKIP() << "needs an engine whose runtime opens no descriptors";
  auto home = make_temp_dir();
  auto port = free_port();
  // The shell lowers the descriptor limit to 96, then `exec` replaces itself with the engine,
  // passed in as `$0`. The engine keeps the shell's pid and inherits the limit. Sixteen workers
  // fix how many descriptors the engine holds before any connection.
  EngineProcess engine("/bin/sh", {"-c", "ulimit -n 96 && exec \"$0\" --stay", kBinary.string()}, home,
                       {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}, {"ZORVELLE_ENGINE_WORKERS", "16"}});
  ASSERT_TRUE(eventually([&] { return port_open(port); }));
  std::vector<std::unique_ptr<HttpConn>> hogs;
  // 140 connections are more than the 96 the limit allows, so the table fills and later connects
  // wait in the listen queue.
  for (int i = 0; i < 140; ++i) hogs.push_back(std::make_unique<HttpConn>(port));
  // Waits until the engine's table is full. Had the table never filled, the recovery check below
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return open_descriptors(engine.pid()) >= 96; })) << "the table never filled";
  EXPECT_TRUE(engine.running());
  // Closing every hog frees descriptors, and the accept loop must pick up connections again by
  // itself.
  hogs.clear();
  auto res = eventually([&] {
    try {
      // While the table is still draining, a connect or read can fail and throw. That attempt
      // counts as not yet recovered.
      return http_call(port, "GET", "/engine/v1/ping", {{"host", "127.0.0.1:" + std::to_string(port)}})
                 .status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  EXPECT_TRUE(res);
  EXPECT_TRUE(engine.running());
  // There is no fixture here, so the test stops the engine and removes the HOME itself.
  engine.signal(SIGINT);
  engine.wait();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
