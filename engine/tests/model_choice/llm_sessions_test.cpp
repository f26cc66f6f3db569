// The session table's bounds and change rule, the effective app id, and the request
// label rule, without a server.
#include "model_choice/inference_proxy.hpp"
#include "model_choice/llm_api/sessions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zorvelle_engine;
using llm_api::LlmSession;
using llm_api::SessionTable;

// Builds a session with a fixed choice, model and source. last_seen is 0, so each test sets it
// itself.
LlmSession session(std::string app, std::string run, std::optional<std::string> effort = {},
                   std::optional<std::string> label = {}) {
  return LlmSession{
      std::move(app), std::move(run), std::move(label), "local:m", "m", "local", std::move(effort), 0};
}

// One hour in milliseconds.
constexpr std::uint64_t kHour = 3'600'000;

// Sessions are keyed by app and run. record returns true only when the choice, model or effort
// differ from the stored one. A label-only change returns false but still replaces the stored
// session.
TEST(SessionTable, ChangesAreChoiceModelOrEffortOnly) {
  SessionTable t;
  std::uint64_t now = 10 * kHour;
  struct Step {
    LlmSession s;
    bool changed;
  } steps[] = {
      {session("hub", "r"), true},
      {session("hub", "r", {}, "label"), false},
      {session("hub", "r", "high"), true},
      {session("hub", "r", "high"), false},
      {session("studio", "r", "high"), true},  // same run, other app: its own session
  };
  // ++now gives each step a distinct, later time.
  for (auto& step : steps) {
    step.s.last_seen = ++now;
    EXPECT_EQ(t.record(step.s, now), step.changed) << step.s.to_json();
  }
  auto listed = t.listed(now);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].app, "studio") << "newest first";
  EXPECT_EQ(listed[1].label, std::nullopt) << "the latest request replaced the session whole";
}

// old was last seen at start. At start plus exactly two hours it is no longer listed. ahead has a
// last_seen in the future, so it still counts as seen.
TEST(SessionTable, TwoSilentHoursEndASessionAndAFutureOneIsFresh) {
  SessionTable t;
  std::uint64_t start = 10 * kHour;
  auto old = session("hub", "old");
  old.last_seen = start;
  t.record(old, start);
  auto ahead = session("hub", "ahead");
  ahead.last_seen = start + 5 * kHour;  // the clock stepped back since
  t.record(ahead, start);

  std::uint64_t later = start + 2 * kHour;
  auto listed = t.listed(later);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].run, "ahead");
  old.last_seen = later;
  // Once a session has expired, recording the same run again is reported as a change.
  EXPECT_TRUE(t.record(old, later)) << "a run seen again after two hours is announced again";
}

// After 51 records, run-0 is the least recently seen and is dropped. The list is newest first, so
// run-1 ends up last.
TEST(SessionTable, TheLeastRecentlySeenGoPastFifty) {
  SessionTable t;
  std::uint64_t now = 10 * kHour;
  for (int i = 0; i < 51; ++i) {
    auto s = session("hub", "run-" + std::to_string(i));
    s.last_seen = now + i;
    t.record(s, now + i);
  }
  auto listed = t.listed(now + 51);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.back().run, "run-1");
}

// The header counts only for caller "cli" and only when it is exactly "cli-plus": no case folding
// and no trimming. Any other caller keeps its own name.
TEST(AppHeader, OnlyCliBecomesCliPlus) {
  struct Case {
    std::string caller;
    std::optional<std::string> header;
    std::string app;
  } cases[] = {
      {"cli", "cli-plus", "cli-plus"}, {"cli", "CLI-PLUS", "cli"}, {"cli", " cli-plus", "cli"},
      {"cli", std::nullopt, "cli"},    {"hub", "cli-plus", "hub"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.header) h.set("x-engine-app", *c.header);
    EXPECT_EQ(llm_api::app_header(c.caller, h), c.app) << c.caller << " " << c.header.value_or("-");
  }
}

// Values are trimmed first and then cut to 120 characters, so two spaces plus 130 x give 120 x. A
// value that is empty after trimming, or that has bytes outside visible ASCII, gives nullopt.
TEST(HeaderText, VisibleAsciiTrimmedAndCut) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"  run-1\t", "run-1"},
      {"   ", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::string(200, 'r'), std::string(120, 'r')},
      {"  " + std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.value) h.set("x-engine-run", *c.value);
    EXPECT_EQ(api::header_text(h, "x-engine-run"), c.text) << c.value.value_or("-");
  }
}

}  // namespace
