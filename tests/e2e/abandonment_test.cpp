// Chats given up by their clients at every moment leave nothing behind: no job, no GPU job,
// and exactly one usage recording per chat whose 2xx head reached its client.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <abandonment.hpp>
#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;

// Path of the engine binary under test, set at build time through a compile definition.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;
const std::string kModel = "qwen3.5:0.8b";

TEST(Abandonment, GivenUpChatsLeaveNoJobAndOneRecordingPerAnsweredHead) {
  TempHome home;
  fs::create_directories(home.data_root() / "engine");
  // Makes kModel the active model before the engine starts, so the chats have a model to use.
  write_file(
      home.data_root() / "engine/llm.json",
      json{{"active", kModel}, {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", false}}}}}}
          .dump());
  json model = {{"name", kModel}, {"model", kModel}, {"size", 1'200'000'000}, {"digest", "0123"}};
  // The fake runtime is installed under the engine's runtime folder. It lists kModel as available,
  // reports one model loaded and answers chat routes as abandonment_routes defines.
  FakeRuntime runtime(home.data_root() / "engine/runtime/ollama-v0.35.1",
                      {{"quiet", true},
                       {"tags", {{"models", json::array({model})}}},
                       {"loaded", json::array({{{"name", "zorvelle/active"}, {"size_vram", 1'200'000'000}}})},
                       {"routes", abandonment_routes()}});
  // Registering the hub client writes clients/hub.json, whose secret authorizes every later call.
  auto reg = run_engine(kBinary, {"register-client", "hub"}, home.path());
  ASSERT_EQ(reg.status, 0) << reg.err;
  auto secret = engine_core::clients::parse_client(read_file(home.data_root() / "engine/clients/hub.json"))
                    .value()
                    .secret;
  auto port = free_port();
  EngineProcess engine(kBinary, {"--stay"}, home.path(), {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}});
  // Calls made before the port opens would fail, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return port_open(port); }));
  HeaderList hub{{"host", "127.0.0.1:" + std::to_string(port)},
                 {"x-engine-api", "1"},
                 {"authorization", "Bearer " + secret}};
  // The runtime is started once, before any chat is sent.
  ASSERT_EQ(http_call(port, "POST", "/engine/v1/runtime/start", hub).status, 200);

  AbandonmentOptions o;
  o.port = port;
  o.secret = secret;
  o.model = kModel;
  o.requests = 100;
  auto report = run_abandonment(o);
  EXPECT_TRUE(report.holds()) << report.summary();
  EXPECT_EQ(report.requests, 100u);
  // Each way of giving up must have happened at least once in the 100 chats, or the report's check
  // would not have covered it.
  EXPECT_GT(report.gave_up_waiting, 0u);
  EXPECT_GT(report.gave_up_before_head, 0u);
  EXPECT_GT(report.gave_up_mid_stream, 0u);
  EXPECT_GT(report.heads_2xx, 0u) << report.summary();
}

}  // namespace
