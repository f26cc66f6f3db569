#include "airdock/runner_process.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/host/install.hpp>

#include <cstdlib>
#include <system_error>

namespace zorvelle_engine::airdock_api {
namespace fs = std::filesystem;
namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// The text after the last "."; a name whose only "." leads it (".mjs") has none.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::optional<RunnerCommand> runner_command() {
  return runner_command(engine_core::install::default_search_roots());
}

std::optional<RunnerCommand> runner_command(const std::vector<fs::path>& app_roots) {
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

}  // namespace zorvelle_engine::airdock_api
