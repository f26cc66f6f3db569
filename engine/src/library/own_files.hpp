#pragma once
// Keeps the identities of the engine's own files current for the whole run.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvelle_engine::api {
struct AppState;
}

namespace zorvelle_engine::own_files {

// Every file the engine's writers replace is told to the library's index from here on.
void watch_replacements(const api::AppState& state);

// The first walk of the engine's places on the blocking pool, then the news of their folders
// as it comes (and a new walk now and then where folders could not be watched). Runs until
// the process ends.
boost::asio::awaitable<void> keep_current(std::shared_ptr<api::AppState> state);

}  // namespace zorvelle_engine::own_files
