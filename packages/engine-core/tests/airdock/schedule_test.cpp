/*
 * Tests for the airdock schedule rules: interval text parsed into seconds, cron lines parsed into
 * bitsets, and the next firing time computed from a naive local time, a UTC millisecond instant
 * with a time zone, or an interval anchor. Success values and error messages are compared as whole
 * strings, so the tests fix the exact wording users see. Interval and cron cases feed
 * `Schedule::from_trigger`, and the last test checks that `FlightPlan::schedules` builds the same
 * rules from plan triggers.
 */
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/schedule.hpp>

#include <date/tz.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace engine_core::airdock::schedule;
namespace ch = std::chrono;

// One minute in milliseconds, the unit `next_after` takes and returns.
constexpr std::uint64_t kMinute = 60'000;

// Builds a UTC instant in epoch milliseconds from calendar fields, for example utc(2026, 3, 29, 1,
// 0) is 03:00 summer time in Berlin.
std::uint64_t utc(int y, unsigned m, unsigned d, int hour, int minute) {
  auto t = ch::sys_days{ch::year{y} / m / d} + ch::hours(hour) + ch::minutes(minute);
  return static_cast<std::uint64_t>(ch::duration_cast<ch::milliseconds>(t.time_since_epoch()).count());
}

// Builds a wall-clock time with no zone attached, the input and output type of `next_naive`.
ch::local_seconds local(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return ch::local_days{ch::year{y} / m / d} + ch::hours(hour) + ch::minutes(minute);
}

// Turns a result into "ok" or its error text, so success and failure cases compare as strings in
// one table.
std::string message(const auto& r) { return r ? std::string("ok") : r.error(); }

