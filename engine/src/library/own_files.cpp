#include "library/own_files.hpp"

#include "host/app_state.hpp"
#include "host/engine_log.hpp"

#include <engine_core/library/own_index.hpp>
#include <io/blocking.hpp>
#include <io/readable.hpp>
#include <platform/file_write.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace zorvelle_engine::own_files {

namespace asio = boost::asio;

namespace {

// Where some folders could not be watched (the system's limit of watches), their changes are
// found by a new walk this often.
constexpr std::chrono::minutes kWalkUnwatched{10};
// Without news, the loop still looks this often whether the watch was lost.
constexpr std::chrono::minutes kIdleLook{60};

}  // namespace

void watch_replacements(const api::AppState& state) {
  platform::file_write::set_replace_watch(state.library->own_index().get());
}

asio::awaitable<void> walked(api::AppState& state) {
  auto* index = state.library->own_index().get();
  if (index->built()) co_return;
  if (!state.own_files_walk_started.exchange(true)) {
    // Raised however this wait ends: a request that started the walk and went away is resumed
    // only once the walk has ended, and the others wait on it.
    struct Raise {
      io::Latch& latch;
      ~Raise() { latch.raise(); }
    } raise{state.own_files_walked};
    co_await io::blocking([index] { index->build(); });
    co_return;
  }
  co_await state.own_files_walked.wait();
}

bool reads_files(std::string_view path) {
  for (std::string_view area :
       {"/engine/v1/library", "/engine/v1/media/", "/engine/v1/creations", "/engine/v1/brands",
        "/engine/v1/handoffs", "/engine/v1/studio", "/engine/v1/airdock"})
    if (path.starts_with(area)) return true;
  return false;
}

asio::awaitable<void> keep_current(std::shared_ptr<api::AppState> state) {
  // The index lives as long as the library, which the state keeps.
  auto* index = state->library->own_index().get();
  co_await walked(*state);
  const auto figures = index->figures();
  if (index->partial())
    entry::engine_log(
        fmt::format("library: could not watch every folder of the engine's ({} watched); they are "
                    "walked again every {} minutes",
                    figures.folders, kWalkUnwatched.count()));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        index->partial() ? std::chrono::minutes(kWalkUnwatched) : std::chrono::minutes(kIdleLook));
    bool ready = false;
    if (index->ready_fd() >= 0) {
      ready = co_await io::readable(index->ready_fd(), wait);
    } else {
      asio::steady_timer timer(ex, wait);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ready && index->partial()) index->walk_again();
    try {
      co_await io::blocking([index] { index->pump(); });
    } catch (const std::exception& e) {
      // Out of memory in a walk: the news is taken in again at the next wake-up.
      entry::engine_log(fmt::format("library: could not take in the engine's files: {}", e.what()));
    }
  }
}

}  // namespace zorvelle_engine::own_files
