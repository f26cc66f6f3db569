// The runtime handle and model client against the fake runtime on this program's runtime port.
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/host/paths.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ollama = engine_core::ollama;
using nlohmann::json;
using test_support::FakeRuntime;

// Runs one coroutine to completion on its own io_context and returns its value. Because co_spawn
// is given use_future, result.get() rethrows any exception the coroutine threw, so that exception
// fails the test.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::move(work), asio::use_future);
  ctx.run();
  return result.get();
}

// Probe, unload-poll and unload-deadline waits are cut to tens or hundreds of milliseconds, so
// each start and unload ends quickly. Every other setting keeps its default.
ollama::Settings fast() {
  ollama::Settings s;
  s.probe_interval = std::chrono::milliseconds(50);
  s.unload_poll = std::chrono::milliseconds(20);
  s.unload_deadline = std::chrono::milliseconds(300);
  return s;
}

// Members are initialised in declaration order, so home exists before runtime_dir() is read for
// the fake. The tests show that runtime_dir() lies under the temporary home's data root.
class RuntimeTest : public ::testing::Test {
 protected:
  // Only checks, and does not stop the test, that nothing else holds the runtime port before a
  // fake is started on it.
  RuntimeTest() { EXPECT_TRUE(test_support::runtime_port_free()) << "something else holds the runtime port"; }
  // Stops the child at the end of every test so that no fake process outlives its test.
  ~RuntimeTest() override { runtime.stop(); }

  // (Re)starts the fake with this scenario.
  void start(const json& scenario = json::object()) {
    // Stopping first makes ensure_running spawn a fresh child that reads the new scenario. A child
    // that is already answering is reused as it is, as the second ensure_running in the first test
    // shows.
    runtime.stop();
    fake.set_scenario(scenario);
    auto started = run(runtime.ensure_running());
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  // Returns the parsed bodies of the POST /api/generate requests the fake recorded, in recorded
  // order. Unload sends these requests, so an empty result means no unload was asked for.
  std::vector<json> generate_bodies() const {
    std::vector<json> out;
    for (const auto& r : fake.requests())
      if (r["method"] == "POST" && r["target"] == "/api/generate")
        out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  test_support::TempHome home;
  FakeRuntime fake{ollama::runtime_dir()};
  ollama::Ollama runtime{fast()};
};

// A finished child keeps its /proc entry as a zombie until its parent waits for it, so a missing
// entry means it was reaped.
bool reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Both ensure_running calls interleave on one io_context, yet exactly one start may be recorded.
// The second call therefore has to share the first spawn rather than make its own.
TEST_F(RuntimeTest, ConcurrentStartsSpawnOnceWithTheRuntimeEnvironment) {
  // Leftover text from an earlier start. The later find shows that the log is truncated at start,
  // not appended to.
  test_support::write_file(ollama::log_path(), "output of an earlier start\n");
  asio::io_context ctx;
  auto a = asio::co_spawn(ctx, runtime.ensure_running(), asio::use_future);
  auto b = asio::co_spawn(ctx, runtime.ensure_running(), asio::use_future);
  ctx.run();
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());

  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  EXPECT_EQ(s["args"], json::array({"serve"}));
  EXPECT_EQ(fs::path(s["cwd"].get<std::string>()), ollama::runtime_dir());
  // The fake writes its listening address to the log. The runtime is expected to bind the loopback
  // address on this program's runtime port.
  const auto runtime_host = "127.0.0.1:" + std::to_string(test_support::runtime_port());
  const std::map<std::string, std::string> expected = {
      {"OLLAMA_HOST", runtime_host},      {"OLLAMA_MODELS", engine_core::paths::models_dir().string()},
      {"OLLAMA_KEEP_ALIVE", "30m"},       {"OLLAMA_VULKAN", "1"},
      {"OLLAMA_MAX_LOADED_MODELS", "3"},  {"OLLAMA_NOPRUNE", "1"},
      {"LLAMA_ARG_CTX_CHECKPOINTS", "6"}, {"LLAMA_ARG_CACHE_RAM", "2048"},
  };
  // A variable that was not passed reads as "(unset)", and the key is streamed into the message,
  // so a failure names it.
  for (const auto& [k, v] : expected) EXPECT_EQ(s["env"].value(k, std::string("(unset)")), v) << k;
  // The child's environment adds to the engine's own and does not replace it. HOME here is the
  // temporary home.
  EXPECT_EQ(s["env"].value("HOME", std::string()), home.path().string()) << "the engine's own variables stay";
  EXPECT_TRUE(fs::is_directory(engine_core::paths::models_dir()));

  auto log = runtime.server_log();
  EXPECT_EQ(log.find("earlier start"), std::string::npos) << "the log is emptied at every start";
  EXPECT_NE(log.find("Listening on " + runtime_host), std::string::npos);

  // Already answering as our child: nothing is spawned and the log stays as it is.
  ASSERT_TRUE(run(runtime.ensure_running()).has_value());
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(runtime.server_log(), log);

  // The pid is read before stop, so reaping can still be checked after the handle has let go of
  // the child.
  auto pid = s["pid"].get<int>();
  runtime.stop();
  EXPECT_TRUE(reaped(pid)) << "the stopped runtime is reaped, not left a zombie";
  EXPECT_FALSE(run(runtime.is_running()));
}

// The fake prints to standard output and standard error, then exits with status 2. ensure_running
// fails as soon as the child exits instead of waiting out the probes, and both streams land in the
// log.
TEST_F(RuntimeTest, ARuntimeThatExitsFailsAtOnceWithItsOutputInTheLog) {
  fake.set_scenario(
      {{"output", {"Error: unable to load the backend"}}, {"errors", {"to standard error"}}, {"exit", 2}});
  auto started = run(runtime.ensure_running());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "The local runtime stopped right after starting. See ~/.zorvelle/engine/logs/ollama.log.");
  auto log = runtime.server_log();
  EXPECT_NE(log.find("Error: unable to load the backend\n"), std::string::npos) << log;
  EXPECT_NE(log.find("to standard error\n"), std::string::npos) << log;
  // Once the child has exited, the handle holds no pid.
  EXPECT_FALSE(runtime.child_pid().has_value());
}

