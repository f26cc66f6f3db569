// The install task's guard against a second install, in process.
#include "runtime/runtime_install.hpp"

#include <engine_core/runtime/ollama.hpp>
#include <engine_core/common/time.hpp>

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using nlohmann::json;

// Subscribes before spawning so no event is missed, runs the install task to its end on a private
// io_context, then drains the receiver and returns each event's data, failing the test on any kind
// other than "runtime.install".
std::vector<json> run_install(const std::shared_ptr<api::AppState>& state) {
  auto events = state->events.subscribe();
  asio::io_context ctx;
  asio::co_spawn(ctx, api::install_runtime_task(state, api::InstallSettings{}, lifecycle::ActivityGuard()),
                 asio::detached);
  ctx.run();
  std::vector<json> seen;
  while (auto item = events.try_recv())
    if (auto* e = engine_core::events::event_of(*item)) {
      EXPECT_EQ(e->kind, "runtime.install");
      seen.push_back(e->data);
    }
  return seen;
}

TEST(InstallTask, TheFlagDecidesWhoInstalls) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // With the flag already set, the task only reports the error and leaves the flag as it was.
  state->ollama.installing = true;
  EXPECT_EQ(
      run_install(state),
      (std::vector<json>{{{"stage", "error"}, {"error", "The local runtime is already being installed."}}}));
  EXPECT_TRUE(state->ollama.installing) << "the task that lost leaves the flag to the one that runs";

  state->ollama.installing = false;
  // With a file already at the runtime's ollama path, the run reports only "done" and clears the
  // flag.
  test_support::write_file(engine_core::ollama::runtime_dir() / "ollama", "#!/bin/sh\n");
  EXPECT_EQ(run_install(state), (std::vector<json>{{{"stage", "done"}}}));
  EXPECT_FALSE(state->ollama.installing);
}

}  // namespace
