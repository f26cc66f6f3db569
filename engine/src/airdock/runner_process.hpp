#pragma once
// The Airdock runner as a process: where the engine finds the runner program, starting one
// per flight with its three standard streams piped, copying the start of its standard error
// into the engine log, and ending it with its whole tree.
#include "host/app_state.hpp"

#include <io/piped_child.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr std::size_t kStderrLines = 50;
inline constexpr std::size_t kStderrChars = 400;

// Starts the runner in the engine's own process group with the engine's port in its
// environment and enters its pid in the runner table; the system's error text when it
// cannot start. Its pipes are served by `ex`; dropping the process kills it.
std::expected<io::PipedProcess, std::string> launch_runner(api::AppState& state, const RunnerCommand& command,
                                                           std::string_view flight_id,
                                                           const boost::asio::any_io_executor& ex);

// Copies the first 50 lines of the runner's standard error, 400 characters each and masked,
// into the engine log as "airdock runner {flight}: {text}"; reads the rest and drops it.
boost::asio::awaitable<void> log_runner_stderr(io::LineReader err, std::vector<std::string> secrets,
                                               std::string flight_id);

// Reaps a runner that has exited; kills the tree of one that has not, then reaps it.
boost::asio::awaitable<void> end_runner(io::PipedChild& child);

}  // namespace zorvelle_engine::airdock_api
