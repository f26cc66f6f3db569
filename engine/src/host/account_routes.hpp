#pragma once
// The account routes under /engine/v1/account, and the browser pages of the sign-in:
// /engine/v1/auth/callback and /engine/v1/auth/signed-out.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zorvelle_engine::api {

// Escapes "&", "<" and ">" (in that order); quotes stay as they are.
std::string html_escape(std::string_view text);
// The small one-line HTML page shown in the browser after a sign-in or a logout.
std::string result_page(std::string_view title, std::string_view text, bool success);

boost::asio::awaitable<http::Response> get_account(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> account_token(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> refresh_account(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> sign_in(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> sign_out(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> auth_callback(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> signed_out_page(std::shared_ptr<AppState> state, http::Request req);

}  // namespace zorvelle_engine::api
