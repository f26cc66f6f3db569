#pragma once
// The two small pieces the inference proxy's local road borrows from the hosted module:
// the forward to the local runtime and the model a request body names.
#include <http/client.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::hosted_api {

// POST of `body` as it is to the runtime's "/v1/<tail>", Content-Type application/json,
// no time-out: a model's answer may take as long as it takes.
boost::asio::awaitable<http::Result<http::ClientResponse>> post_local(std::string tail, std::string body);

// The body's "model" when it is an object whose "model" is a string.
std::optional<std::string> body_model(const std::optional<nlohmann::json>& body);

}  // namespace zorvelle_engine::hosted_api
