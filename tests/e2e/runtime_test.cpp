// The local runtime through the real engine: start, log, proxy, and that no runtime
// outlives its engine. The fake runtime plays the runtime on this test program's own port,
// and on the runtime's fixed port in the one test about that port.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

const fs::path kBinary = ZORVELLE_ENGINE_BIN;

// Registers the Hub, then runs the binary on a free port passed through ZORVELLE_ENGINE_PORT.
// Every call carries the Hub's secret.
class Engine {
 public:
  // "--stay" is the default. The idle case below leaves it out, so that the idle timeout can end
  // the engine.
  explicit Engine(const fs::path& home, std::vector<std::string> args = {"--stay"},
                  std::map<std::string, std::string> env = {})
      : home_(home), port_(free_port()) {
    auto r = run_engine(kBinary, {"register-client", "hub"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    secret_ = engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients/hub.json"))
                  .value()
                  .secret;
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<EngineProcess>(kBinary, args, home_, env);
    // Waits for either the port to open or the process to exit, then checks again. An engine that
    // exited fails at once instead of after the timeout.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }

  // Also used on its own by tests that write raw requests over HttpConn.
  HeaderList hub() const {
    return {{"host", "127.0.0.1:" + std::to_string(port_)},
            {"x-engine-api", "1"},
            {"authorization", "Bearer " + secret_}};
  }
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    HeaderList extra = {}) const {
    auto h = hub();
    // Extra headers come after the Hub's; the proxy test uses them to check that x-engine headers
    // are not forwarded.
    h.insert(h.end(), extra.begin(), extra.end());
    return http_call(port_, method, target, h, body);
  }
  // The status is not checked, so a non-JSON answer throws here.
  json status() const { return json::parse(call("GET", "/engine/v1/status").body); }
  unsigned short port() const { return port_; }
  EngineProcess& process() { return *proc_; }

 private:
  fs::path home_;
  unsigned short port_;
  std::string secret_;
  std::unique_ptr<EngineProcess> proc_;
};

fs::path runtime_dir(const TempHome& home) {
  // The versioned runtime folder under the data root. The version matches the one the engine
  // reports in its status.
  return home.data_root() / "engine" / "runtime" / "ollama-v0.35.1";
}

std::string error_body(std::string_view code, std::string_view message) {
  // nlohmann::json keeps object members sorted by key, so code comes before message in this dump.
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// Where the engines of this test program start and reach the runtime.
std::string runtime_host() { return "127.0.0.1:" + std::to_string(runtime_port()); }

// Starts the runtime through the engine: the fake's report of its one start.
json start_once(Engine& e, const FakeRuntime& fake) {
  // Throws instead of asserting, because gtest's ASSERT macros can only be used in functions
  // returning void.
  auto res = e.call("POST", "/engine/v1/runtime/start");
  auto starts = fake.starts();
  if (res.status != 200 || starts.size() != 1)
    throw std::runtime_error("the runtime start answered " + std::to_string(res.status) + " after " +
                             std::to_string(starts.size()) + " starts: " + res.body);
  // The fake's record of a start holds its env, pid, parent pid and inherited descriptors.
  return starts[0];
}

// One 100-byte log line.
std::string fmt_line(int i) {
  auto s = "line " + std::to_string(i) + " ";
  s.resize(99, '.');
  return s + "\n";
}

class RuntimeE2E : public ::testing::Test {
 protected:
  // A held runtime port fails the test rather than skipping it, because a runtime left from
  // another test would skew every check.
  RuntimeE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  TempHome home;
};

// The runtime's own port: an engine without the port seam starts the runtime there and
// reports it. Under the machine-wide runtime lock; with a program that ignores that lock
// listening there, there is nothing to test.
class RuntimeFixedPortE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when some program already listens on the fixed port, since the engine could not start
    // a runtime there.
    if (port_open(kRuntimePort))
      GTEST_SKIP() << "another program listens on 48500 without taking /tmp/zorvelle-runtime.lock";
    ASSERT_TRUE(runtime_port_free()) << "something else holds the runtime port";
  }
  FixedRuntimePort fixed;
  TempHome home;
};

TEST_F(RuntimeFixedPortE2E, AnEngineWithoutThePortSeamRunsTheRuntimeOn48500) {
  FakeRuntime fake(runtime_dir(home));
  Engine e(home.path());
  auto start = start_once(e, fake);
  // The runtime is told the fixed port, and the test-only port variable never reaches its
  // environment.
  EXPECT_EQ(start["env"]["OLLAMA_HOST"], "127.0.0.1:48500");
  EXPECT_FALSE(start["env"].contains("ZORVELLE_TEST_RUNTIME_PORT"));
  EXPECT_TRUE(port_open(kRuntimePort));
  EXPECT_EQ(e.status()["runtime"]["port"], 48500);
}

TEST_F(RuntimeE2E, WithoutARuntimeNothingStarts) {
  Engine e(home.path());
  auto res = e.call("POST", "/engine/v1/runtime/start");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, error_body("runtime_not_installed", "Install the local runtime first."));
  // The allowed tags route waits on installation like start does, while the chat route is refused
  // with 403 before installation is considered.
  EXPECT_EQ(e.call("GET", "/ollama/api/tags").status, 409);
  EXPECT_EQ(e.call("GET", "/ollama/api/chat").status, 403) << "a refused call is refused first";
  EXPECT_FALSE(port_open(runtime_port()));
  EXPECT_EQ(e.status()["runtime"], (json{{"installed", false},
                                         {"installing", false},
                                         {"port", runtime_port()},
                                         {"running", false},
                                         {"version", "v0.35.1"}}));
  // Unloading with nothing running still reports success.
  EXPECT_EQ(e.call("POST", "/engine/v1/runtime/unload").body, R"({"unloaded":true})");
}