TEST(Schedules, ParseEvery) {
  const std::string once = "A bot can fly at most once a minute.";
  const std::string longest = "The longest interval is 30 days.";
  struct Case {
    const char* text;
    std::string result;
  };
  // Results are seconds, or the exact error text. Input is trimmed, a leading '+' and an
  // upper-case unit are accepted, and the echoed input is lower-cased ("1.5H" shows as "1.5h").
  // Anything under 60 seconds, including zero, gets the once-a-minute message. A count too large
  // for 64 bits gets the 30-day message, not a parse error.
  const Case cases[] = {
      {"59s", once},
      {"0m", once},
      {"60s", "60"},
      {"1m", "60"},
      {" 15 m ", "900"},
      {"+2h", "7200"},
      {"1D", "86400"},
      {"30d", "2592000"},
      {"31d", longest},
      {"18446744073709551615d", longest},
      {"720h1", "\"720h1\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d."},
      {"1.5H", "\"1.5h\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d."},
      {"-5m", "\"-5m\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d."},
      {"m", "\"m\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d."},
      {"", "\"\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d."},
  };
  for (const auto& c : cases) {
    auto r = parse_every(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.text;
  }
}

// An empty cron string counts as absent, so "15m" with "" succeeds.
TEST(Schedules, FromTriggerNeedsExactlyOne) {
  const std::string both = "A schedule needs either an interval (every) or a cron line, not both.";
  EXPECT_EQ(message(Schedule::from_trigger("15m", "")), "ok");
  EXPECT_EQ(message(Schedule::from_trigger(std::nullopt, " @hourly ")), "ok");
  EXPECT_EQ(message(Schedule::from_trigger("15m", "* * * * *")), both);
  // A blank interval with no cron gives neither trigger and still gets the same "not both"
  // message.
  EXPECT_EQ(message(Schedule::from_trigger(" ", std::nullopt)), both);
  // The interval goes through the same minimum as `parse_every`.
  EXPECT_EQ(message(Schedule::from_trigger("5s", std::nullopt)), "A bot can fly at most once a minute.");
}

TEST(Schedules, CronParseFailuresNameTheField) {
  const std::string five = "A cron schedule has five fields: minute, hour, day of month, month, day of week.";
  struct Case {
    const char* text;
    std::string result;
  };
  // "@daily" is accepted but "@DAILY" is not, so a macro in the wrong case falls through to the
  // five-field count check. Runs of spaces and tabs separate fields. Each field error quotes the
  // field's own text. The last case shows that a step too large for 64 bits still parses.
  const Case cases[] = {
      {"@DAILY", five},
      {"* * * *", five},
      {"@daily", "ok"},
      {"0  9\t* *  1", "ok"},
      {"0 0 0 * *", "The cron day of month field \"0\" is not valid."},
      {"60 * * * *", "The cron minute field \"60\" is not valid."},
      {"5-3 * * * *", "The cron minute field \"5-3\" is not valid."},
      {"*/0 * * * *", "The cron minute field \"*/0\" is not valid."},
      {"1,,2 * * * *", "The cron minute field \"1,,2\" is not valid."},
      {"* 25 * * *", "The cron hour field \"25\" is not valid."},
      {"* * * 13 *", "The cron month field \"13\" is not valid."},
      {"* * * * 8", "The cron day of week field \"8\" is not valid."},
      {"* * * * -1", "The cron day of week field \"-1\" is not valid."},
      {"* * * * 1-", "The cron day of week field \"1-\" is not valid."},
      {"*/+ * * * *", "The cron minute field \"*/+\" is not valid."},
      {"0/18446744073709551615 * * * *", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(Cron::parse(c.text)), c.result) << c.text;
}

TEST(Schedules, CronMarks) {
  auto c = Cron::parse("*/15 9-17 * * 1-5");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->minutes, std::bitset<60>((1ULL << 0) | (1ULL << 15) | (1ULL << 30) | (1ULL << 45)));
  EXPECT_EQ(c->hours, std::bitset<24>(0b111111111ULL << 9));
  // Weekday bit 0 is Sunday, so "1-5" sets bits 1 to 5.
  EXPECT_EQ(c->weekdays, std::bitset<7>(0b0111110));
  EXPECT_TRUE(c->days_star);
  EXPECT_FALSE(c->weekdays_star);
  auto five = Cron::parse("5/15 * */1 * 7");
  EXPECT_EQ(five->minutes, std::bitset<60>((1ULL << 5) | (1ULL << 20) | (1ULL << 35) | (1ULL << 50)));
  // Day of week 7 also lands on bit 0, the same as Sunday.
  EXPECT_EQ(five->weekdays, std::bitset<7>(1));
  EXPECT_FALSE(five->days_star);
}

TEST(Schedules, NextNaive) {
  struct Case {
    const char* line;
    ch::local_seconds from;
    std::optional<ch::local_seconds> next;
  };
  // When both day fields are restricted, either one matching is enough. From Saturday 11 April, "0
  // 9 13 * 5" picks Monday the 13th over Friday the 17th. The next slot is strictly later: 17:45
  // on a Friday gives Monday 09:00, and 09:00:59 gives 09:15. 29 February waits for 2028, and 31
  // February never comes.
  const Case cases[] = {
      // 13 April 2026 is a Monday: the day-of-month or the Friday, whichever comes first.
      {"0 9 13 * 5", local(2026, 4, 11), local(2026, 4, 13, 9)},
      {"0 9 * * 5", local(2026, 4, 11), local(2026, 4, 17, 9)},
      {"0 0 * * 7", local(2026, 4, 13), local(2026, 4, 19)},
      {"*/15 9-17 * * 1-5", local(2026, 4, 10, 17, 45), local(2026, 4, 13, 9)},
      {"*/15 9-17 * * 1-5", local(2026, 4, 13, 9, 0) + ch::seconds(59), local(2026, 4, 13, 9, 15)},
      {"0 0 29 2 *", local(2026, 1, 1), local(2028, 2, 29)},
      {"0 0 31 2 *", local(2026, 1, 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Cron::parse(c.line)->next_naive(c.from), c.next) << c.line;
}

TEST(Schedules, NextAfterAcrossClockChanges) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const auto* new_york = date::locate_zone("America/New_York");
  struct Case {
    const char* line;
    const date::time_zone* zone;
    std::uint64_t after;
    std::uint64_t next;
  };
  // Berlin moves 02:00 -> 03:00 on 29 March 2026 and 03:00 -> 02:00 on 25 October 2026;
  // New York moves 02:00 -> 01:00 on 1 November 2026.
  const Case cases[] = {
      {"30 2 * * *", berlin, utc(2026, 3, 28, 23, 0), utc(2026, 3, 30, 0, 30)},
      {"30 2 * * *", berlin, utc(2026, 10, 24, 22, 0), utc(2026, 10, 25, 1, 30)},
      {"30 2 * * *", berlin, utc(2026, 10, 25, 1, 30), utc(2026, 10, 26, 1, 30)},
      {"*/15 * * * *", berlin, utc(2026, 3, 29, 0, 45), utc(2026, 3, 29, 1, 0)},
      {"30 1 * * *", new_york, utc(2026, 11, 1, 4, 0), utc(2026, 11, 1, 6, 30)},
      {"0 9 * * *", new_york, utc(2026, 7, 1, 13, 0) + 1, utc(2026, 7, 2, 13, 0)},
  };
  for (const auto& c : cases) {
    auto s = Schedule::from_trigger(std::nullopt, c.line);
    // The middle argument is the interval anchor, unused for cron rules, so 0 is passed.
    EXPECT_EQ(s->next_after(c.after, 0, c.zone), c.next) << c.line << " after " << c.after;
  }
  auto never = Schedule::from_trigger(std::nullopt, "0 0 31 2 *");
  EXPECT_EQ(never->next_after(utc(2026, 1, 1, 0, 0), 0, berlin), std::nullopt);
}

TEST(Schedules, IntervalSlotsCountFromTheAnchor) {
  auto s = Schedule::from_trigger("15m", std::nullopt);
  // The extra 7 ms checks that slots keep the anchor's sub-second offset instead of rounding to
  // the minute.
  const std::uint64_t anchor = utc(2026, 1, 1, 0, 0) + 7;
  const std::uint64_t i = 15 * kMinute;
  // An instant before the anchor still gives anchor plus one interval, not the anchor itself.
  EXPECT_EQ(s->next_after(anchor - 1000, anchor), anchor + i);
  EXPECT_EQ(s->next_after(anchor, anchor), anchor + i);
  EXPECT_EQ(s->next_after(anchor + 10 * i, anchor), anchor + 11 * i);
  // An instant partway through a slot rounds up to the next slot boundary: 10 intervals plus 5
  // minutes plus 3 ms gives slot 11.
  EXPECT_EQ(s->next_after(anchor + 10 * i + 5 * kMinute + 3, anchor), anchor + 11 * i);
  // Times no clock will show give nothing rather than a wrapped-around slot.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(s->next_after(kMax, anchor), std::nullopt);
  EXPECT_EQ(Schedule::from_trigger(std::nullopt, "* * * * *")->next_after(kMax, 0), std::nullopt);
}

TEST(Schedules, PlanSchedulesSkipBrokenTriggers) {
  // Of four triggers, the one with neither every nor cron and the telegram one are dropped, and
  // the two valid schedules keep their order.
  nlohmann::json body = {
      {"id", "a"},
      {"name", "A"},
      {"triggers", nlohmann::json::array({nlohmann::json{{"type", "schedule"}, {"every", "1h"}},
                                          nlohmann::json{{"type", "schedule"}},
                                          nlohmann::json{{"type", "telegram"}, {"chat", "*"}},
                                          nlohmann::json{{"type", "schedule"}, {"cron", "@daily"}}})}};
  auto plan = engine_core::airdock::plan::FlightPlan::from_value(body);
  auto list = plan->schedules();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<Every>(list[0].rule).seconds, 3600u);
  EXPECT_TRUE(std::holds_alternative<Cron>(list[1].rule));
}

}  // namespace
