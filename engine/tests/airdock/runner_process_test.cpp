/*
 * Checks how runner_command chooses the command that starts the Airdock runner. A file named by
 * ZORVELLE_AIRDOCK_RUNNER is used first. It runs through node when its name ends in .mjs, .js or
 * .cjs, and directly otherwise. With no usable variable, the airdock-runner inside the app bundle
 * under the home's Applications folder is used.
 */
#include "airdock/runner_process.hpp"

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using zorvelle_engine::airdock_api::runner_command;
using zorvelle_engine::airdock_api::RunnerCommand;

namespace {

// Sets the variable, overwriting any old value, and unsets it when the scope ends, so each case
// starts clean.
struct RunnerVar {
  explicit RunnerVar(const std::string& value) { ::setenv("ZORVELLE_AIRDOCK_RUNNER", value.c_str(), 1); }
  ~RunnerVar() { ::unsetenv("ZORVELLE_AIRDOCK_RUNNER"); }
};

// The Airdock app laid out as a bundle under the temp home's Applications.
fs::path install_airdock(const fs::path& home, bool with_runner) {
  auto bundle = home / "Applications" / "Zorvelle Airdock.app";
  test_support::write_file(bundle / "Contents" / "Info.plist",
                           "<dict><key>CFBundleExecutable</key><string>airdock</string></dict>");
  test_support::write_file(bundle / "Contents" / "MacOS" / "airdock", "#!/bin/sh\n");
  // A bundle without this file yields no command, as the second test shows.
  if (with_runner) test_support::write_file(bundle / "airdock-runner", "#!/bin/sh\n");
  return bundle;
}

}  // namespace

TEST(RunnerCommand, TheVariableNamesAScriptOrAProgram) {
  test_support::TempHome home;
  auto dir = home.path() / "runners";
  struct Case {
    const char* name;
    bool via_node;
  } cases[] = {
      {"runner.mjs", true}, {"runner.js", true}, {"runner.cjs", true}, {"runner.MJS", false},
      {".mjs", false},      {"a.b.js", true},    {"runner", false},    {"runner.mjs.sh", false},
  };
  // The suffix check is case-sensitive, as "runner.MJS" shows. A name that is only ".mjs" does not
  // count, and only the last extension decides ("a.b.js" yes, "runner.mjs.sh" no).
  for (const auto& c : cases) {
    auto file = dir / c.name;
    test_support::write_file(file, "x");
    RunnerVar var(file.string());
    auto expected = c.via_node ? RunnerCommand{{"node", file.string()}} : RunnerCommand{{file.string()}};
    EXPECT_EQ(runner_command(), expected) << c.name;
  }
  // A symbolic link to a script is followed; its own name decides.
  fs::create_symlink(dir / "runner.mjs", dir / "link.cjs");
  RunnerVar var((dir / "link.cjs").string());
  // The command keeps the link's own path rather than its target.
  EXPECT_EQ(runner_command(), (RunnerCommand{{"node", (dir / "link.cjs").string()}}));
}

TEST(RunnerCommand, FallsBackToTheInstalledApp) {
  test_support::TempHome home;
  EXPECT_EQ(runner_command(), std::nullopt) << "no variable, no app";

  auto bundle = install_airdock(home.path(), false);
  EXPECT_EQ(runner_command(), std::nullopt) << "the app without its runner";

  install_airdock(home.path(), true);
  RunnerCommand app_runner{{(bundle / "airdock-runner").string()}};
  EXPECT_EQ(runner_command(), app_runner);

  fs::create_directories(home.path() / "a-folder");
  // A missing file, a folder and an empty value all fall back to the app's runner.
  for (auto value :
       {(home.path() / "missing.mjs").string(), (home.path() / "a-folder").string(), std::string()}) {
    RunnerVar var(value);
    EXPECT_EQ(runner_command(), app_runner) << "'" << value << "' falls back";
  }
}
