// The engine against hostile local clients: input that used to end the process, clients
// that give up mid-request, and a process started with a low descriptor limit.
#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

const fs::path kBinary = ZORVELLE_ENGINE_BIN;

bool answers(const RunningEngine& engine) {
  try {
    return engine.call("GET", "/engine/v1/status").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::string raw_request(const RunningEngine& engine, std::string_view method, std::string_view target,
                        bool authorized) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : engine.hub())
    if (authorized || name == "host") text += name + ": " + value + "\r\n";
  return text;
}

// A trailer field over 64 KiB made the parser throw inside the server's read, which ended
// the process. Now it ends that request's connection only, whoever sends it.
TEST(Hardening, AnOversizedTrailerEndsOneConnectionNotTheEngine) {
  TempHome home;
  RunningEngine engine(home.path());
  struct Case {
    std::string what, method, target;
    bool authorized;
    int status;
  } cases[] = {
      {"read by the route", "POST", "/v1/chat/completions", true, 400},
      {"drained after a refusal, no secret", "POST", "/engine/v1/status", false, 426},
  };
  for (const auto& c : cases) {
    HttpConn conn(engine.port());
    conn.send(raw_request(engine, c.method, c.target, c.authorized) +
              "content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nx-big: " +
              std::string(70'000, 'a') + "\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, c.status) << c.what;
    EXPECT_TRUE(conn.closed_by_peer()) << c.what;
    EXPECT_TRUE(answers(engine)) << c.what;
  }
}

// Clients that hang up while their request waits for work on the blocking pool: the
// cancellation used to follow the job onto the pool and touch freed memory.
TEST(Hardening, RequestsGivenUpDuringBlockingWorkLeaveTheEngineAnswering) {
  TempHome home;
  RunningEngine engine(home.path());
  const std::vector<std::string> targets = {"/engine/v1/hardware", "/engine/v1/gpu", "/engine/v1/llm",
                                            "/engine/v1/runtime/log"};
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          HttpConn conn(engine.port());
          conn.send(request_text("GET", targets[(t + i) % targets.size()], engine.hub()));
        } catch (const std::exception&) {
          return;  // the engine is gone: the checks below say so
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_TRUE(engine.process().running());
  EXPECT_TRUE(answers(engine));
  EXPECT_EQ(engine.status()["jobs"], 0);
}

// Started with a low soft limit, the engine takes the hard limit for itself.
TEST(Hardening, TheDescriptorLimitIsRaisedToTheHardLimit) {
  TempHome home;
  auto port = free_port();
  EngineProcess engine("/bin/sh", {"-c", "ulimit -Sn 64 && exec \"$0\" --stay", kBinary.string()},
                       home.path(), {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}});
  ASSERT_TRUE(eventually([&] { return port_open(port); }));
  std::ifstream limits("/proc/" + std::to_string(engine.pid()) + "/limits");
  std::string line;
  std::string soft, hard;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      fields >> soft >> hard;
    }
  ASSERT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "64");
  engine.signal(SIGINT);
  engine.wait();
}

}  // namespace