TEST_F(RuntimeTest, ASilentChildIsReplacedAndReapedOnTheNextStart) {
  // Few probes, each of which the silent child makes wait its whole time-out, yet far enough
  // apart that the replacement (a new process) has time to start listening on a loaded
  // machine: three 50 ms probes failed by chance.
  ollama::Settings few = fast();
  few.probe_timeout = std::chrono::milliseconds(100);
  few.probe_interval = std::chrono::milliseconds(500);
  few.ready_probes = 3;
  // This is a second handle with its own settings. The fixture only stops its own runtime, so the
  // test stops this one itself at the end.
  ollama::Ollama impatient(few);
  // Listens, but the probe never gets an answer within its time-out.
  fake.set_scenario({{"routes", {{"GET /api/version", {{"hang", true}}}}}});
  // Every GET /api/version hangs, so all three probes time out and the start fails. The child
  // keeps listening all the same.
  auto started = run(impatient.ensure_running());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The local runtime did not respond in time.");
  // The next start must see that the leftover child does not answer, replace it and reap it. That
  // is why two starts are recorded and the old pid is gone.
  auto silent = impatient.child_pid();
  ASSERT_TRUE(silent.has_value()) << "the silent child is left running";

  fake.set_scenario(json::object());
  ASSERT_TRUE(run(impatient.ensure_running()).has_value());
  EXPECT_TRUE(reaped(*silent));
  EXPECT_EQ(fake.starts().size(), 2u);
  impatient.stop();
}

// With the fake program removed, installed() is false and ensure_running fails with the
// not-installed message.
TEST_F(RuntimeTest, NotInstalled) {
  fs::remove(fake.program());
  EXPECT_FALSE(runtime.installed());
  auto started = run(runtime.ensure_running());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The local runtime is not installed.");
}