TEST_F(RuntimeE2E, ConcurrentStartsSpawnOneRuntimeFromBin) {
  FakeRuntime fake(runtime_dir(home), json::object(), /*in_bin=*/true);
  Engine e(home.path());
  // Two starts race; both must answer running, and the fake must see only one spawn.
  auto a = std::async(std::launch::async, [&] { return e.call("POST", "/engine/v1/runtime/start"); });
  auto b = std::async(std::launch::async, [&] { return e.call("POST", "/engine/v1/runtime/start"); });
  for (auto* f : {&a, &b}) {
    auto res = f->get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"running":true})");
  }
  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["env"]["OLLAMA_HOST"], runtime_host());
  EXPECT_EQ(starts[0]["env"]["OLLAMA_MODELS"], (home.data_root() / "models").string());
  // The engine's pid is the runtime's parent, so the runtime runs as the engine's direct child.
  EXPECT_EQ(starts[0]["ppid"], e.process().pid());
  EXPECT_EQ(starts[0]["inherited_fds"], json::array())
      << "no socket or file of the engine leaks into the runtime";
  EXPECT_EQ(e.status()["runtime"], (json{{"installed", true},
                                         {"installing", false},
                                         {"port", runtime_port()},
                                         {"running", true},
                                         {"version", "v0.35.1"}}));
}

