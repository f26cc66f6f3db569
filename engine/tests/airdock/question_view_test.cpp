// The questions of waiting flights as the phone link shows them: defaults for what a runner
// left out, long texts cut, and every brief that is not waiting passed over.
#include "airdock/flight_routes.hpp"

#include <engine_core/common/time.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ad = engine_core::airdock;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace zorvelle_engine;

// Each case stores a flight with its own status and question. Only waiting flights with a non-null
// question yield a view. A missing stepId becomes null and missing options an empty array. A
// question or context over 600 characters is cut to 600 plus an ellipsis (700 x's give 600 and
// "…"). A non-string question becomes "", and a non-string context null. Values of stepId and
// options pass through as they are, whatever their type.
TEST(QuestionView, ShowsWaitingQuestionsWithDefaultsAndCutTexts) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  const std::uint64_t t = engine_core::now_ms();
  const std::string long_text(700, 'x');
  const std::string cut = std::string(600, 'x') + "\u2026";
  struct Case {
    FlightStatus status;
    json question;
    std::optional<json> view;  // stepId, question, options, context
  };
  const Case cases[] = {
      {FlightStatus::needs_you,
       {{"stepId", "ok"}, {"question", "Send?"}, {"options", {"yes", "no"}}, {"context", "draft"}},
       json{{"stepId", "ok"}, {"question", "Send?"}, {"options", {"yes", "no"}}, {"context", "draft"}}},
      {FlightStatus::needs_you,
       {{"question", long_text}, {"context", long_text}},
       json{{"stepId", nullptr}, {"question", cut}, {"options", json::array()}, {"context", cut}}},
      {FlightStatus::needs_you,
       {{"stepId", 7}, {"question", 7}, {"options", "any"}, {"context", 7}},
       json{{"stepId", 7}, {"question", ""}, {"options", "any"}, {"context", nullptr}}},
      {FlightStatus::needs_you, "not an object",
       json{{"stepId", nullptr}, {"question", ""}, {"options", json::array()}, {"context", nullptr}}},
      {FlightStatus::needs_you, nullptr, std::nullopt},
      {FlightStatus::flying, {{"stepId", "ok"}}, std::nullopt},
  };
  std::vector<ad::flights::FlightBrief> briefs;
  std::vector<json> expected;
  for (unsigned k = 0; k < std::size(cases); ++k) {
    // Passing k as the index gives each flight its own id.
    auto f = test_support::sample_flight("gold", t, cases[k].status, k);
    f.question = cases[k].question;
    ASSERT_TRUE(state->airdock->put_flight(f));
    briefs.push_back(f.brief());
    // Cases without a view still add their brief, so question_view itself must skip them.
    if (!cases[k].view) continue;
    json view = *cases[k].view;
    // The view adds the flight and bot fields; every flight here has bot "gold" shown as "Bot".
    view["flightId"] = f.id;
    view["botId"] = "gold";
    view["botName"] = "Bot";
    expected.push_back(view);
  }
  // A brief whose record is gone is passed over too.
  briefs.push_back(test_support::sample_flight("gold", t, FlightStatus::needs_you, 99).brief());
  // The expected views keep the same order as the briefs they came from.
  EXPECT_EQ(airdock_api::question_view(*state, briefs), expected);
  state->events.close();
}

}  // namespace
