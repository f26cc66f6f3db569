// Hostile MCP servers against the engine, with one request worker, while another app pings
// it; each scenario reports the engine's resident memory at start and at its peak and the
// pings' p50/p99/max:
//   listings  one server listing pages of 20,000 tools in ~30 MB lines, one listing many
//             pages of ~1.5 MB; each is restarted as soon as its listing has ended
//   messages  eight servers sending 10 MB log messages ("notifications/message") without end
//   tools     25 servers listing 1,999 tools of 4 KB each, the tool list asked again and again
// Usage: mcp_hostile_bench [--quick] [listings|messages|tools]...   (all three by default)
#include "load.hpp"
#include "mcp_engine.hpp"

#include <engine_process.hpp>
#include <http_client.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace test_support;
using nlohmann::json;

namespace {

// The default of ten seconds caps each scenario's ping load. `--quick` lowers it to three seconds
// before any scenario runs.
std::chrono::milliseconds run_time{10'000};

// Each server entry launches FAKE_MCP_SERVER_BIN with the scenario's flags passed straight through
// as its arguments.
json fake(std::vector<std::string> args) { return {{"command", FAKE_MCP_SERVER_BIN}, {"args", std::move(args)}}; }

// Reads the whole server list and returns the row whose name matches. A body that is not an
// object, or a list with no such name, gives a null json, so callers test is_object() before
// reading fields.
json row_of(const bench::McpEngine& engine, const std::string& name) {
  auto r = http_call(engine.port(), "GET", "/engine/v1/mcp/servers", engine.headers(), "");
  auto list = json::parse(r.body, nullptr, false);
  if (list.is_object())
    for (const auto& row : list["servers"])
      if (row["name"] == name) return row;
  return json();
}

// Starts the servers, runs `hostile` on a thread of its own (until told to stop) while
// another app pings for the run's time, and prints the figures, then `extra` rows.
void run(const std::string& title, const json& servers, const std::function<void(const bench::McpEngine&, const std::atomic<bool>&)>& hostile,
         const std::function<void(const bench::McpEngine&)>& extra) {
  // With one worker, the hostile traffic and the pings share a single worker, so the ping figures
  // show how long the hostile servers hold it.
  bench::McpEngine engine("zorvelle-mcp-hostile-", servers, {{"ZORVELLE_ENGINE_WORKERS", "1"}});
  const unsigned short port = engine.port();
  // VmRSS is read before any load starts. The peak is read later from VmHWM, which keeps the
  // highest resident size the process has reached.
  const long idle_kib = status_kib(engine.pid(), "VmRSS:");
  std::atomic<bool> done{false};
  // The peer thread makes one server-list call of its own before running `hostile`. For
  // `messages`, whose hostile body is empty, that call is all it does.
  std::thread peer([&] {
    (void)http_call(port, "GET", "/engine/v1/mcp/servers", engine.headers(), "");
    hostile(engine, done);
  });
  bench::LoadOptions o;
  o.port = port;
  o.connections = 1;
  o.threads = 1;
  // The request cap is set far above what a run reaches, so each run is bounded by `run_time`
  // alone.
  o.max_requests = 1'000'000;
  o.max_time = run_time;
  o.request = request_text("GET", "/engine/v1/ping", {{"host", "127.0.0.1:" + std::to_string(port)}}, "");
  auto pings = bench::run_load(o);
  // `done` is raised only once the pings end. join() then waits for the hostile call in flight,
  // which can stretch a scenario past `run_time`.
  done.store(true);
  peer.join();
  const long peak_kib = status_kib(engine.pid(), "VmHWM:");

  fmt::print("\n### {}\n\n| figure | value |\n|---|---|\n", title);
  fmt::print("| engine RSS at start | {:.1f} MB |\n", idle_kib / 1024.0);
  fmt::print("| engine peak RSS | {:.1f} MB |\n", peak_kib / 1024.0);
  extra(engine);
  fmt::print("| pings answered | {} ({} failed) |\n", pings.ok, pings.failed);
  // total_us holds each ping's time in microseconds. Asking for the 100th percentile below gives
  // the slowest ping.
  for (double p : {50.0, 99.0}) fmt::print("| ping p{} | {:.0f} us |\n", p, bench::percentile(pings.total_us, p));
  fmt::print("| ping max | {:.0f} us |\n", bench::percentile(pings.total_us, 100));
}

void listings() {
  const std::vector<std::string> names = {"huge", "pages"};
  json servers = {{"huge", fake({"--bulk", "20000,1500"})}, {"pages", fake({"--bulk", "150,10000"})}};
  // The hostile thread writes these counters and the `extra` printer reads them after the join.
  std::atomic<int> ended{0}, past_bound{0};
  run(
      "listings: restarted servers listing past the bound", servers,
      [&](const bench::McpEngine& engine, const std::atomic<bool>& done) {
        while (!done.load())
          for (const auto& name : names) {
            json row = row_of(engine, name);
            // Polls the server's row every 5 ms while its status is "starting". A missing row ends
            // the wait at once and is still counted as ended.
            while (!done.load() && row.is_object() && row["status"] == "starting") {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
              row = row_of(engine, name);
            }
            // This leaves only the name loop; the outer while then sees `done` and stops.
            if (done.load()) break;
            ++ended;
            // A listing counts as past the bound only when the error text starts with this prefix.
            // Any other end counts only in `ended`.
            if (row.is_object() && row["error"].is_string() &&
                row["error"].get<std::string>().starts_with("The server lists more tools"))
              ++past_bound;
            (void)http_call(engine.port(), "GET", "/engine/v1/mcp/tools", engine.headers(), "");
            (void)http_call(engine.port(), "POST", "/engine/v1/mcp/servers/" + name + "/restart",
                            engine.headers(), "");
          }
      },
      [&](const bench::McpEngine&) {
        fmt::print("| listings ended (past the bound) | {} ({}) |\n", ended.load(), past_bound.load());
      });
}

void messages() {
  constexpr int kServers = 8;
  json servers = json::object();
  // This builds eight servers, big0 to big7, each started with the same flags.
  for (int k = 0; k < kServers; ++k) servers[fmt::format("big{}", k)] = fake({"--big-messages", "1000000,10000000"});
  run(
      "messages: eight servers sending 10 MB log messages", servers,
      [](const bench::McpEngine&, const std::atomic<bool>&) {},
      [&](const bench::McpEngine& engine) {
        std::size_t handled = 0;
        for (int k = 0; k < kServers; ++k) {
          auto r = http_call(engine.port(), "GET", fmt::format("/engine/v1/mcp/servers/big{}/logs", k),
                             engine.headers(), "");
          auto lines = json::parse(r.body, nullptr, false);
          if (lines.is_array())
            handled += std::count_if(lines.begin(), lines.end(), [](const json& l) { return l["stream"] == "server"; });
        }
        fmt::print("| messages handled (10 MB each) | {} |\n", handled);
      });
}

void tools() {
  constexpr int kServers = 25;
  json servers = json::object();
  for (int k = 0; k < kServers; ++k)
    servers[fmt::format("many{:02}", k)] = fake({"--bulk", "1999,4000", "--bulk-pages", "1"});
  std::atomic<int> answers{0};
  std::atomic<std::size_t> largest{0}, tools_kept{0};
  run(
      "tools: 25 servers listing 1,999 tools of 4 KB", servers,
      [&](const bench::McpEngine& engine, const std::atomic<bool>& done) {
        while (!done.load()) {
          auto r = http_call(engine.port(), "GET", "/engine/v1/mcp/tools", engine.headers(), "");
          ++answers;
          // This load then store is not a single atomic step. It keeps the running maximum because
          // only this thread writes it.
          largest.store(std::max(largest.load(), r.body.size()));
          auto rows = json::parse(r.body, nullptr, false);
          // This keeps the count from the last answer that parsed, not the largest one. An answer
          // that does not parse leaves the previous count.
          if (rows.is_object()) tools_kept.store(rows["tools"].size());
        }
      },
      [&](const bench::McpEngine&) {
        fmt::print("| tool lists answered | {} |\n", answers.load());
        fmt::print("| largest tool list answer | {:.1f} MB |\n", largest.load() / 1e6);
        // The total listed is 25 × 1999 = 49,975 tools.
        fmt::print("| tools kept (of {}) | {} |\n", kServers * 1999, tools_kept.load());
      });
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a socket the engine has closed returns an error instead of
  // ending the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> chosen;
  // `--quick` may appear anywhere among the arguments. All arguments are read before the first
  // scenario runs.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      run_time = std::chrono::milliseconds(3'000);
    else
      chosen.emplace_back(argv[i]);
  }
  if (chosen.empty()) chosen = {"listings", "messages", "tools"};
  for (const auto& c : chosen) {
    if (c == "listings")
      listings();
    else if (c == "messages")
      messages();
    else if (c == "tools")
      tools();
    else {
      fmt::print(stderr, "unknown scenario: {}\n", c);
      // Scenarios named before the unknown one have already run and printed their figures.
      return 2;
    }
  }
  return 0;
}