TEST_F(RuntimeE2E, AStaleRuntimeIsReplacedAndAForeignServerIsUsed) {
  FakeRuntime fake(runtime_dir(home));
  {
    // Named "ollama" but not the engine's child: a leftover to replace.
    FakeRuntime stale_copy(home.path() / "elsewhere");
    // A runtime-named program that is not the engine's child, listening on the runtime port. The
    // engine must end it and start its own.
    EngineProcess stale(stale_copy.program(), {"serve"}, home.path(), {{"OLLAMA_HOST", runtime_host()}});
    ASSERT_TRUE(eventually([] { return port_open(runtime_port()); }));
    // The program file is gone while the process runs, and the engine must still recognise it by
    // name.
    fs::remove(stale_copy.program());  // replaced by an update since it started: still an "ollama"
    Engine e(home.path());
    EXPECT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200);
    auto ended = stale.wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended.has_value()) << "the stale runtime was not ended";
    // EngineProcess reports a death by signal as 128 plus the signal number; the stale runtime was
    // killed, not asked to stop.
    EXPECT_EQ(ended->status, 128 + SIGKILL);
    EXPECT_EQ(fake.starts().size(), 1u);
    // The engine is stopped so its runtime ends and the port is free for the second half.
    e.process().signal(SIGTERM);
    ASSERT_TRUE(e.process().wait().has_value());
  }
  ASSERT_TRUE(runtime_port_free());
  {
    auto other = home.path() / "other";
    fs::create_directories(other);
    // A server under another program name on the runtime port is used as it is, not replaced.
    fs::copy_file(fake_ollama_program(), other / "llama-server");
    EngineProcess foreign(other / "llama-server", {}, home.path(), {{"OLLAMA_HOST", runtime_host()}});
    ASSERT_TRUE(eventually([] { return port_open(runtime_port()); }));
    Engine e(home.path());
    EXPECT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200);
    EXPECT_TRUE(foreign.running()) << "a server with another name is used as it is";
    EXPECT_EQ(fake.starts().size(), 1u) << "no second runtime was spawned";
  }
}

