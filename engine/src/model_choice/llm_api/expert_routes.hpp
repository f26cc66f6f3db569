#pragma once
// The expert settings the apps share, and each app's default model: GET and PUT
// /engine/v1/llm/expert, POST /engine/v1/llm/app-default.
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::api {
struct AppState;
}

namespace zorvelle_engine::llm_api {

// The body of POST /engine/v1/llm/app-default.
struct AppDefaultBody {
  std::optional<std::string> app;     // absent: the caller's own effective id
  std::optional<std::string> choice;  // absent or blank: clear the default
  std::optional<std::string> effort;
};

boost::asio::awaitable<http::Response> get_expert(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_expert(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_app_default(std::shared_ptr<api::AppState> state,
                                                        http::Request req);

}  // namespace zorvelle_engine::llm_api
