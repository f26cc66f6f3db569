// The Airdock API's two heaviest reads through the real engine: the bot list of 200 launched
// cron bots (each row works out its next flight) and one bot's knowledge list of 50
// documents whose texts are 5 MB each (every text read and counted).
// Usage: airdock_api_bench [rounds]
#include <airdock_fixture.hpp>
#include <engine_core/common/time.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using namespace test_support;
using Clock = std::chrono::steady_clock;

// Sorts a copy and takes the element at index size/2, which is the upper middle for an even count.
// With the default 21 rounds that is the 11th fastest time. main clamps rounds to at least 1, so
// the vector is never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void lay_out(const fs::path& airdock) {
  // Every bot gets the same launched state, stamped with the current time in ms.
  const auto launched =
      fmt::format(R"({{"launched":true,"launchedAt":{},"createdAt":1}})", engine_core::now_ms());
  // Builds 200 bots, bot-000 to bot-199. Each cron minute is b % 60, so bot 61 fires at 9:01 on
  // weekdays and next-flight times spread over the hour.
  for (int b = 0; b < 200; ++b) {
    auto plan = ad::plan::FlightPlan::from_value(
        {{"id", fmt::format("bot-{:03}", b)},
         {"name", "Bench"},
         {"triggers",
          nlohmann::json::array({{{"type", "schedule"}, {"cron", fmt::format("{} 9 * * 1-5", b % 60)}}})}});
    // A plan that fails to parse stops the run before the engine starts.
    if (!plan) throw std::runtime_error(plan.error());
    plan->version = 1;
    lay_out_bot(airdock, *plan, launched);
  }
  // Only bot-000 gets documents, and it is the bot whose knowledge list main requests.
  const fs::path docs = airdock / "memory" / "bot-000" / "files" / "knowledge";
  fs::create_directories(docs / ".text");
  // 5 * 1024 * 1024 = 5,242,880 one-byte characters, the count main expects to find as
  // "chars":5242880 in the answer.
  const std::string text(5 * 1024 * 1024, 'w');
  for (int d = 0; d < 50; ++d) {
    const std::string name = fmt::format("doc-{:02}.md", d);
    // The document itself holds five bytes. Its text sits under .text, named after the document
    // with .txt appended.
    std::ofstream(docs / name) << "bytes";
    std::ofstream(docs / ".text" / (name + ".txt")) << text;
  }
}

// Times each GET from sending to the full answer. Afterwards, outside the timing, it throws on any
// non-200 status or an answer without must_hold, so a fast error never becomes a result.
double time_get(const RunningEngine& engine, const std::string& path, const std::string& must_hold,
                int rounds) {
  std::vector<double> took;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto answer = engine.call("GET", path);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (answer.status != 200 || answer.body.find(must_hold) == std::string::npos)
      throw std::runtime_error(path + " answered " + std::to_string(answer.status));
  }
  return median(took);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for non-numeric text, so the max with 1 guarantees at least one round. The
  // default is 21.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  TempHome home;
  // The whole folder is in place before the engine is started on the same home.
  lay_out(home.data_root() / "airdock");
  RunningEngine engine(home.path());
  // The bot rows carry "nextFlightAt", so its presence shows the answer includes the computed next
  // flights.
  const double bots = time_get(engine, "/engine/v1/airdock/bots", "\"nextFlightAt\"", rounds);
  const double docs =
      time_get(engine, "/engine/v1/airdock/bots/bot-000/knowledge", "\"chars\":5242880", rounds);
  fmt::print(
      "| GET /engine/v1/airdock/bots, 200 launched cron bots (median of {}) | {:.2f} ms | below 20 ms |\n",
      rounds, bots);
  fmt::print(
      "| GET .../knowledge, 50 documents with 5 MB texts (median of {}) | {:.1f} ms | below 300 ms |\n",
      rounds, docs);
}
