#pragma once
// What the Airdock routes share: the caller rule of the writing routes and running store work
// on the blocking pool.
#include "host/errors.hpp"
#include "host/gate.hpp"

#include <http/message.hpp>
#include <io/blocking.hpp>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zorvelle_engine::airdock_api {

inline constexpr const char* kNoBot = "There is no bot with this id.";

inline std::string caller_app(const http::Request& req) {
  return api::caller_of(req).value_or(api::Caller{}).app;
}

// Only the Airdock app and the Hub may change bots, their documents and their secrets.
inline std::optional<http::Response> refuse_caller(std::string_view app) {
  if (app == "hub" || app == "airdock") return std::nullopt;
  return api::api_error_str(403, "airdock_only", "Only Zorvelle Airdock and the Hub can do this.");
}

inline http::Response no_bot() { return api::api_error_str(404, "not_found", kNoBot); }

// A pool job's value, or the description of why the job itself broke.
template <class Job>
boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> on_pool(Job& job) {
  try {
    co_return co_await io::blocking(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zorvelle_engine::airdock_api