TEST_F(RuntimeE2E, ARuntimeThatExitsAtOnceIsReportedWithItsLog) {
  FakeRuntime fake(runtime_dir(home), {{"output", {"Error: could not load the GPU library"}}, {"exit", 1}});
  // Output left by an earlier start must not show up: after this start, the log holds only the new
  // run's output.
  write_file(home.data_root() / "engine" / "logs" / "ollama.log", "left from the last start\n");
  Engine e(home.path());
  auto res = e.call("POST", "/engine/v1/runtime/start");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(
      res.body,
      error_body("runtime_unavailable",
                 "The local runtime stopped right after starting. See ~/.zorvelle/engine/logs/ollama.log."));
  auto log = e.call("GET", "/engine/v1/runtime/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.body, "Error: could not load the GPU library\n");
}

TEST_F(RuntimeE2E, LogTail) {
  Engine e(home.path());
  auto log_file = home.data_root() / "engine" / "logs" / "ollama.log";
  // 200 lines of 100 bytes: the default 16,384-byte tail starts inside line 36 (from 0),
  // so the answer is lines 37 to 199.
  std::string big, expected;
  for (int i = 0; i < 200; ++i) {
    auto line = fmt_line(i);
    big += line;
    if (i >= 37) expected += line;
  }
  struct Case {
    const char* name;
    std::optional<std::string> log;
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"no log", std::nullopt, "", 200, ""},
      {"maxBytes 0", big, "?maxBytes=0", 200, ""},
      {"20,000 bytes", big, "", 200, expected},
      {"small limit", big, "?maxBytes=150&other=1", 200, fmt_line(199)},
      {"capped", big, "?maxBytes=99999999999", 200, big},
      {"not a number", big, "?maxBytes=-1", 400, {}},
      {"twice", big, "?maxBytes=1&maxBytes=2", 400, {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing.
    fs::remove(log_file, ec);
    if (c.log) write_file(log_file, *c.log);
    auto res = e.call("GET", "/engine/v1/runtime/log" + c.query);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The bodies of error answers are not checked.
    if (c.status != 200) continue;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
}

TEST_F(RuntimeE2E, AKilledEnginesRuntimeEndsWithItAndTheNextEngineEndsWhatIsLeftInItsFolder) {
  FakeRuntime fake(runtime_dir(home), {{"child", true}});
  // Shares the runtime folder's name as a prefix, and must survive.
  auto sibling = home.data_root() / "engine" / "runtime-old";
  fs::create_directories(sibling);
  // A copy of sleep under the runtime's name, in a folder whose name starts with the runtime
  // folder's name.
  fs::copy_file("/bin/sleep", sibling / "ollama");
  EngineProcess neighbour(sibling / "ollama", {"300"}, home.path());

  int runtime_pid = 0, child_pid = 0;
  {
    Engine first(home.path());
    ASSERT_EQ(first.call("POST", "/engine/v1/runtime/start").status, 200);
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 1u);
    // The fake was told to spawn a child, and its start record gives that child's pid too.
    runtime_pid = starts[0]["pid"].get<int>();
    child_pid = starts[0]["child"].get<int>();
    // SIGKILL gives the engine no chance to clean up; the runtime and its child must end anyway.
    first.process().signal(SIGKILL);
    ASSERT_TRUE(first.process().wait().has_value());
  }
  EXPECT_TRUE(eventually([&] { return !process_alive(runtime_pid) && !process_alive(child_pid); }))
      << "the runtime goes with the engine that started it, even one killed";

  // What an engine could not end (a runtime of an older engine, a runner that made itself
  // a session of its own): anything still running from the runtime folder.
  fs::copy_file("/bin/sleep", runtime_dir(home) / "leftover-runner");
  EngineProcess leftover(runtime_dir(home) / "leftover-runner", {"300"}, home.path());
  // Starting the next engine is enough to end it; no request is made first.
  Engine next(home.path());
  EXPECT_TRUE(eventually([&] { return !leftover.running(); })) << "the next engine ends it";
  EXPECT_TRUE(neighbour.running()) << "a program in a sibling folder is left alone";
  EXPECT_EQ(next.call("POST", "/engine/v1/runtime/start").status, 200) << "the port is free again";
}

TEST_F(RuntimeE2E, NoRuntimeOutlivesAStoppedEngine) {
  FakeRuntime fake(runtime_dir(home), {{"child", true}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::function<void(Engine&)> stop;
  } cases[] = {
      {"request", {"--stay"}, {}, [](Engine& e) { e.call("POST", "/engine/v1/shutdown"); }},
      {"SIGINT", {"--stay"}, {}, [](Engine& e) { e.process().signal(SIGINT); }},
      {"SIGTERM", {"--stay"}, {}, [](Engine& e) { e.process().signal(SIGTERM); }},
      {"idle", {}, {{"ZORVELLE_ENGINE_IDLE_SECS", "2"}}, [](Engine&) {}},
  };
  for (const auto& c : cases) {
    // The fake's starts accumulate across cases, so the count is taken before each one.
    auto before = fake.starts().size();
    Engine e(home.path(), c.args, c.env);
    ASSERT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200) << c.name;
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), before + 1) << c.name;
    auto runtime_pid = starts.back()["pid"].get<int>();
    auto child_pid = starts.back()["child"].get<int>();
    c.stop(e);
    auto ended = e.process().wait();
    ASSERT_TRUE(ended.has_value()) << c.name;
    // Every way of stopping exits with status 0.
    EXPECT_EQ(ended->status, 0) << c.name;
    // The runtime is gone by the time the engine has exited, while its child may take a moment
    // longer.
    EXPECT_FALSE(process_alive(runtime_pid)) << c.name;
    EXPECT_TRUE(eventually([&] { return !process_alive(child_pid); })) << c.name << ": the runtime's child";
    EXPECT_FALSE(port_open(runtime_port())) << c.name;
  }
}

