// Plan validation and schedule search at their worst sizes (Google Benchmark).
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/schedule.hpp>

#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <string>

namespace {

using engine_core::airdock::plan::FlightPlan;
using nlohmann::json;

// 100 steps: 20 top-level conditions, each holding four nested steps of the checked kinds.
json hundred_step_plan() {
  // Twenty condition steps, each wrapping four inner steps, give 20 + 80 = 100 steps.
  json steps = json::array();
  for (int k = 0; k < 20; ++k) {
    const std::string n = std::to_string(k);
    // The round number in every id keeps all 100 ids distinct. The telegram step names the image
    // step of its own round as its photo. The http host and the "team" chat both appear in the
    // plan's permissions.
    json inner = json::array(
        {json{{"id", "h" + n}, {"type", "http"}, {"url", "https://api.example.com/{{secret.KEY}}"}},
         json{{"id", "i" + n}, {"type", "image"}, {"prompt", "a sun"}, {"width", 512}},
         json{{"id", "t" + n}, {"type", "telegram_send"}, {"chat", "team"}, {"photo", "i" + n}},
         json{{"id", "e" + n}, {"type", "emit"}, {"event", "gold.drop"}}});
    steps.push_back(json{{"id", "c" + n}, {"type", "condition"}, {"then", inner}});
  }
  return json{
      {"id", "bench"},
      {"name", "Bench"},
      {"permissions", {{"hosts", json::array({"api.example.com"})}, {"telegram", json::array({"team"})}}},
      {"steps", steps}};
}

void BM_ValidateHundredSteps(benchmark::State& state) {
  // The plan is parsed once, outside the timed loop. A parse failure marks the benchmark as
  // errored.
  const auto plan = FlightPlan::from_value(hundred_step_plan());
  if (!plan) state.SkipWithError(plan.error().c_str());
  for (auto _ : state) {
    // Each iteration validates a fresh copy, so the copy's cost is measured. Any change validate
    // makes to the plan does not carry over to the next iteration.
    FlightPlan copy = *plan;
    auto r = copy.validate();
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateHundredSteps)->Unit(benchmark::kMicrosecond);

void BM_NextAfterLeapDay(benchmark::State& state) {
  // "0 0 29 2 *" fires only at midnight on 29 February, so the search starting just after one must
  // reach the next leap year.
  auto s = engine_core::airdock::schedule::Schedule::from_trigger(std::nullopt, "0 0 29 2 *");
  const auto* zone = date::locate_zone("Europe/Berlin");
  const std::uint64_t after = 1'772'323'200'000;  // 2026-03-01, the longest wait for 29 February
  // DoNotOptimize keeps the result alive so the search is not dropped.
  for (auto _ : state) benchmark::DoNotOptimize(s->next_after(after, 0, zone));
}
BENCHMARK(BM_NextAfterLeapDay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
