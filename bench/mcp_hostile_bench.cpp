// Hostile MCP servers against the engine: one that lists pages of 20,000 tools in ~30 MB
// lines, one that lists many pages of ~1.5 MB; each is restarted as soon as its listing has
// ended, again and again, while another app pings the engine. Reports the engine's peak
// resident memory and the pings' p50/p99, with one request worker.
// Usage: mcp_hostile_bench [--quick]
#include "load.hpp"
#include "mcp_engine.hpp"

#include <engine_process.hpp>
#include <http_client.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace test_support;
using nlohmann::json;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::chrono::milliseconds run_time(quick ? 3'000 : 10'000);

  const std::vector<std::string> names = {"huge", "pages"};
  json servers = {{"huge", {{"command", FAKE_MCP_SERVER_BIN}, {"args", {"--bulk", "20000,1500"}}}},
                  {"pages", {{"command", FAKE_MCP_SERVER_BIN}, {"args", {"--bulk", "150,10000"}}}}};
  bench::McpEngine engine("zorvelle-mcp-hostile-", servers, {{"ZORVELLE_ENGINE_WORKERS", "1"}});
  const unsigned short port = engine.port();
  const long idle_kib = status_kib(engine.pid(), "VmRSS:");
  const HeaderList& headers = engine.headers();

  // The servers are started by the first list; each is restarted once its listing has ended.
  std::atomic<bool> done{false};
  std::atomic<int> listings{0}, past_bound{0};
  auto row_of = [&](const std::string& name) {
    auto r = http_call(port, "GET", "/engine/v1/mcp/servers", headers, "");
    auto list = json::parse(r.body, nullptr, false);
    if (list.is_object())
      for (const auto& row : list["servers"])
        if (row["name"] == name) return row;
    return json();
  };
  std::thread hostile([&] {
    (void)http_call(port, "GET", "/engine/v1/mcp/servers", headers, "");
    while (!done.load())
      for (const auto& name : names) {
        json row = row_of(name);
        while (!done.load() && row.is_object() && row["status"] == "starting") {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          row = row_of(name);
        }
        if (done.load()) break;
        ++listings;
        if (row.is_object() && row["error"].is_string() &&
            row["error"].get<std::string>().starts_with("The server lists more tools"))
          ++past_bound;
        (void)http_call(port, "GET", "/engine/v1/mcp/tools", headers, "");
        (void)http_call(port, "POST", "/engine/v1/mcp/servers/" + name + "/restart", headers, "");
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
  fmt::print("| listings ended (past the bound) | {} ({}) |\n", listings.load(), past_bound.load());
  fmt::print("| pings answered | {} ({} failed) |\n", pings.ok, pings.failed);
  for (double p : {50.0, 99.0}) fmt::print("| ping p{} | {:.0f} us |\n", p, bench::percentile(pings.total_us, p));
  return 0;
}
