#pragma once
// The Airdock API's flight reading routes: recent flights as briefs, and one flight whole.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace zorvelle_engine::airdock_api {

inline constexpr std::size_t kDefaultFlightList = 50;
inline constexpr std::size_t kMaxFlightList = 500;

boost::asio::awaitable<http::Response> list_flights(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_flight(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::airdock_api
