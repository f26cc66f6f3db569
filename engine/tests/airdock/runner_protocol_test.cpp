// The pieces of the runner protocol that stand alone: cuts and masks, reading runner lines
// and Telegram use of a plan.
#include "airdock/runner_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ad = engine_core::airdock;
using namespace zorvelle_engine::airdock_api;
using nlohmann::json;

const std::string kDots = "\u2022\u2022\u2022\u2022";

TEST(RunnerText, MasksBeforeCuttingSoNoPartOfASecretSurvives) {
  const std::vector<std::string> secrets{"abc", "s3cr3tvalue"};
  // The secret straddles the cut at 10: cutting first would keep "s3cr3".
  EXPECT_EQ(masked_cut("12345s3cr3tvalue tail", 10, secrets), "12345" + kDots + " ");
  EXPECT_EQ(masked_cut("abc is short, s3cr3tvalue not", 100, secrets), "abc is short, " + kDots + " not");
  // A value is masked, then shortened: a long string keeps no secret past its cut either.
  const json kept = masked_value(json{{"k", std::string(1995, 'x') + "s3cr3tvalue"}}, secrets);
  EXPECT_EQ(kept["k"], std::string(1995, 'x') + kDots);
}

TEST(RunnerLines, OnlyJsonWithinThePlanDepthParses) {
  EXPECT_TRUE(parse_runner_line(R"({"type":"step"})"));
  EXPECT_TRUE(parse_runner_line("[1,2]"));
  EXPECT_FALSE(parse_runner_line(""));
  EXPECT_FALSE(parse_runner_line("plain text"));
  EXPECT_TRUE(parse_runner_line(std::string(ad::plan::kMaxDepth, '[') + std::string(ad::plan::kMaxDepth, ']')));
  EXPECT_FALSE(
      parse_runner_line(std::string(ad::plan::kMaxDepth + 1, '[') + std::string(ad::plan::kMaxDepth + 1, ']')));
}

TEST(RunnerLines, TelegramUseIsFoundAtAnyDepth) {
  auto plan_of = [](json steps, json triggers = json::array()) {
    return ad::plan::FlightPlan::from_value(
               {{"id", "b"}, {"name", "B"}, {"steps", std::move(steps)}, {"triggers", std::move(triggers)}})
        .value();
  };
  EXPECT_FALSE(plan_uses_telegram(plan_of(json::array({{{"id", "a"}, {"type", "agent"}}}))));
  EXPECT_TRUE(plan_uses_telegram(plan_of(json::array(
      {{{"id", "a"},
        {"type", "agent"},
        {"steps", json::array({{{"id", "t"}, {"type", "telegram_send"}, {"chat", "desk"}}})}}}))));
  EXPECT_TRUE(plan_uses_telegram(plan_of(json::array(), json::array({{{"type", "telegram"}, {"chat", "*"}}}))));
}

}  // namespace
