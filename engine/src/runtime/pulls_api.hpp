#pragma once
// Model downloads into the local runtime: the pull and pause routes, the pull task, and
// the progress of pulls that apps send straight to the runtime.
#include "host/app_state.hpp"

#include <engine_core/runtime/pull_tracker.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::api {

// The host the runtime pulls models from, as the outgoing-connection guard is asked.
inline constexpr std::string_view kModelRegistryHost = "registry.ollama.ai";
inline constexpr std::chrono::milliseconds kPullEventInterval{250};

// POST /engine/v1/models/pull {"name"}: 202 {"name"} once the pull task runs.
boost::asio::awaitable<http::Response> pull_model(std::shared_ptr<AppState> state, http::Request req);
// POST /engine/v1/models/{id}/pause.
boost::asio::awaitable<http::Response> pause_pull(std::shared_ptr<AppState> state, http::Request req);

// Takes the pull of exactly `name` out of the table and aborts it; no event is sent.
void abort_pull(AppState& state, std::string_view name);
// Empties the table and aborts every pull (the engine is stopping).
void abort_all_pulls(AppState& state);
// The names of the running pulls, in no defined order.
std::vector<std::string> pull_names(const AppState& state);

// Reads a pull answer streamed to an app and publishes its progress as "model.pull"
// events. Error lines are published and the stream goes on; "success" ends nothing.
class ProxiedPullProgress {
 public:
  ProxiedPullProgress(std::shared_ptr<AppState> state, std::string name);
  void feed(std::string_view bytes);

 private:
  std::shared_ptr<AppState> state_;
  std::string name_;
  engine_core::ollama::PullLines lines_;
};

}  // namespace zorvelle_engine::api