// The tag list mixes good and bad entries. The number 7, a numeric name and an entry without
// "name" are dropped. The loaded list also holds one model under its session alias, and one
// without size_vram.
TEST_F(RuntimeTest, ListPairsTagsWithLoadedModelsAndTheirSessionAliases) {
  start(
      {{"tags",
        {{"models",
          {{{"name", "llama3:latest"},
            {"size", 4661224676u},
            {"modified_at", "2025-05-01T10:00:00Z"},
            {"details", {{"family", "llama"}, {"parameter_size", "8.0B"}, {"quantization_level", "Q4_K_M"}}}},
           {{"name", "Qwen3:8B"}, {"size", -1}, {"details", "none"}},
           {{"name", "phi4"}, {"size", "big"}},
           {{"name", "idle"}},
           7,
           {{"name", 5}},
           {{"model", "no name"}}}}}},
       {"loaded",
        {{{"name", "llama3:latest"}, {"size_vram", 1000}},
         {{"name", "zorvelle/s-qwen3-8b:latest"}, {"size_vram", 2000}},
         {{"name", "phi4"}}}}});
  // list_models returns the tags in their listed order, each paired with what the loaded list says
  // about it.
  auto models = run(ollama::list_models(runtime));
  ASSERT_TRUE(models.has_value()) << models.error();
  // A negative or non-numeric size reads as 0. A loaded model without size_vram gets vram 0, while
  // a model that is not loaded has no vram at all. "Qwen3:8B" counts as loaded because its session
  // alias is.
  struct Want {
    std::string name;
    std::uint64_t size;
    bool loaded;
    std::optional<std::uint64_t> vram;
  } want[] = {
      {"llama3:latest", 4661224676u, true, 1000},
      {"Qwen3:8B", 0, true, 2000},  // loaded only under its session alias
      {"phi4", 0, true, 0},         // no size_vram
      {"idle", 0, false, std::nullopt},
  };
  ASSERT_EQ(models->size(), std::size(want));
  for (std::size_t i = 0; i < models->size(); ++i) {
    const auto& m = (*models)[i];
    EXPECT_EQ(m.name, want[i].name);
    EXPECT_EQ(m.size, want[i].size) << m.name;
    EXPECT_EQ(m.loaded, want[i].loaded) << m.name;
    EXPECT_EQ(m.vram, want[i].vram) << m.name;
  }
  EXPECT_EQ((*models)[0].modified_at, "2025-05-01T10:00:00Z");
  EXPECT_EQ((*models)[0].family, "llama");
  EXPECT_EQ((*models)[0].parameter_size, "8.0B");
  EXPECT_EQ((*models)[0].quantization_level, "Q4_K_M");
  // A "details" value that is not an object gives no family.
  EXPECT_EQ((*models)[1].family, std::nullopt);

  // loaded_models gives the raw loaded names in the runtime's order, alias included, without
  // matching them to tags.
  auto names = run(ollama::loaded_models());
  EXPECT_EQ(names, (std::vector<std::string>{"llama3:latest", "zorvelle/s-qwen3-8b:latest", "phi4"}));
}

// A tags object with no "models" key gives an empty list, not an error. A body that is not JSON,
// such as "<html>", makes list_models fail.
TEST_F(RuntimeTest, ListWithoutModelsIsEmptyAndATagListThatIsNotJsonFails) {
  start({{"tags", json::object()}});
  auto models = run(ollama::list_models(runtime));
  ASSERT_TRUE(models.has_value()) << models.error();
  EXPECT_TRUE(models->empty());

  // start restarts the fake, so the new route for /api/tags takes effect.
  start({{"routes", {{"GET /api/tags", {{"body", "<html>"}}}}}});
  EXPECT_FALSE(run(ollama::list_models(runtime)).has_value());
}

// With nothing loaded, unload succeeds without sending a single generate request.
TEST_F(RuntimeTest, UnloadWithNothingLoadedSendsNoGenerate) {
  start();
  ASSERT_TRUE(run(ollama::unload(runtime)).has_value());
  EXPECT_TRUE(generate_bodies().empty());
}