TEST_F(RuntimeE2E, ARuntimeThatExitsOnItsOwnIsReapedAtOnce) {
  FakeRuntime fake(runtime_dir(home));
  Engine e(home.path());
  auto pid = start_once(e, fake)["pid"].get<int>();
  ::kill(pid, SIGKILL);  // a crash, as far as the engine can tell
  // On Linux, /proc/<pid> stays while a dead child is unreaped. Its disappearance shows the engine
  // waited on the runtime.
  auto proc = fs::path("/proc") / std::to_string(pid);
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "left a zombie: " << read_file(proc / "stat");
  EXPECT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200) << "and starts again when asked";
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(RuntimeE2E, ProxyForwardsTheAllowListAndRefusesTheRest) {
  const std::string tags = R"({"models":[{"name":"llama3:latest","size":12}]})";
  // The fake answers the tags route and gives a 404 with its own content type for show. This
  // checks that status, body and content type pass through unchanged.
  FakeRuntime fake(runtime_dir(home), {{"tags", json::parse(tags)},
                                       {"routes",
                                        {{"POST /api/show",
                                          {{"status", 404},
                                           {"content_type", "text/x-runtime"},
                                           {"body", R"({"error":"model 'x' not found"})"}}}}}});
  Engine e(home.path());
  // Headers that must not reach the runtime, along with the authorization header.
  const HeaderList extra = {{"x-engine-label", "mine"}, {"x-engine-priority", "background"}};
  struct Forwarded {
    const char *method, *target, *body;
    int status;
    std::string answer, content_type;
    const char* runtime_target;
  } forwarded[] = {
      {"GET", "/ollama/api/tags?x=1", "", 200, tags, "application/json; charset=utf-8", "/api/tags"},
      {"GET", "/ollama/api/version", "", 200, R"({"version":"0.35.1"})", "application/json; charset=utf-8",
       "/api/version"},
      {"GET", "/ollama/api/ps", "", 200, R"({"models":[]})", "application/json; charset=utf-8", "/api/ps"},
      {"POST", "/ollama/api/show", R"({"model":"x"})", 404, R"({"error":"model 'x' not found"})",
       "text/x-runtime", "/api/show"},
      {"DELETE", "/ollama/api/delete", R"({"model":"x"})", 200, "{}", "application/json; charset=utf-8",
       "/api/delete"},
  };
  // The method and body pass through, the query is dropped, and authorization and x-engine headers
  // are stripped. A JSON content type is sent only with a body.
  for (const auto& f : forwarded) {
    auto res = e.call(f.method, f.target, f.body, extra);
    EXPECT_EQ(res.status, f.status) << f.target;
    EXPECT_EQ(res.body, f.answer) << f.target;
    EXPECT_EQ(res.header("content-type"), f.content_type) << f.target;
    auto seen = fake.requests().back();
    EXPECT_EQ(seen["method"], f.method) << f.target;
    EXPECT_EQ(seen["target"], f.runtime_target) << "the query is dropped";
    EXPECT_EQ(seen["body"], f.body) << f.target;
    for (const auto& [name, value] : seen["headers"].items()) {
      EXPECT_NE(name, "authorization") << f.target;
      EXPECT_FALSE(name.starts_with("x-engine")) << f.target << ": " << name;
    }
    if (*f.body) {
      EXPECT_EQ(seen["headers"]["content-type"], "application/json") << f.target;
    } else {
      EXPECT_FALSE(seen["headers"].contains("content-type")) << f.target;
    }
  }

  // Only the fake's requests after this point are checked, so earlier forwarded calls do not
  // count.
  const auto requests_before = fake.requests().size();
  const std::string not_available = error_body("not_allowed", "This runtime endpoint is not available.");
  const std::string unknown = error_body("not_found", "Unknown runtime endpoint.");
  const std::string catalog_only =
      error_body("not_allowed", "Only models from the Zorvelle catalog can be downloaded.");
  // A 403 is for runtime paths that exist but are not allowed, including wrong methods and an
  // encoded newline. POST to pull gets the catalog message for a model outside it. A 404 is for
  // other case spellings and other prefixes, and for dot segments, raw or percent-encoded, which
  // are not resolved to api/tags.
  struct Refused {
    const char *method, *target;
    int status;
    std::string body;
  } refused[] = {
      {"GET", "/ollama/api/chat", 403, not_available},
      {"POST", "/ollama/api/chat", 403, not_available},
      {"POST", "/ollama/api/embed", 403, not_available},
      {"POST", "/ollama/api/embeddings", 403, not_available},
      {"GET", "/ollama/api/show", 403, not_available},
      {"PUT", "/ollama/api/tags", 403, not_available},
      {"HEAD", "/ollama/api/tags", 403, ""},
      {"POST", "/ollama/api/pull", 403, catalog_only},
      {"GET", "/ollama/api/pull", 403, not_available},
      {"GET", "/ollama/api/tags%0A", 403, not_available},
      {"GET", "/ollama/API/tags", 404, unknown},
      {"GET", "/ollama/v1/models", 404, unknown},
      {"GET", "/ollama/api", 404, unknown},
      {"GET", "/ollama/api/../api/tags", 404, unknown},
      {"GET", "/ollama/api/%2E%2E/api/tags", 404, unknown},
  };
  for (const auto& r : refused) {
    const std::string method = r.method;
    HttpResponse res;
    // A HEAD answer has no body, so it is sent over a raw connection with the Hub's headers.
    if (method == "HEAD") {
      HttpConn c(e.port());
      c.send(request_text("HEAD", r.target, e.hub()));
      res = c.read_response(true);
    } else {
      // Every POST names model "x", which the catalog message shows is outside the catalog.
      res = e.call(method, r.target, method == "POST" ? R"({"model":"x","keep_alive":0})" : "");
    }
    EXPECT_EQ(res.status, r.status) << method << " " << r.target;
    if (method != "HEAD") {
      EXPECT_EQ(res.body, r.body) << method << " " << r.target;
    }
  }
  auto after = fake.requests();
  after.erase(after.begin(), after.begin() + std::ptrdiff_t(requests_before));
  EXPECT_EQ(after, std::vector<nlohmann::json>()) << "no refused call reached the runtime";
}

