// Recording: the catalogue's refusals in their order, the app and version rules, the
// properties every stored event gets, and when the sender is woken.
#include <engine_core/analytics/analytics.hpp>

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace {

namespace an = engine_core::analytics;
using nlohmann::json;
using R = an::Rejection;

// Refusals come in this order: properties neither an object nor null, an unknown event name
// (matched by case), an engine-only event from an app, too many properties, then property names
// and values. So an array beats an unknown name, and engine-only beats a bad model value.
TEST(AnalyticsRecording, RefusalsComeInTheirOrder) {
  json nine = json::object();
  // Nine properties, a to i, which is refused as too many.
  for (char c = 'a'; c < 'a' + 9; ++c) nine[std::string(1, c)] = 1;
  struct Case {
    std::string event;
    json props;
    bool from_app;
    std::optional<R> refused;
  };
  // Model values pass at 80 lowercase characters and fail with a capital, a space or 81
  // characters; a name outside the event's list wins over a bad value.
  const Case cases[] = {
      {"nope", json::array(), true, R::InvalidPropertyValue},
      {"hub_opened", "text", true, R::InvalidPropertyValue},
      {"nope", json::object(), true, R::UnknownEvent},
      {"Hub_opened", nullptr, true, R::UnknownEvent},
      {"signed_in", nullptr, true, R::EngineOnly},
      {"model_download_started", {{"model", "a"}}, true, R::EngineOnly},
      {"model_download_started", {{"model", "qwen3.5:0.8b"}}, false, std::nullopt},
      {"hub_opened", nine, true, R::TooManyProperties},
      {"hub_opened", {{"launch", "First"}}, true, R::InvalidPropertyValue},
      {"hub_opened", {{"launch", "first"}}, true, std::nullopt},
      {"onboarding_finished", {{"tour", "x"}}, true, R::InvalidPropertyValue},
      {"onboarding_finished", {{"aaa", 1}, {"tour", "x"}}, true, R::UnknownProperty},
      {"onboarding_finished",
       {{"tour", true}, {"signed_in", false}, {"model", "none"}, {"outcome", "skipped"}},
       true,
       std::nullopt},
      {"app_opened", {{"target", "other"}}, true, R::InvalidPropertyValue},
      {"app_opened", {{"target", "cli-plus"}}, true, std::nullopt},
      {"model_download_finished", {{"model", "Qwen"}}, false, R::InvalidPropertyValue},
      {"model_download_finished", {{"model", "a b"}}, false, R::InvalidPropertyValue},
      {"model_download_finished", {{"model", std::string(81, 'a')}}, false, R::InvalidPropertyValue},
      {"model_download_finished",
       {{"model", std::string(80, 'a')}, {"outcome", "paused"}},
       false,
       std::nullopt},
      {"signed_in", json::object(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = an::check_event(c.event, c.props, c.from_app);
    if (c.refused) {
      ASSERT_FALSE(r) << c.event << " " << c.props.dump();
      EXPECT_EQ(r.error(), *c.refused) << c.event << " " << c.props.dump();
    } else {
      EXPECT_TRUE(r) << c.event << " " << c.props.dump();
    }
  }
}

// app_label keeps only known app names, matched by case, and maps the rest to other. A version is
// kept only as three dot-separated groups of 1 to 5 digits, leading zeros allowed; anything else,
// a trailing space included, comes back different from the input.
TEST(AnalyticsRecording, AppsAndVersionsAreNormalised) {
  EXPECT_EQ(an::app_label("cli-plus"), "cli-plus");
  EXPECT_EQ(an::app_label("foo"), "other");
  EXPECT_EQ(an::app_label("Hub"), "other");
  const std::pair<std::string, bool> versions[] = {
      {"1.2.3", true},       {"01.002.3", true}, {"99999.0.0", true}, {"1.2", false},   {"1.2.3.4", false},
      {"123456.1.1", false}, {"1..3", false},    {"1.2.3 ", false},   {"a.b.c", false}, {"", false},
  };
  for (const auto& [v, kept] : versions) EXPECT_EQ(an::accepted_version(v) == v, kept) << v;
  EXPECT_EQ(an::accepted_version(std::nullopt), std::nullopt);
}

// The fake clock pins the wall time, the state gets consent and a device id, and a coroutine
// stands in for the sender, counting each wake.
class AnalyticsPush : public ::testing::Test {
 protected:
  AnalyticsPush() {
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
    state_ = an::AnalyticsState::open(home_.data_root() / "analytics", clock_);
    state_->data.consent = "granted";
    state_->data.device_id = "dev-1";
    boost::asio::co_spawn(ctx_, sender(*state_, wakes_), boost::asio::detached);
  }
  // Wake-ups the sender has taken so far; it waits again after each.
  int sender_wakes() {
    // poll() runs ready handlers without blocking, so a wake already signalled is counted before
    // the count is read.
    ctx_.poll();
    return wakes_;
  }
  static boost::asio::awaitable<void> sender(an::AnalyticsState& s, int& wakes) {
    for (;;) {
      co_await s.wake.wait();
      ++wakes;
    }
  }

  test_support::TempHome home_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  // Outlives the state: a parked waiter's timer belongs to it.
  boost::asio::io_context ctx_;
  std::shared_ptr<an::AnalyticsState> state_;
  int wakes_ = 0;
};

// Engine properties replace the caller's, so the stored os is the engine's, not linux. Time comes
// from the fake clock, and distinct_id is $device: plus the device id while no user is known.
TEST_F(AnalyticsPush, StoredEventsCarryTheEnginesPropertiesOverTheirOwn) {
  ASSERT_TRUE(state_->data.push_event("hub_opened", {{"launch", "first"}, {"os", "linux"}}, "ide", "1.2.3"));
  auto p = state_->data.queue.back().properties;
  EXPECT_TRUE(
      std::regex_match(p["$insert_id"].get<std::string>(),
                       std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // Random, so removed before comparing the rest exactly; the pattern above is the version-4 UUID
  // form.
  p.erase("$insert_id");
  EXPECT_EQ(p, (json{{"launch", "first"},
                     {"time", 1'700'000'000'000ULL},
                     {"distinct_id", "$device:dev-1"},
                     {"$device_id", "dev-1"},
                     {"app", "ide"},
                     {"app_version", "1.2.3"},
                     {"engine_version", "0.1.31"},
                     {"os", "macos"},
                     {"arch", "aarch64"},
                     {"mp_lib", "zorvelle-engine"}}));

  // With a user id, distinct_id and $user_id become it, and no app version leaves no member.
  state_->data.user_id = "u-1";
  ASSERT_TRUE(state_->data.push_event("signed_in", json::object(), "hub", std::nullopt));
  const auto& q = state_->data.queue.back().properties;
  EXPECT_EQ(q["distinct_id"], "u-1");
  EXPECT_EQ(q["$user_id"], "u-1");
  EXPECT_FALSE(q.contains("app_version"));

  // Consent must be exactly granted; otherwise push_event returns false and the queue keeps two
  // events.
  state_->data.consent = "Granted";
  EXPECT_FALSE(state_->data.push_event("signed_in", json::object(), "hub", std::nullopt));
  EXPECT_EQ(state_->data.queue.size(), 2u);
}

// The sender is woken when the twentieth stored event arrives; a refused event does not count. An
// unknown app becomes other and a two-part version is dropped rather than refused.
TEST_F(AnalyticsPush, TheTwentiethStoredEventWakesTheSenderARefusedOneDoesNot) {
  for (int i = 0; i < 19; ++i)
    ASSERT_EQ(an::record(*state_, "ide", "hub_opened", nullptr, std::nullopt, true), true);
  EXPECT_EQ(sender_wakes(), 0);
  EXPECT_EQ(an::record(*state_, "ide", "signed_in", nullptr, std::nullopt, true),
            std::unexpected(R::EngineOnly));
  EXPECT_EQ(sender_wakes(), 0);
  EXPECT_EQ(an::record(*state_, "foo", "app_opened", {{"target", "hub"}}, "1.2", true), true);
  EXPECT_EQ(sender_wakes(), 1);
  const auto& last = state_->data.queue.back().properties;
  EXPECT_EQ(last["app"], "other");
  EXPECT_FALSE(last.contains("app_version"));

  // With consent denied record returns false, not a refusal, and the sender is not woken.
  state_->data.consent = "denied";
  EXPECT_EQ(an::record(*state_, "ide", "hub_opened", nullptr, std::nullopt, true), false);
  EXPECT_EQ(sender_wakes(), 1);
}

}  // namespace
