// The pieces of the runner protocol that stand alone: cuts and masks, reading runner lines,
// Telegram use of a plan, and which runner program a flight starts.
#include "airdock/runner_process.hpp"
#include "airdock/runner_protocol.hpp"

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using namespace zorvelle_engine::airdock_api;
using nlohmann::json;

const std::string kDots = "\u2022\u2022\u2022\u2022";

TEST(RunnerText, ClipAppendsAnEllipsisOnlyWhenItCut) {
  EXPECT_EQ(clip_chars("\u00e9t\u00e9 ok", 3), "\u00e9t\u00e9\u2026");
  EXPECT_EQ(clip_chars("\u00e9t\u00e9 ok", 6), "\u00e9t\u00e9 ok");
  EXPECT_EQ(clip_chars("", 0), "");
}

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

// Sets or unsets a variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RunnerCommandChoice, TheVariableWinsAndTheAppIsTheFallback) {
  test_support::TempHome home;
  const fs::path dir = test_support::make_temp_dir();
  for (const char* name : {"r.mjs", "r.MJS", "r.cjs", "r.js", ".mjs", "plain"})
    test_support::write_file(dir / name, "");
  fs::create_directory(dir / "folder.js");
  const fs::path app = home.path() / "Applications" / "Zorvelle Airdock.app";
  test_support::write_file(app / "Contents" / "Info.plist",
                           "<key>CFBundleExecutable</key><string>Zorvelle Airdock</string>");
  test_support::write_file(app / "Contents" / "MacOS" / "Zorvelle Airdock", "");
  test_support::write_file(app / "airdock-runner", "");
  const RunnerCommand from_app{(app / "airdock-runner").string(), {}};

  struct Case {
    std::optional<std::string> variable;
    RunnerCommand expected;
  };
  const std::vector<Case> cases = {
      {(dir / "r.mjs").string(), {"node", {(dir / "r.mjs").string()}}},
      {(dir / "r.cjs").string(), {"node", {(dir / "r.cjs").string()}}},
      {(dir / "r.js").string(), {"node", {(dir / "r.js").string()}}},
      {(dir / "r.MJS").string(), {(dir / "r.MJS").string(), {}}},
      {(dir / ".mjs").string(), {(dir / ".mjs").string(), {}}},
      {(dir / "plain").string(), {(dir / "plain").string(), {}}},
      {(dir / "missing.mjs").string(), from_app},
      {(dir / "folder.js").string(), from_app},
      {std::nullopt, from_app},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZORVELLE_AIRDOCK_RUNNER", c.variable);
    EXPECT_EQ(runner_command(), std::optional<RunnerCommand>(c.expected)) << c.variable.value_or("(unset)");
  }

  fs::remove(app / "airdock-runner");
  ScopedEnv env("ZORVELLE_AIRDOCK_RUNNER", std::nullopt);
  EXPECT_EQ(runner_command(), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