TEST_F(RuntimeE2E, ProxyFailuresAndAClientLeavingMidStream) {
  // The ps route closes the connection. The show route never answers, and the tags route sends its
  // first 11 bytes, "{\"models\":[", then hangs.
  FakeRuntime fake(runtime_dir(home),
                   {{"routes",
                     {{"GET /api/ps", {{"close", true}}},
                      {"POST /api/show", {{"hang", true}}},
                      {"GET /api/tags", {{"chunks", {"{\"models\":[", "]}"}}, {"hang_after", 11}}}}}});
  Engine e(home.path());
  auto res = e.call("GET", "/ollama/api/ps");
  EXPECT_EQ(res.status, 502);
  // A dropped connection becomes a 502 runtime_error, and no job stays counted.
  EXPECT_EQ(json::parse(res.body)["error"]["code"], "runtime_error");
  EXPECT_EQ(e.status()["jobs"], 0);

  {
    // The connection closes at the end of this scope, after the head and the first chunk have been
    // read.
    HttpConn c(e.port());
    c.send(request_text("GET", "/ollama/api/tags", e.hub()));
    auto head = c.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(c.read_until("["), "{\"models\":[");
    EXPECT_EQ(e.status()["jobs"], 1) << "the proxied request counts as a job while it streams";
  }
  EXPECT_TRUE(eventually([&] { return e.status()["jobs"] == 0; })) << "the job ends when the client leaves";

  {
    // Leaving before the runtime answers at all stops the handler too.
    HttpConn c(e.port());
    c.send(request_text("POST", "/ollama/api/show", e.hub(), R"({"model":"x"})"));
    // The job is counted while the runtime has not answered; closing the connection must end it.
    ASSERT_TRUE(eventually([&] { return e.status()["jobs"] == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return e.status()["jobs"] == 0; }));
}

}  // namespace
