// One flight driven to its end in-process: the scripted runner sends 2,000 step lines over 100
// steps, each with a 1 KB output, then lands. Every line updates the flight record, which is
// written at most a few times a second while lines come this fast, and whole at the end.
// Usage: airdock_flight_bench [rounds]
#include "airdock/flight_runner.hpp"

#include <engine_core/common/time.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
using namespace zorvelle_engine;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The scripted runner's workload, handed to it through the plan's fake "bench" settings.
constexpr int kLines = 2000;
constexpr int kSteps = 100;
constexpr int kBytes = 1024;

// Bytes this process has handed to write calls so far.
std::uint64_t written_bytes() {
  // Reads lines of key and value from /proc/self/io until it finds wchar:. It returns 0 when the
  // file or that key is missing.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// One round's results: wall time, bytes written during the flight, steps in the finished flight,
// and its final status name.
struct Round {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::size_t steps = 0;
  std::string status;
};

Round fly_once(const std::shared_ptr<api::AppState>& state, const ad::plan::FlightPlan& plan) {
  asio::io_context ctx;
  // A new test-mode flight on the saved plan. value() throws if it cannot be created.
  auto flight = state->airdock->new_flight(plan, ad::flights::FlightMode::test, {"test", nullptr, "hub"}).value();
  auto [tx, rx] = io::Channel<std::string>::make();
  std::optional<ad::flights::Flight> done;
  // Bytes and time are sampled just before spawning, so creating the flight is not counted.
  const std::uint64_t before = written_bytes();
  const auto t0 = Clock::now();
  // run_flight runs as a coroutine on this round's own io_context. Its handler rethrows a failure
  // out of ctx.run() or stores the finished flight.
  asio::co_spawn(ctx, airdock_api::run_flight(state, std::move(flight), std::move(rx), std::make_shared<io::Notify>()),
                 [&done](std::exception_ptr e, ad::flights::Flight f) {
                   if (e) std::rethrow_exception(e);
                   done = std::move(f);
                 });
  // Returns when the coroutine has ended, so done is set before the reads below.
  ctx.run();
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.bytes = written_bytes() - before;
  r.steps = done->steps.size();
  r.status = std::string(ad::flights::status_name(done->status));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test_support::TempHome home;
  ::setenv("ZORVELLE_AIRDOCK_RUNNER", FAKE_AIRDOCK_RUNNER_BIN, 1);
  auto state = std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // A single agent step whose fake settings tell the scripted runner how many lines, steps and
  // output bytes to send.
  json plan_value = {{"id", "bench"},
                     {"name", "Bench"},
                     {"steps",
                      {{{"id", "s0"},
                        {"type", "agent"},
                        {"fake", {{"bench", {{"lines", kLines}, {"steps", kSteps}, {"bytes", kBytes}}}}}}}}};
  // The plan is saved once, and every round flies the saved result.
  auto plan = state->airdock->save(ad::plan::FlightPlan::from_value(plan_value).value()).value();

  std::vector<Round> all;
  for (int i = 0; i < rounds; ++i) {
    all.push_back(fly_once(state, plan));
    const Round& r = all.back();
    // The rate counts kLines + 1 = 2,001 lines: the 2,000 step lines and the landing.
    fmt::print("round {}: {} in {:.2f} s, {} steps, {:.0f} lines/s, {:.1f} MB written\n", i + 1, r.status, r.seconds,
               r.steps, (kLines + 1) / r.seconds, r.bytes / 1e6);
  }
  // Sorting by time and taking index size/2 gives the median round (the second of three by
  // default). Its bytes are reported with it.
  std::sort(all.begin(), all.end(), [](const Round& a, const Round& b) { return a.seconds < b.seconds; });
  const Round& mid = all[all.size() / 2];
  fmt::print("median: {:.0f} lines/s (target at least 500), {:.1f} MB written per flight\n",
             (kLines + 1) / mid.seconds, mid.bytes / 1e6);
  state->events.close();
  return 0;
}
