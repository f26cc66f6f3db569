/*
 * Finds, starts, watches and stops the runner program for a flight. `runner_command` picks the
 * program from an environment variable or from the installed Airdock app. `launch_runner` spawns
 * it with piped streams and records a process reference in the shared runner table under
 * `runners_mu`. `log_runner_stderr` copies a capped, masked start of its standard error into the
 * engine log. `end_runner` kills the process tree when it is still running, then reaps it.
 */
#include "airdock/runner_process.hpp"

#include "airdock/runner_protocol.hpp"
#include "host/engine_log.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/host/install.hpp>
#include <engine_core/host/process.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

namespace zorvelle_engine::airdock_api {
namespace fs = std::filesystem;
namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// The text after the last "."; a name whose only "." leads it (".mjs") has none.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  // For example "run.mjs" gives "mjs", while ".mjs" and "runner" give the empty text.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::optional<RunnerCommand> runner_command() {
  return runner_command(engine_core::install::default_search_roots());
}

std::optional<RunnerCommand> runner_command(const std::vector<fs::path>& app_roots) {
  // An empty variable counts as unset, and one naming something other than a regular file falls
  // through to the installed app.
  if (const char* set = std::getenv("ZORVELLE_AIRDOCK_RUNNER"); set && *set) {
    fs::path file(set);
    if (regular_file(file)) {
      auto name = file.filename().string();
      auto ext = extension(name);
      if (ext == "js" || ext == "mjs" || ext == "cjs")
        return RunnerCommand{{"node", engine_core::text::lossy_utf8(file.string())}};
      return RunnerCommand{{file.string()}};
    }
  }
  auto app = engine_core::install::installed_app("Zorvelle Airdock", "zorvelle-airdock", app_roots);
  if (!app) return std::nullopt;
  auto runner = app->path / "airdock-runner";
  if (!regular_file(runner)) return std::nullopt;
  return RunnerCommand{{runner.string()}};
}

std::expected<io::PipedProcess, std::string> launch_runner(api::AppState& state, const RunnerCommand& command,
                                                           std::string_view flight_id,
                                                           const boost::asio::any_io_executor& ex) {
  io::PipedOptions options;
  options.argv = command.argv;
  // The runner gets NODE_NO_WARNINGS=1 and the port it uses to reach the engine.
  options.env_overrides = {{"NODE_NO_WARNINGS", "1"}, {"ZORVELLE_ENGINE_PORT", std::to_string(state.port)}};
  options.own_process_group = false;
  auto started = io::spawn_piped(ex, options);
  if (!started) return std::unexpected(std::move(started.error()));
  // Not reaped before its flight waits for it, so the pidfd is the runner's.
  if (auto ref = io::ProcessRef::of_child(started->child->pid())) {
    std::lock_guard lock(state.airdock_runs.runners_mu);
    // A later launch under the same flight id replaces the earlier entry.
    state.airdock_runs.runners.insert_or_assign(std::string(flight_id), std::move(*ref));
  }
  return started;
}

boost::asio::awaitable<void> log_runner_stderr(io::LineReader err, std::vector<std::string> secrets,
                                               std::string flight_id) {
  // Enough bytes for 400 characters of any width plus a secret that starts among them, so
  // the mask sees it whole; the rest of a line is dropped unread.
  std::size_t longest = 0;
  for (const auto& s : secrets) longest = std::max(longest, s.size());
  // For example, with a longest secret of 32 bytes each kept line may hold 400 * 4 + 32 = 1632
  // bytes.
  const std::size_t keep_bytes = kStderrChars * 4 + longest;
  for (std::size_t seen = 0;; ++seen) {
    // From the 51st line on, a limit of 0 keeps nothing, so later lines are consumed and
    // discarded.
    auto line = co_await err.next(seen < kStderrLines ? keep_bytes : 0);
    if (!line) co_return;
    if (seen >= kStderrLines) continue;
    std::string text = std::move(line->text);
    // The CR is stripped only when the whole line was read; in a cut line the last byte is not a
    // line end.
    if (line->dropped == 0 && !text.empty() && text.back() == '\r') text.pop_back();
    // A complete line that is not valid UTF-8 ends the copying for this runner.
    if (line->dropped == 0 && !engine_core::text::valid_utf8(text)) co_return;
    entry::engine_log(fmt::format("airdock runner {}: {}", flight_id, masked_cut(text, kStderrChars, secrets)));
  }
}

boost::asio::awaitable<void> end_runner(io::PipedChild& child) {
  const auto exited = child.has_exited();
  // An unknown exit state is treated like a process still running.
  if (!exited || !*exited) {
    const auto pid = static_cast<std::uint32_t>(child.pid());
    try {
      co_await io::blocking([pid] { engine_core::process::kill_process_tree(pid); });
    } catch (const std::exception&) {
      // The wait below still ends once the process is gone.
    }
  }
  (void)co_await child.wait();
}

}  // namespace zorvelle_engine::airdock_api
