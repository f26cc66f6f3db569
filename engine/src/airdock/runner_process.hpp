#pragma once
// The Airdock runner as a process: where the engine finds the runner program.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvelle_engine::airdock_api {

// argv[0] is a path, or "node" looked up in PATH at launch.
struct RunnerCommand {
  std::vector<std::string> argv;
  bool operator==(const RunnerCommand&) const = default;
};

// ZORVELLE_AIRDOCK_RUNNER when it names a regular file (a ".js", ".mjs" or ".cjs" script runs
// under node), else "airdock-runner" inside the installed Airdock app. Read afresh on every
// call: the user may install the app or point the variable elsewhere while the engine runs.
std::optional<RunnerCommand> runner_command();
std::optional<RunnerCommand> runner_command(const std::vector<std::filesystem::path>& app_roots);

}  // namespace zorvelle_engine::airdock_api
