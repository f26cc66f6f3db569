// GPU leases, the GPU route's memory sources and the runtime proxy's GPU job, through the
// real engine. The fake runtime plays the runtime on its fixed port where llm work is needed.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Every Engine launches this executable, whose path comes from the ZORVELLE_ENGINE_BIN build
// definition.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;

// Engine registers a "hub" client and then starts the engine on a free port with --stay. Every
// request it sends afterwards is authenticated with that client's secret. Registration must run
// first, because the constructor reads the secret from the clients file that register-client
// writes.
class Engine {
 public:
  // register-client runs the binary as a one-shot command, and a nonzero status throws with its
  // stderr. The port always goes into env, so it replaces any ZORVELLE_ENGINE_PORT the caller
  // passed.
  explicit Engine(const fs::path& home, std::map<std::string, std::string> env = {}) : port_(free_port()) {
    auto r = run_engine(kBinary, {"register-client", "hub"}, home);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    // .value() throws if the clients file cannot be parsed, so a bad registration stops the test
    // here.
    secret_ = engine_core::clients::parse_client(read_file(home / ".zorvelle/engine/clients/hub.json"))
                  .value()
                  .secret;
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<EngineProcess>(kBinary, std::vector<std::string>{"--stay"}, home, env);
    // The poll also ends early if the process exits. The second running() check then tells an
    // engine that died apart from one that opened its port.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }

  // The extra headers are appended after the host, API-version and bearer headers, so they add to
  // these defaults rather than replace them.
  HeaderList hub(HeaderList extra = {}) const {
    HeaderList h{{"host", "127.0.0.1:" + std::to_string(port_)},
                 {"x-engine-api", "1"},
                 {"authorization", "Bearer " + secret_}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    HeaderList extra = {}) const {
    // Content-Type is only added when there is a body. Calls such as gpu/free and DELETE therefore
    // send none.
    if (!body.empty()) extra.emplace_back("content-type", "application/json");
    return http_call(port_, method, target, hub(extra), body);
  }
  // The call does not return while the lease is queued. Tests that expect a lease to wait run it
  // through std::async.
  HttpResponse lease(const json& body) const { return call("POST", "/engine/v1/gpu/lease", body.dump()); }
  json gpu() const { return json::parse(call("GET", "/engine/v1/gpu").body); }
  json schedule() const { return gpu()["schedule"]; }
  json status() const { return json::parse(call("GET", "/engine/v1/status").body); }
  unsigned short port() const { return port_; }
  EngineProcess& process() { return *proc_; }

 private:
  unsigned short port_;
  std::string secret_;
  std::unique_ptr<EngineProcess> proc_;
};

// The engine's error shape. Comparing dumped strings works because nlohmann::json keeps object
// keys sorted, so "code" always comes before "message".
std::string error_body(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// FakeRuntime is installed in this runtime directory under the temp home's data root, where the
// engine looks for it.
fs::path runtime_dir(const TempHome& home) {
  return home.data_root() / "engine" / "runtime" / "ollama-v0.35.1";
}

// Builds one runtime log line: a fixed key=value prefix with the caller's device fields appended
// at the end.
std::string device_line(const std::string& fields) {
  return R"(time=2026-12-12T02:00:00.000Z level=INFO source=gpu.go:217 msg="inference compute" )" + fields;
}

// A fake nvidia-smi that answers one row.
void install_nvidia_smi(const fs::path& bin) {
  // The row is name, total and used, both numbers in MiB. The VRAM test shifts each by 20 to get
  // the bytes the engine reports. owner_all makes the script executable.
  write_file(bin / "nvidia-smi", "#!/bin/sh\nprintf 'NVIDIA RTX A5000, 24564, 1234\\n'\n");
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
}

// The given directory is searched first, so a fake tool placed there shadows any tool on the
// system directories.
std::map<std::string, std::string> path_with(const fs::path& bin) {
  return {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"}};
}

// The ids of the scheduler's jobs in `list` ("active", "queue" or "recent").
std::vector<std::string> ids(const json& schedule, const char* list) {
  std::vector<std::string> out;
  // Each id is converted to std::string, which throws if an entry has no string id.
  for (const auto& j : schedule[list]) out.push_back(j["id"]);
  return out;
}

// A missing id gives null. A following ["outcome"] on that temporary then yields null, so the
// comparison fails instead of throwing.
json recent_of(const json& schedule, const std::string& id) {
  for (const auto& j : schedule["recent"])
    if (j["id"] == id) return j;
  return nullptr;
}

// Each test gets a fresh TempHome, so no registrations, jobs or runtime files carry over between
// tests.
class GpuE2E : public ::testing::Test {
 protected:
  TempHome home;
};

// Two image leases run at once while an llm lease queues behind them. Freeing the GPU is refused
// while it is busy. A second release answers false, and a beat on a released lease is refused. The
// llm lease is granted only after both image leases end.
TEST_F(GpuE2E, LeasesShareByKindWaitForEachOtherAndEndOnce) {
  Engine e(home.path(), path_with(home.path() / "no-tools"));
  auto first = e.lease({{"kind", "image"}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = json::parse(first.body);
  EXPECT_TRUE(std::regex_match(a["id"].get<std::string>(), std::regex("gpu_[0-9a-f]{32}"))) << a;
  EXPECT_EQ(a["kind"], "image");
  EXPECT_TRUE(a.contains("switchedFrom") && a["switchedFrom"].is_null()) << a;
  auto active = e.schedule()["active"];
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["priority"], "image");
  EXPECT_EQ(active[0]["label"], "");
  // A held lease counts in the engine status as a running job.
  EXPECT_EQ(e.status()["jobs"], 1) << "a held lease is a running job";

  auto b = json::parse(e.lease({{"kind", "image"}, {"label", "upscale"}}).body);
  EXPECT_EQ(e.schedule()["active"].size(), 2u) << "two image leases share the GPU";

  // Runs on another thread because this lease stays queued until both image leases are released.
  // eventually then waits until the queue shows it.
  auto llm = std::async(std::launch::async, [&] { return e.lease({{"kind", "llm"}}); });
  ASSERT_TRUE(eventually([&] { return e.schedule()["queue"].size() == 1; }));
  EXPECT_EQ(e.call("POST", "/engine/v1/gpu/free").body,
            error_body("gpu_busy", "The GPU is working right now. Try again when it is done."));

  struct Release {
    std::string id, body;
  } releases[] = {{a["id"], R"({"released":true})"}, {a["id"], R"({"released":false})"}};
  for (const auto& r : releases) EXPECT_EQ(e.call("DELETE", "/engine/v1/gpu/lease/" + r.id).body, r.body);
  auto after_one = e.schedule();
  EXPECT_EQ(recent_of(after_one, a["id"])["outcome"], "done");
  EXPECT_EQ(after_one["queue"].size(), 1u) << "the llm lease waits for both image leases";
  EXPECT_EQ(e.call("POST", "/engine/v1/gpu/lease/" + a["id"].get<std::string>() + "/beat").body,
            error_body("no_lease", "This lease is not active (released or reclaimed)."));
  EXPECT_EQ(e.call("POST", "/engine/v1/gpu/lease/" + b["id"].get<std::string>() + "/beat").body,
            R"({"ok":true})");

  EXPECT_EQ(e.call("DELETE", "/engine/v1/gpu/lease/" + b["id"].get<std::string>()).status, 200);
  // get() blocks until the engine grants the queued llm lease after b is deleted.
  auto granted = llm.get();
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(json::parse(granted.body)["switchedFrom"], "image");
  EXPECT_EQ(json::parse(granted.body)["kind"], "llm");

  // The switch from image work and the shutdown both stop the (absent) image server.
  e.process().signal(SIGTERM);
  // The optional is checked before reading the exit status.
  auto ended = e.process().wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
}

// Wrong values are refused with 400 and the engine's error JSON. A missing or non-string kind gets
// 422 with a body that has no "error" member.
TEST_F(GpuE2E, RefusedBodiesQueueNothing) {
  Engine e(home.path(), path_with(home.path() / "no-tools"));
  struct Case {
    std::string body;
    int status;
    std::optional<std::string> answer;  // nothing: the body extraction's plain text
  } cases[] = {
      {R"({"kind":"image","priority":"Interactive"})", 400,
       error_body("invalid_priority", "priority must be interactive, image, video or background.")},
      {R"({"kind":"gpu"})", 400, error_body("invalid_kind", "kind must be llm, image or video.")},
      {R"({"kind":"LLM"})", 400, error_body("invalid_kind", "kind must be llm, image or video.")},
      {R"({"priority":"image"})", 422, std::nullopt},
      {R"({"kind":7})", 422, std::nullopt},
  };
  for (const auto& c : cases) {
    auto res = e.call("POST", "/engine/v1/gpu/lease", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.answer) {
      EXPECT_EQ(res.body, *c.answer) << c.body;
    } else {
      EXPECT_EQ(res.body.find("\"error\""), std::string::npos) << c.body;
    }
  }
  auto s = e.schedule();
  // A zero sum shows that no refused body left an active, queued or recent entry.
  EXPECT_EQ(s["active"].size() + s["queue"].size() + s["recent"].size(), 0u) << s;
}

// The held video lease keeps the llm request queued. When that client's connection closes, the
// engine drops the request, records it as cancelled and leaves only the video lease running.
TEST_F(GpuE2E, ADroppedWaitingLeaseIsCancelledAndShutdownWithALeaseExitsCleanly) {
  Engine e(home.path(), path_with(home.path() / "no-tools"));
  auto held = json::parse(e.lease({{"kind", "video"}}).body);
  {
    // A raw connection sends the request without waiting for an answer, so the lease stays pending
    // in the queue.
    HttpConn waiting(e.port());
    waiting.send(request_text("POST", "/engine/v1/gpu/lease", e.hub({{"content-type", "application/json"}}),
                              R"({"kind":"llm"})"));
    ASSERT_TRUE(eventually([&] { return e.schedule()["queue"].size() == 1; }));
  }
  // The connection closed at the end of the block above. This waits for the engine to notice and
  // clear the queue.
  ASSERT_TRUE(eventually([&] { return e.schedule()["queue"].empty(); }));
  auto s = e.schedule();
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(s["recent"][0]["outcome"], "cancelled");
  EXPECT_EQ(s["recent"][0]["kind"], "llm");
  EXPECT_EQ(e.status()["jobs"], 1) << "only the held lease runs";
  EXPECT_EQ(ids(s, "active"), std::vector<std::string>{held["id"]});

  e.process().signal(SIGTERM);
  auto ended = e.process().wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
}

// With no runtime present, free still answers free:true and announces that every model ("*") was
// unloaded.
TEST_F(GpuE2E, FreeAnswersFreeAndSaysSoEvenWithoutARuntime) {
  Engine e(home.path(), path_with(home.path() / "no-tools"));
  HttpConn events(e.port());
  events.send(request_text("GET", "/engine/v1/events", e.hub()));
  ASSERT_EQ(events.read_head().status, 200);
  // Reading the hello event first ensures the stream is subscribed before free is called, so the
  // unload event cannot be missed.
  events.read_until("event: hello");
  EXPECT_EQ(e.call("POST", "/engine/v1/gpu/free").body, R"({"free":true})");
  events.read_until("event: model.unloaded\ndata: ");
  // A blank line ends a server-sent event, so this reads exactly the data of model.unloaded.
  auto data = json::parse(events.read_until("\n\n"));
  EXPECT_EQ(data["data"], (json{{"name", "*"}})) << data;
}

// With the fake tool on PATH there is one live entry, with the MiB figures converted to bytes
// (24564 << 20 total). With no tool the list is empty. Each case starts and stops its own engine
// on the same home.
TEST_F(GpuE2E, VramComesFromNvidiaSmiElseNothing) {
  auto tools = home.path() / "tools";
  install_nvidia_smi(tools);
  struct Case {
    const char* name;
    fs::path bin;
    json vram;
  } cases[] = {
      {"nvidia-smi rows", tools,
       json::array({{{"live", true},
                     {"name", "NVIDIA RTX A5000"},
                     {"total", 24564ull << 20},
                     {"used", 1234ull << 20}}})},
      {"no source", home.path() / "no-tools", json::array()},
  };
  for (const auto& c : cases) {
    Engine e(home.path(), path_with(c.bin));
    EXPECT_EQ(e.gpu()["vram"], c.vram) << c.name;
  }
}

std::size_t generates(const FakeRuntime& fake) {
  std::size_t n = 0;
  // The bool comparison adds 1 for each recorded request to /api/generate.
  for (const auto& r : fake.requests()) n += r["target"] == "/api/generate";
  return n;
}

class GpuRuntimeE2E : public ::testing::Test {
 protected:
  // FakeRuntime takes the runtime's fixed port. EXPECT rather than ASSERT lets the test still run
  // when the port is not free.
  GpuRuntimeE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  TempHome home;
};

// The iGPU line is dropped because discrete GPUs are present. CUDA0 is 16 GiB total with 10 GiB
// available, so 6 GiB is used by the log. The loaded models add 4 GiB + 1 GiB to it, while the -5
// adds nothing, making 11 GiB. CUDA1 reports more available than total, so its used is 0. Entries
// taken from the log are not live.
TEST_F(GpuRuntimeE2E, RuntimeLogGpusWithTheLoadedVramOnTheFirst) {
  constexpr std::uint64_t GiB = 1ull << 30;
  FakeRuntime fake(
      runtime_dir(home),
      {{"output",
        {device_line(
             R"(library=metal name=Metal description="Apple M3" type=iGPU total="8 GiB" available="8 GiB")"),
         device_line(R"(library=cuda name=CUDA0 description="RTX A" total="16 GiB" available="10 GiB")"),
         device_line(R"(library=cuda name=CUDA1 description="RTX B" total="8 GiB" available="9 GiB")")}},
       {"loaded",
        {{{"name", "m1"}, {"size_vram", 4 * GiB}},
         {{"name", "m2"}, {"size_vram", -5}},
         {{"name", "m3"}, {"size_vram", 1 * GiB}}}}});
  Engine e(home.path(), path_with(home.path() / "no-tools"));
  // The runtime must be started before the engine has its log lines and loaded models to read.
  ASSERT_EQ(e.call("POST", "/engine/v1/runtime/start").status, 200);
  auto vram = e.gpu()["vram"];
  ASSERT_EQ(vram.size(), 2u) << "integrated GPUs are left out beside discrete ones: " << vram;
  EXPECT_EQ(vram[0]["live"], false);
  EXPECT_EQ(vram[0]["total"], 16 * GiB);
  EXPECT_EQ(vram[0]["used"], 6 * GiB + 5 * GiB) << "the loaded models' VRAM is added to the first";
  EXPECT_EQ(vram[1]["total"], 8 * GiB);
  EXPECT_EQ(vram[1]["used"], 0u) << "more available than total counts nothing used";
}

// The hanging generate route keeps the unload job active, so an image lease has to queue behind
// it. The scenario is changed before the client leaves, so the switch's own unload of m1 gets an
// answer.
TEST_F(GpuRuntimeE2E, AHeldUnloadKeepsItsLlmJobAndAnImageLeaseWaitsThenFrees) {
  json held = {{"live", true},
               {"loaded", {{{"name", "m1"}, {"size_vram", 1024}}}},
               {"routes", {{"POST /api/generate", {{"hang", true}}}}}};
  FakeRuntime fake(runtime_dir(home), held);
  Engine e(home.path(), path_with(home.path() / "no-tools"));

  HttpConn unload(e.port());
  unload.send(request_text("POST", "/ollama/api/generate",
                           e.hub({{"content-type", "application/json"},
                                  {"x-engine-priority", "background"},
                                  {"x-engine-label", "tidy up"}}),
                           R"({"model":"m1","keep_alive":0})"));
  // The unload's priority and label come from the x-engine-priority and x-engine-label headers.
  ASSERT_TRUE(eventually([&] { return e.schedule()["active"].size() == 1; }));
  auto job = e.schedule()["active"][0];
  EXPECT_EQ(job["kind"], "llm");
  EXPECT_EQ(job["priority"], "background");
  EXPECT_EQ(job["label"], "tidy up");
  ASSERT_TRUE(eventually([&] { return generates(fake) == 1; })) << "the unload reached the runtime";

  auto image = std::async(std::launch::async, [&] { return e.lease({{"kind", "image"}}); });
  ASSERT_TRUE(eventually([&] { return e.schedule()["queue"].size() == 1; }));
  // A zero wait shows that the image lease is still ungranted while the llm job holds the GPU.
  EXPECT_EQ(image.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  fake.set_scenario({{"live", true}, {"loaded", held["loaded"]}});  // later unloads are answered
  unload.close();                                                   // the client leaves: the llm job ends
  auto granted = image.get();
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(json::parse(granted.body)["switchedFrom"], "llm");
  EXPECT_EQ(recent_of(e.schedule(), job["id"])["outcome"], "done");

  std::vector<std::string> unloads;
  for (const auto& r : fake.requests())
    if (r["method"] == "POST" && r["target"] == "/api/generate") unloads.push_back(r["body"]);
  EXPECT_EQ(unloads.size(), 2u) << "the held unload, then the switch's unload of m1";
  EXPECT_EQ(json::parse(unloads.back()).value("model", ""), "m1");
}

// Only unloads are forwarded: keep_alive of integer 0, or of "0" with an empty prompt. A
// keep_alive of 0.0, a nonempty prompt, any images member (even null) or a missing keep_alive is
// refused. A priority header that does not match, such as "Background", gives interactive. Without
// a label header the label is "model".
TEST_F(GpuRuntimeE2E, GenerateCarriesOnlyUnloadsAsLlmJobsWithTheHeadersPriority) {
  // The runtime never answers, so each job stays running until its client leaves.
  FakeRuntime fake(runtime_dir(home), {{"routes", {{"POST /api/generate", {{"hang", true}}}}}});
  Engine e(home.path(), path_with(home.path() / "no-tools"));
  const std::string chat_only =
      error_body("not_allowed", "Use the chat endpoint; it runs the model picked in Zorvelle Hub.");
  struct Case {
    std::string body;
    HeaderList headers;
    std::optional<std::string> priority, label;  // of the job; nothing when refused
  } cases[] = {
      {R"({"model":"m","keep_alive":0})", {{"x-engine-priority", "background"}}, "background", "model"},
      {R"({"model":"m","keep_alive":"0","prompt":""})",
       {{"x-engine-priority", "Background"}, {"x-engine-label", "tidy"}},
       "interactive",
       "tidy"},
      {R"({"model":"m","keep_alive":0.0})", {}, {}, {}},
      {R"({"model":"m","keep_alive":0,"prompt":"hi"})", {}, {}, {}},
      {R"({"model":"m","keep_alive":0,"images":null})", {}, {}, {}},
      {R"({"model":"m"})", {}, {}, {}},
  };
  // Counts the cases forwarded so far. before is copied so the wait looks for exactly one more
  // generate.
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    if (!c.priority) {
      auto res = e.call("POST", "/ollama/api/generate", c.body, c.headers);
      EXPECT_EQ(res.status, 403) << c.body;
      EXPECT_EQ(res.body, chat_only) << c.body;
      continue;
    }
    // A raw connection is used because the runtime hangs, so a normal call would never return.
    auto headers = c.headers;
    headers.emplace_back("content-type", "application/json");
    HttpConn conn(e.port());
    conn.send(request_text("POST", "/ollama/api/generate", e.hub(headers), c.body));
    ASSERT_TRUE(eventually([&] { return e.schedule()["active"].size() == 1; })) << c.body;
    auto job = e.schedule()["active"][0];
    EXPECT_EQ(job["kind"], "llm") << c.body;
    EXPECT_EQ(job["priority"], *c.priority) << c.body;
    EXPECT_EQ(job["label"], *c.label) << c.body;
    const auto before = forwarded;
    ASSERT_TRUE(eventually([&] { return generates(fake) == before + 1; })) << c.body;
    ++forwarded;
    // Closing the connection ends the job: it leaves the active list, is recorded as done and the
    // job count returns to zero.
    conn.close();
    ASSERT_TRUE(eventually([&] { return e.schedule()["active"].empty(); })) << c.body;
    EXPECT_EQ(recent_of(e.schedule(), job["id"])["outcome"], "done") << c.body;
    EXPECT_TRUE(eventually([&] { return e.status()["jobs"] == 0; })) << c.body;
  }
  // Only the two unload cases reached the runtime.
  EXPECT_EQ(generates(fake), 2u) << "refused generates never reach the runtime";
}

}  // namespace
