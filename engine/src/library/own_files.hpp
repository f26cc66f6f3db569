#pragma once
// Keeps the identities of the engine's own files current for the whole run.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvelle_engine::api {
struct AppState;
}

namespace zorvelle_engine::own_files {

// Every file the engine's writers replace or remove is told to the library's index from here on.
void watch_replacements(const api::AppState& state);

// Completes once the engine's own files have been walked, without holding a thread: the first
// caller starts the walk on the blocking pool, the others wait for it.
boost::asio::awaitable<void> walked(api::AppState& state);

// Whether a request to this path may read a file on an app's word: it waits for the walk
// before it reaches the blocking pool, so no request thread waits there.
bool reads_files(std::string_view path);

// The first walk of the engine's places on the blocking pool, then the news of their folders
// as it comes (and a new walk now and then where folders could not be watched). Runs until
// the process ends.
boost::asio::awaitable<void> keep_current(std::shared_ptr<api::AppState> state);

}  // namespace zorvelle_engine::own_files
