// A hostile MCP server against the engine: one that lists endless pages of 20,000 tools in
// ~30 MB lines, restarted again and again, while another app pings the engine. Reports the
// engine's peak resident memory and the pings' p50/p99, with one request worker.
// Usage: mcp_hostile_bench [--quick]
#include "load.hpp"

#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

long status_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::chrono::milliseconds run_time(quick ? 3'000 : 10'000);

  const fs::path home = make_temp_dir("zorvelle-mcp-hostile-");
  json servers = {{"hostile", {{"command", FAKE_MCP_SERVER_BIN}, {"args", {"--bulk", "20000,1500"}}}}};
  write_file(home / ".zorvelle" / "mcp.json", json{{"mcpServers", servers}}.dump());
  auto reg = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "hub"}, home);
  if (reg.status != 0) throw std::runtime_error("register-client failed: " + reg.err);
  const std::string secret =
      json::parse(read_file(home / ".zorvelle/engine/clients/hub.json")).at("secret").get<std::string>();
  const unsigned short port = free_port();
  EngineProcess engine(ZORVELLE_ENGINE_BIN, {"--stay"}, home,
                       {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}, {"ZORVELLE_ENGINE_WORKERS", "1"}});
  if (!eventually([&] { return port_open(port); })) throw std::runtime_error("the engine did not start");
  const long idle_kib = status_kib(engine.pid(), "VmRSS:");
  HeaderList headers = {{"host", "127.0.0.1:" + std::to_string(port)},
                        {"x-engine-api", "1"},
                        {"authorization", "Bearer " + secret}};

  // The server is started by the first list, then restarted over and over.
  std::atomic<bool> done{false};
  std::thread hostile([&] {
    (void)http_call(port, "GET", "/engine/v1/mcp/servers", headers, "");
    while (!done.load()) {
      (void)http_call(port, "POST", "/engine/v1/mcp/servers/hostile/restart", headers, "");
      (void)http_call(port, "GET", "/engine/v1/mcp/tools", headers, "");
    }
  });
  bench::LoadOptions o;
  o.port = port;
  o.connections = 1;
  o.threads = 1;
  o.max_requests = 1'000'000;
  o.max_time = run_time;
  o.request = request_text("GET", "/engine/v1/ping", {{"host", "127.0.0.1:" + std::to_string(port)}}, "");
  auto pings = bench::run_load(o);
  done.store(true);
  hostile.join();
  const long peak_kib = status_kib(engine.pid(), "VmHWM:");

  fmt::print("| figure | value |\n|---|---|\n");
  fmt::print("| engine RSS at start | {:.1f} MB |\n", idle_kib / 1024.0);
  fmt::print("| engine peak RSS | {:.1f} MB |\n", peak_kib / 1024.0);
  fmt::print("| pings answered | {} ({} failed) |\n", pings.ok, pings.failed);
  for (double p : {50.0, 99.0}) fmt::print("| ping p{} | {:.0f} us |\n", p, bench::percentile(pings.total_us, p));
  engine.signal(SIGINT);
  engine.wait();
  fs::remove_all(home);
  return 0;
}
