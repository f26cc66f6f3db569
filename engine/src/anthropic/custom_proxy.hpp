#pragma once
// Answers an app's OpenAI-style inference request from a custom endpoint the user set up:
// OpenAI-compatible ones get the request nearly as it came, Anthropic Messages ones get it
// translated both ways. Every answer from a successful exchange is metered.
#include "host/app_state.hpp"

#include <engine_core/model_choice/records.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::api {

// Never fails: every failure is an error answer. `run`, `label` and `task` are the
// request's "x-engine-run", "x-engine-label" and "x-engine-task" as accepted; `path` is the
// tail after "/v1/"; the endpoint's effort is already merged with the request's.
boost::asio::awaitable<http::Response> proxy_custom_endpoint(
    std::string app, std::optional<std::string> run, std::optional<std::string> label,
    std::optional<std::string> task, std::optional<std::string> key, std::shared_ptr<AppState> state,
    std::string path, engine_core::active_model::CustomEndpoint endpoint, std::string body);

}  // namespace zorvelle_engine::api
