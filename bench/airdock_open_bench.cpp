// Opening a full Airdock folder: 200 bots with 500 flight records each (100,000 record files),
// in-process and as the real engine's start to its first answered ping.
// Usage: airdock_open_bench [rounds]
#include <airdock_fixture.hpp>
#include <engine_core/airdock/airdock.hpp>
#include <engine_process.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using namespace test_support;
using Clock = std::chrono::steady_clock;

// 200 × 500 = 100,000 flight record files.
constexpr int kBots = 200;
constexpr int kRecords = 500;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void lay_out(const fs::path& airdock) {
  // Wall-clock ms from time(), since the records carry real timestamps.
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
  for (int b = 0; b < kBots; ++b) {
    const std::string id = fmt::format("bot-{:03}", b);
    lay_out_bot(airdock, sample_plan(id, "Bench"), R"({"launched":true,"createdAt":1})");
    for (int r = 0; r < kRecords; ++r) {
      // Record r starts an hour ago plus r ms, so each bot's 500 records have distinct, increasing
      // times. The bot index is passed as the last argument.
      auto f = sample_flight(id, now - 3'600'000 + static_cast<std::uint64_t>(r),
                             ad::flights::FlightStatus::landed, static_cast<unsigned>(b));
      // Gives every record one finished step with tokens {3, 4}, the same totals the flight itself
      // carries.
      f.steps.push_back({"fetch",
                         "done",
                         1,
                         2,
                         nlohmann::json{{"url", "https://example.com"}},
                         "ok",
                         std::nullopt,
                         {3, 4}});
      f.tokens = {3, 4};
      f.summary = "Landed.";
      lay_out_flight(airdock, f);
    }
  }
}

// Exec to the first answered ping, in ms.
double engine_start(const fs::path& home) {
  const unsigned short port = free_port();
  const auto t0 = Clock::now();
  // The clock starts before the process is created, so exec and start-up both count.
  EngineProcess proc(ZORVELLE_ENGINE_BIN, {"--stay"}, home, {{"ZORVELLE_ENGINE_PORT", std::to_string(port)}});
  const std::string ping =
      request_text("GET", "/engine/v1/ping", {{"host", "127.0.0.1:" + std::to_string(port)}});
  for (;;) {
    // Gives up after 30 s, or at once if the engine has exited.
    if (ms_since(t0) > 30'000 || !proc.running()) throw std::runtime_error("the engine did not start");
    // Refused connections and read errors during start-up are swallowed and retried.
    try {
      HttpConn c(port);
      c.timeout = std::chrono::milliseconds(5000);
      c.send(ping);
      // A non-200 answer also falls through to another attempt.
      if (c.read_response().status == 200) {
        const double took = ms_since(t0);
        // SIGINT and wait let the engine shut down before the next round starts another engine on
        // the same home.
        proc.signal(SIGINT);
        proc.wait();
        return took;
      }
    } catch (const std::exception&) {
    }
    ::usleep(200);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TempHome home;
  const fs::path airdock = home.data_root() / "airdock";
  auto t0 = Clock::now();
  lay_out(airdock);
  fmt::print("laid out {} bots x {} records in {:.0f} ms\n", kBots, kRecords, ms_since(t0));

  std::vector<double> open_ms, start_ms;
  for (int r = 0; r < rounds; ++r) {
    t0 = Clock::now();
    // Only Airdock::at is timed. The exists check after it confirms the last bot was loaded.
    auto store = ad::Airdock::at(airdock);
    open_ms.push_back(ms_since(t0));
    if (!store->exists("bot-199")) throw std::runtime_error("the bots did not load");
  }
  // The engine starts run after all in-process opens, each against the same laid-out folder.
  for (int r = 0; r < rounds; ++r) start_ms.push_back(engine_start(home.path()));
  fmt::print("| Airdock::at, 200 bots, 100,000 records (median of {}) | {:.0f} ms |\n", rounds,
             median(open_ms));
  fmt::print("| engine start to first ping, same folder (median of {}) | {:.0f} ms | below 2 s |\n", rounds,
             median(start_ms));
}