// The fake refuses to drop "gemma3:latest". The second pass sends the name without ":latest",
// which the fake does drop, so two generate bodies with keep_alive 0 are sent and nothing stays
// loaded.
TEST_F(RuntimeTest, UnloadRetriesWithoutLatestInTheSecondPass) {
  start({{"loaded", {{{"name", "gemma3:latest"}, {"size_vram", 1}}}}, {"refuse_unload", {"gemma3:latest"}}});
  auto done = run(ollama::unload(runtime));
  ASSERT_TRUE(done.has_value()) << done.error();
  auto bodies = generate_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (json{{"model", "gemma3:latest"}, {"keep_alive", 0}}));
  EXPECT_EQ(bodies[1], (json{{"model", "gemma3"}, {"keep_alive", 0}}));
  EXPECT_TRUE(run(ollama::loaded_models()).empty());
}

// Case one: the runtime's "error" string is passed through. Case two: a 500 with no body gives the
// fixed text. Case three: the fake refuses even the names without ":latest", so both models stay
// loaded and are named as loaded.
TEST_F(RuntimeTest, UnloadFailuresCarryTheirMessages) {
  const json loaded = {{{"name", "mistral"}}};
  struct Case {
    const char* name;
    json scenario;
    std::string message;
  } cases[] = {
      {"runtime error text",
       {{"loaded", loaded},
        {"routes",
         {{"POST /api/generate", {{"status", 404}, {"body", {{"error", "model 'mistral' not found"}}}}}}}},
       "model 'mistral' not found"},
      {"empty error",
       {{"loaded", loaded}, {"routes", {{"POST /api/generate", {{"status", 500}}}}}},
       "Could not unload the model."},
      {"kept in memory",
       {{"loaded", {{{"name", "mistral"}}, {{"name", "qwen3:latest"}}}},
        {"refuse_unload", {"mistral", "qwen3:latest", "qwen3"}}},
       "The local runtime kept mistral, qwen3:latest in memory. Try again in a moment."},
  };
  for (const auto& c : cases) {
    // Each case restarts the fake with its own scenario through the fixture's start.
    start(c.scenario);
    auto done = run(ollama::unload(runtime));
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.message) << c.name;
  }
}

// Once the runtime is stopped, unload reports success without spawning anything. Starts stay at 1,
// the runtime stays down, and loaded_models is empty.
TEST_F(RuntimeTest, UnloadNeverStartsAStoppedRuntime) {
  start({{"loaded", {{{"name", "mistral"}}}}});
  runtime.stop();
  EXPECT_TRUE(run(ollama::unload(runtime)).has_value());
  EXPECT_TRUE(run(ollama::loaded_models()).empty());
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_FALSE(run(runtime.is_running()));
}

// The default route accepts the delete. A 404 with an "error" string passes that string on. A 500
// whose body is not a JSON object gives the fixed text.
TEST_F(RuntimeTest, DeleteReportsTheRuntimesRefusal) {
  struct Case {
    json route;
    std::optional<std::string> message;
  } cases[] = {
      {json::object(), std::nullopt},
      {{{"status", 404}, {"body", {{"error", "model 'nope' not found"}}}}, "model 'nope' not found"},
      {{{"status", 500}, {"body", "oops"}}, "Could not delete the model."},
  };
  for (const auto& c : cases) {
    json scenario = json::object();
    if (!c.route.empty()) scenario["routes"] = {{"DELETE /api/delete", c.route}};
    start(scenario);
    auto done = run(ollama::delete_model(runtime, "nope"));
    // Success is expected exactly when the case has no message.
    EXPECT_EQ(done.has_value(), !c.message) << c.route.dump();
    if (c.message && !done) {
      EXPECT_EQ(done.error(), *c.message);
    }
  }
  // The last recorded request is the final case's delete, and its body names only the model.
  auto last = fake.requests().back();
  EXPECT_EQ(json::parse(last["body"].get<std::string>()), (json{{"model", "nope"}}));
}

}  // namespace
