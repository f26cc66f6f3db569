#pragma once
// Process entry: the command line, the server path, the stop wait and the shutdown.
#include "host/app_state.hpp"
#include "host/version.hpp"

#include <http/server.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zorvelle_engine::entry {

// Runs the command line and returns the exit status (the server path ends the process
// itself after a clean stop).
int dispatch_args(const std::vector<std::string>& args);

// The whole program: the command line, a start-up failure printed with its cause.
int program(int argc, char** argv);

// The server path; returns only when the port cannot be bound. `place` spreads the
// accepted connections over the workers.
boost::asio::awaitable<void> serve(bool stay, http::Listener::Placement place = {});

// Tells the apps, stops what the engine owns, writes the last log line, ends the process.
// Never returns.
boost::asio::awaitable<void> shutdown(std::shared_ptr<api::AppState> state, std::string reason);

}  // namespace zorvelle_engine::entry
