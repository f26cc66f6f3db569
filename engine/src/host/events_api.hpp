#pragma once
// GET /engine/v1/events: the event bus as server-sent events.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <chrono>
#include <memory>

namespace zorvelle_engine::api {

struct StreamSettings {
  std::chrono::milliseconds keep_alive{15'000};  // silence before a ":" comment frame
};

boost::asio::awaitable<http::Response> events_stream(std::shared_ptr<AppState> state, http::Request req,
                                                     StreamSettings settings);

}  // namespace zorvelle_engine::api
