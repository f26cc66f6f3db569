// Reading flights through the real engine: recent briefs with their limit and bot filter, and
// one record whole, over records laid out before it starts.
#include <engine_core/airdock/flights.hpp>
#include <engine_core/common/time.hpp>

#include <airdock_fixture.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace test_support;

class AirdockFlightListE2e : public ::testing::Test {
 protected:
  // The engine is reset before the temp home is removed, so it is torn down before the directory
  // it reads is deleted.
  ~AirdockFlightListE2e() override {
    engine_.reset();
    fs::remove_all(home_);
  }

  fs::path home_ = make_temp_dir();
  fs::path airdock_ = home_ / ".zorvelle" / "airdock";
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(AirdockFlightListE2e, ListsNewestFirstWithinItsLimitAndReadsOneRecordWhole) {
  // Recent enough to outlive the prune at start; 300 of gold and 201 of iron.
  const std::uint64_t t = engine_core::now_ms() - 3'600'000;
  // Flight k is queued at t + k, so gold holds k 0–299 and iron holds k 300–500, and the newest of
  // these is iron at t + 500.
  for (unsigned k = 0; k < 501; ++k)
    lay_out_flight(airdock_, sample_flight(k < 300 ? "gold" : "iron", t + k, FlightStatus::landed));
  // Queued at t + 1000, this record is newer than all 501 others, so it heads the default list;
  // its steps, tokens and error exercise the full-record read below.
  auto whole = sample_flight("gold", t + 1000, FlightStatus::failed);
  whole.started_at = t + 1001;
  whole.tokens = {12, 34};
  ad::flights::StepRecord step;
  step.step_id = "n";
  step.status = "failed";
  step.error = "boom";
  whole.steps.push_back(step);
  whole.error = ad::flights::FlightError{"step_failed", "boom"};
  lay_out_flight(airdock_, whole);
  // Records whose ids are malformed are indexed at start but never read by id.
  auto odd = sample_flight("odd", 1, FlightStatus::queued);
  // Both odd records reuse one body and differ only in the id each write is given.
  const std::string malformed[] = {"f" + std::string(40, '0'), "f0000000000000_000000"};
  for (const auto& id : malformed) {
    odd.id = id;
    lay_out_flight(airdock_, odd);
  }
  engine_ = std::make_unique<RunningEngine>(home_);

  auto list = [&](const std::string& query) {
    auto r = engine_->call("GET", "/engine/v1/airdock/flights" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return json::parse(r.body)["flights"];
  };
  auto newest = list("");
  // With no query the list stops at 50 briefs, though far more records exist.
  ASSERT_EQ(newest.size(), 50u);
  EXPECT_EQ(newest[0], whole.brief().to_value());
  EXPECT_EQ(newest[1]["botId"], "iron");
  EXPECT_EQ(newest[1]["queuedAt"], t + 500);

  struct Case {
    std::string query;
    std::size_t count;
  };
  // A limit of 0 still yields 1; %2B decodes to + so +3 yields 3; 100000 is capped at 500 of the
  // 504 records; the gold filter gives its 300 plus the failed one; an empty or unknown bot
  // matches none; unknown parameters are ignored.
  const Case cases[] = {
      {"?limit=0", 1}, {"?limit=%2B3", 3},  {"?limit=100000", 500}, {"?bot=gold&limit=500", 301},
      {"?bot=", 0},    {"?bot=ghost", 0}, {"?other=1&limit=2", 2}};
  for (const auto& c : cases) EXPECT_EQ(list(c.query).size(), c.count) << c.query;
  // The iron filter's newest is the last iron record laid out, k = 500.
  EXPECT_EQ(list("?bot=iron&limit=1")[0]["queuedAt"], t + 500);

  // Negative, non-numeric, empty and repeated parameters all answer 400, with a body that is not a
  // JSON object.
  for (const char* refused : {"?limit=-1", "?limit=x", "?limit=", "?limit=1&limit=2", "?bot=a&bot=b"}) {
    auto r = engine_->call("GET", std::string("/engine/v1/airdock/flights") + refused);
    EXPECT_EQ(r.status, 400) << refused;
    EXPECT_FALSE(r.body.starts_with("{")) << refused << " " << r.body;
  }

  auto one = engine_->call("GET", "/engine/v1/airdock/flights/" + whole.id);
  ASSERT_EQ(one.status, 200) << one.body;
  // Reading by id answers the record's direct text, not the brief the list shows.
  EXPECT_EQ(one.body, whole.to_direct_text());
  const std::string none = error_body("not_found", "There is no flight with this id.");
  // Malformed ids and an unknown well-formed id get the same 404 body.
  for (const std::string& id : {malformed[0], malformed[1], std::string("f0000000000000-ghost1")}) {
    auto r = engine_->call("GET", "/engine/v1/airdock/flights/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, none) << id;
  }
}

}  // namespace
