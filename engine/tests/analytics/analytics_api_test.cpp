// Events the engine raises itself: a refusal is written to the engine log and stores
// nothing; an accepted one is stored for the app it names.
#include "analytics/analytics_api.hpp"

#include <engine_core/common/time.hpp>

#include <engine_process.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace zorvelle_engine;
using nlohmann::json;

TEST(AnalyticsTrack, ARefusedEngineEventIsLoggedWithItsReason) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  state->analytics->data.consent = "granted";
  analytics::track(*state, "ide", "model_download_started", {{"model", "Qwen3.5:0.8b"}});
  EXPECT_TRUE(state->analytics->data.queue.empty());
  auto lines = test_support::log_lines(home.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("[0-9]+ analytics: model_download_started rejected: invalid property value")))
      << lines[0];

  analytics::track(*state, "ide", "model_download_finished",
                   {{"model", "qwen3.5:0.8b"}, {"outcome", "done"}});
  ASSERT_EQ(state->analytics->data.queue.size(), 1u);
  EXPECT_EQ(state->analytics->data.queue.back().properties["app"], "ide");
  EXPECT_EQ(test_support::log_lines(home.path()).size(), 1u);
}

}  // namespace
