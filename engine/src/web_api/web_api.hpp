#pragma once
// Web pages for the apps: any app may have the engine read a public page as text, and read
// the user's web access choice (off, ask, on); only the Hub changes that choice. The engine
// gives the choice no behaviour of its own.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zorvelle_engine::web_api {

// The web access choice, kept in engine/web.json.
struct WebSettings {
  std::string access = "ask";
};

boost::asio::awaitable<http::Response> fetch(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_settings(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> put_settings(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::web_api
