/*
 * Checks how the engine's environment values are parsed. A port, an idle time in seconds and a
 * worker count each come from an optional string and fall back to a default when unset, empty,
 * negative, non-numeric, out of range or not a plain decimal. A leading '+' and leading zeros are
 * accepted. It then checks that idle_duration turns every accepted idle time into a Lifecycle
 * deadline at least as long, which is why lifecycle.hpp is included.
 */
#include "host/lifecycle.hpp"
#include "host/settings.hpp"

#include <gtest/gtest.h>

using namespace zorvelle_engine::settings;

TEST(Settings, PortParsing) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {
      {nullptr, 48486}, {"48487", 48487}, {"+48487", 48487}, {"65535", 65535},  {"0048487", 48487},
      {"65536", 48486}, {"-1", 48486},    {"word", 48486},   {" 48487", 48486}, {"48487 ", 48486},
      {"", 48486},      {"+", 48486},     {"++1", 48486},    {"4848.7", 48486},
  };
  for (const auto& c : cases) EXPECT_EQ(port_from(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(Settings, IdleSecondsParsing) {
  struct Case {
    const char* value;
    std::uint64_t secs;
  } cases[] = {
      {nullptr, 120},
      {"0", 0},
      {"+30", 30},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 120},
      {"word", 120},
      {"", 120},
      {"-5", 120},
      {"1e3", 120},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_secs_from(c.value), c.secs) << (c.value ? c.value : "(unset)");
}

TEST(Settings, WorkerCountParsing) {
  // 0 stands for one worker per core.
  struct Case {
    const char* value;
    unsigned workers;
  } cases[] = {
      {nullptr, 0}, {"1", 1},  {"+8", 8},  {"1024", 1024}, {"1025", 0},
      {"0", 0},     {"-2", 0}, {"two", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(workers_from(c.value), c.workers) << (c.value ? c.value : "(unset)");
}

// The largest idle time the variable takes must keep the engine up, not wrap into a short
// or negative time that ends it at the first look.
TEST(Settings, EveryIdleTimeIsKeptOrLonger) {
  using namespace std::chrono_literals;
  constexpr auto years = std::chrono::hours(24 * 365);
  struct Case {
    std::uint64_t secs;
    std::chrono::seconds stays_up_for;
  } cases[] = {
      {120, 119s},
      {9'223'372'037, 200 * years},  // just past what the clock counts
      {18446744073709551615ull, 200 * years},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<platform::FakeClock>();
    auto lc = zorvelle_engine::lifecycle::Lifecycle::create(idle_duration(c.secs), clock);
    // idle_duration must give at least the listed span: 120 s is still running at 119 s, and both
    // huge values last at least 200 years instead of wrapping short.
    EXPECT_GE(idle_duration(c.secs), c.stays_up_for) << c.secs;
    clock->advance(c.stays_up_for);
    EXPECT_FALSE(lc->idle_now()) << c.secs;
  }
  auto clock = std::make_shared<platform::FakeClock>();
  // An ordinary value still ends on time: idle at exactly 120 s.
  auto lc = zorvelle_engine::lifecycle::Lifecycle::create(idle_duration(120), clock);
  clock->advance(120s);
  EXPECT_TRUE(lc->idle_now());
}
