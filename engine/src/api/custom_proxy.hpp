#pragma once
// Answers an app's OpenAI-style inference request from a custom endpoint the user set up:
// OpenAI-compatible ones get the request nearly as it came, Anthropic Messages ones get it
// translated both ways. Every answer from a successful exchange is metered.
#include "api/app_state.hpp"

#include <http/message.hpp>
#include <http/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvelle_engine::api {

// The parts of a saved custom endpoint the proxy reads; the effort already merged with
// the request's.
struct CustomTarget {
  std::string base_url;
  std::string protocol;  // "openai" or "anthropic"
  std::string model;
  std::optional<std::string> effort;
};

// The request's "x-engine-run", "x-engine-label" and "x-engine-task" as accepted.
struct CustomRequestMeta {
  std::optional<std::string> run, label, task;
};

// Never fails: every failure is an error answer. `path` is the tail after "/v1/".
boost::asio::awaitable<http::Response> proxy_custom_endpoint(std::string app, CustomRequestMeta meta,
                                                             std::optional<std::string> key,
                                                             std::shared_ptr<AppState> state,
                                                             std::string path, CustomTarget endpoint,
                                                             std::string body);

// Where an endpoint may be reached: the refusal for the user, or the IP addresses its host
// resolved to, all public. The request connects to those and to nothing a later lookup says.
using EndpointHostCheck =
    std::function<boost::asio::awaitable<http::Result<std::vector<std::string>>>(std::string base_url)>;

// The system resolver, refusing any address that is not public.
boost::asio::awaitable<http::Result<std::vector<std::string>>> resolve_public_endpoint(std::string base_url);

// Replaces the check the proxy uses (empty: back to resolve_public_endpoint). Set before
// serving; tests point endpoint names at their loopback fakes with it.
void set_endpoint_host_check(EndpointHostCheck check);

}  // namespace zorvelle_engine::api
