// The GPU switch stops the local image server when image or video work held the GPU.
#include "gpu/gpu_api.hpp"

#include <engine_core/common/time.hpp>
#include <io/process.hpp>

#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace {

namespace api = zorvelle_engine::api;
namespace gpu = engine_core::gpu;
namespace lifecycle = zorvelle_engine::lifecycle;
namespace asio = boost::asio;

// Returns true only when waitpid reports ECHILD, meaning the pid is no longer a child this process
// can wait on because it has already been reaped. A child that is still running makes waitpid with
// WNOHANG return 0, so the result is false.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(ImageServerStop, TheGpuSwitchStopsItAfterImageOrVideoWorkOnly) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // Only a switch away from image or video work should stop the held server. With no previous
  // kind, the server must stay held and its process must stay unreaped.
  struct Case {
    std::optional<gpu::Kind> switched_from;
    bool stopped;
  } cases[] = {{std::nullopt, false}, {gpu::Kind::image, true}, {gpu::Kind::video, true}};
  for (const auto& c : cases) {
    io::SpawnOptions o;
    o.argv = {"sleep", "infinity"};
    auto server = io::spawn_process(o);
    ASSERT_TRUE(server.has_value());
    // The server is held by the shared state, so free_gpu_for can find it and stop it.
    state->sd_server.hold(*server);

    asio::io_context ctx;
    // The coroutine runs to completion on a fresh io_context. Calling get() rethrows anything
    // free_gpu_for threw.
    auto done = asio::co_spawn(ctx, api::free_gpu_for(state, c.switched_from), asio::use_future);
    ctx.run();
    done.get();
    EXPECT_EQ(!state->sd_server.holding(), c.stopped);
    EXPECT_EQ(reaped(server->pid), c.stopped);
    // Stopping here reaps the child in every case, including the one that was not stopped. The
    // next case then starts with nothing held.
    state->sd_server.stop();
    EXPECT_TRUE(reaped(server->pid));
  }
}
