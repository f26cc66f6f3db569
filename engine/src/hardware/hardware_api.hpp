#pragma once
// GET /engine/v1/hardware: the machine's memory and the GPUs the local runtime found.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <memory>

namespace zorvelle_engine::api {

boost::asio::awaitable<http::Response> hardware(std::shared_ptr<AppState> state, http::Request req);

}  // namespace zorvelle_engine::api
