#pragma once
// The phone link routes: every app reads the state; only the Hub switches the link, answers
// a pairing request or removes a phone. Each saved change is announced as "phone.changed"
// and answered with the fresh state of the account signed in now.
#include "host/app_state.hpp"

#include <engine_core/phone/phone_link.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zorvelle_engine::phone_link {

// {"enabled","connected","name","phones","pending","error"}; never the link id, an
// account's user id or another account's phones.
std::string view_json(const engine_core::phone_link::PhoneView& view);

boost::asio::awaitable<http::Response> get_phone(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> set_enabled(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> decide_request(std::shared_ptr<api::AppState> state,
                                                      http::Request req);
boost::asio::awaitable<http::Response> remove_device(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::phone_link
