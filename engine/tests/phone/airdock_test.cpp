// What a paired phone sees of the Airdock: which flights the snapshot keeps, how each is
// shown, and whose account sees anything at all.
#include "phone/airdock.hpp"

#include <engine_core/common/time.hpp>

#include <airdock_fixture.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ad = engine_core::airdock;
using ad::flights::FlightBrief;
using ad::flights::FlightMode;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace zorvelle_engine;

// A fixed clock in milliseconds, so the window checks do not depend on when the test runs.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// A landed flight for bot "gold" with its mode overridden; n is passed to sample_flight, and the
// tests give each flight its own value.
FlightBrief brief(std::uint64_t queued_at, FlightMode mode = FlightMode::live, unsigned n = 0) {
  auto b = test_support::sample_flight("gold", queued_at, FlightStatus::landed, n).brief();
  b.mode = mode;
  return b;
}

std::vector<std::uint64_t> queue_times(const std::vector<FlightBrief>& briefs) {
  std::vector<std::uint64_t> out;
  for (const auto& b : briefs) out.push_back(b.queued_at);
  return out;
}

TEST(PhoneAirdockSnapshot, KeepsLiveFlightsOfTheLastDayInOrder) {
  struct Case {
    std::string name;
    FlightBrief brief;
    bool kept;
  };
  // The window is one day, 86,400,000 ms, and exclusive: 1 ms less is kept, exactly one day is
  // dropped. A queue time in the future has age 0. Test-mode flights are never kept.
  const std::vector<Case> cases = {
      {"queued in the future counts as now", brief(kNow + 5'000), true},
      {"86,399,999 ms ago", brief(kNow - 86'399'999), true},
      {"86,400,000 ms ago", brief(kNow - 86'400'000), false},
      {"a test flight", brief(kNow - 1'000, FlightMode::test), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phone_link::recent_live({c.brief}, kNow).size(), c.kept ? 1u : 0u) << c.name;
  // The walk goes on past what it leaves out, and keeps the store's order.
  EXPECT_EQ(queue_times(phone_link::recent_live(
                {brief(kNow - 1), brief(kNow - 2, FlightMode::test), brief(kNow - 86'400'000), brief(kNow - 3)}, kNow)),
            (std::vector<std::uint64_t>{kNow - 1, kNow - 3}));
}

// The input is listed newest first, kNow down to kNow - 24, so the cap of 20 keeps kNow through
// kNow - 19.
TEST(PhoneAirdockSnapshot, TwentyFiveQualifyingFlightsGiveTheTwentyNewest) {
  std::vector<FlightBrief> briefs;
  for (unsigned k = 0; k < 25; ++k) briefs.push_back(brief(kNow - k, FlightMode::live, k));
  auto kept = phone_link::recent_live(briefs, kNow);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().queued_at, kNow);
  EXPECT_EQ(kept.back().queued_at, kNow - 19);
}

TEST(PhoneAirdockSnapshot, AnEntryCutsItsTextsByCharacterAndSendsOnlyTheErrorsMessage) {
  // 140 characters but 280 bytes, so a cut counted in bytes would shorten it.
  const std::string e140 = [] {
    std::string s;
    for (int i = 0; i < 140; ++i) s += "\u00e9";  // two bytes each
    return s;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> text;
    json shown;
  };
  // Cuts go by characters: 140 characters pass whole, and 141 become 140 plus a one-character
  // ellipsis, whether the characters take one byte or two.
  const std::vector<Case> cases = {
      {"140 characters", std::string(140, 's'), std::string(140, 's')},
      {"141 characters", std::string(141, 's'), std::string(140, 's') + "\u2026"},
      {"140 two-byte characters", e140, e140},
      {"141 two-byte characters", e140 + "\u00e9", e140 + "\u2026"},
      {"none", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto b = brief(kNow - 10);
    b.summary = c.text;
    // The error gets the same text, so one expected value covers both fields; the error's code,
    // step_failed, never appears in the entry.
    if (c.text) b.error = ad::flights::FlightError{"step_failed", *c.text};
    auto entry = phone_link::flight_entry(b);
    EXPECT_EQ(entry["summary"], c.shown) << c.name;
    EXPECT_EQ(entry["error"], c.shown) << c.name;
  }

  auto waiting = test_support::sample_flight("gold", kNow - 10, FlightStatus::queued).brief();
  waiting.bot_name = "Gold";
  // Before the flight starts, startedAt shows its queue time and endedAt is null; the lines below
  // show the set times replacing these.
  EXPECT_EQ(phone_link::flight_entry(waiting), (json{{"botId", "gold"},
                                                     {"botName", "Gold"},
                                                     {"endedAt", nullptr},
                                                     {"error", nullptr},
                                                     {"flightId", waiting.id},
                                                     {"startedAt", kNow - 10},
                                                     {"status", "queued"},
                                                     {"summary", nullptr},
                                                     {"trigger", "manual"}}));
  waiting.started_at = kNow - 5;
  waiting.ended_at = kNow - 1;
  waiting.status = FlightStatus::grounded;
  auto ended = phone_link::flight_entry(waiting);
  EXPECT_EQ(ended["startedAt"], kNow - 5);
  EXPECT_EQ(ended["endedAt"], kNow - 1);
  EXPECT_EQ(ended["status"], "grounded");
}

TEST(PhoneAirdockSnapshot, OnlyAnAccountWithAPairedPhoneSeesFlightsAndTheQuestionsOfThoseShown) {
  test_support::TempHome home;
  test_support::lay_out_bot(home.data_root() / "airdock", test_support::sample_plan("idle"),
                            R"({"launched":true,"launchedAt":1})");
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // A minute in the past, so every flight below stays inside the one-day window whatever the real
  // clock says.
  const std::uint64_t t = engine_core::now_ms() - 60'000;
  auto asking = [&](std::uint64_t at, FlightMode mode, unsigned n) {
    auto f = test_support::sample_flight("gold", at, FlightStatus::needs_you, n);
    f.mode = mode;
    f.question = json{{"stepId", "s" + std::to_string(n)}, {"question", "Go?"}};
    EXPECT_TRUE(state->airdock->put_flight(f));
    return f;
  };
  // There are 21 live flights: newest, 18 landed, silent and this one. Newest first, silent is
  // 20th and this one 21st, so it is cut, and so is its question.
  auto oldest = asking(t - 100, FlightMode::live, 100);  // 21st of the live ones: not shown
  for (unsigned k = 0; k < 18; ++k)
    ASSERT_TRUE(state->airdock->put_flight(test_support::sample_flight("gold", t - 50 + k, FlightStatus::landed, k)));
  auto test_flight = asking(t + 1, FlightMode::test, 101);
  auto newest = asking(t + 2, FlightMode::live, 102);
  // Waiting on the user, but it carries no question, so it adds nothing to questions.
  auto silent = test_support::sample_flight("gold", t - 99, FlightStatus::needs_you, 103);  // 20th, no question
  ASSERT_TRUE(state->airdock->put_flight(silent));

  // Even with a launched bot, an account without a paired phone gets zero launched and empty
  // lists.
  const json empty = {{"flights", json::array()}, {"launched", 0}, {"questions", json::array()}};
  EXPECT_EQ(phone_link::airdock_state(*state, "auth0|ada"), empty);

  // Pairing takes two steps: check_device leaves the phone pending, and deciding its request with
  // true completes it.
  ASSERT_EQ(state->phone->check_device("auth0|ada", "phone-123", "Pixel"),
            engine_core::phone_link::DeviceAccess::Pending);
  auto pending = state->phone->view("auth0|ada").pending;
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_EQ(state->phone->decide(pending[0].request_id, true).outcome,
            engine_core::phone_link::Decided::Outcome::done);
  // Another account of the same computer still sees nothing.
  EXPECT_EQ(phone_link::airdock_state(*state, "auth0|grace"), empty);

  auto shown = phone_link::airdock_state(*state, "auth0|ada");
  // The one bot laid out above counts as launched.
  EXPECT_EQ(shown["launched"], 1);
  ASSERT_EQ(shown["flights"].size(), 20u);
  EXPECT_EQ(shown["flights"][0]["flightId"], newest.id);
  EXPECT_EQ(shown["flights"][19]["flightId"], silent.id);
  for (const auto& f : shown["flights"]) {
    EXPECT_NE(f["flightId"], test_flight.id);
    EXPECT_NE(f["flightId"], oldest.id);
  }
  // Only shown live flights contribute questions: oldest is cut, the test flight is excluded and
  // silent has none, which leaves newest's.
  ASSERT_EQ(shown["questions"].size(), 1u);
  EXPECT_EQ(shown["questions"][0]["flightId"], newest.id);
  EXPECT_EQ(shown["questions"][0]["stepId"], "s102");
  state->events.close();
}

}  // namespace
