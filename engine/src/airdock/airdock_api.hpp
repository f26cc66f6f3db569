#pragma once
// The Airdock service: putting flights in line, grounding bots and telling the apps, and the
// routes that fly, test, launch and ground bots. Queued flights wait on the queue for the
// scheduler, which starts them and registers them in the running table.
#include "host/app_state.hpp"

#include <engine_core/airdock/airdock.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zorvelle_engine::airdock_api {

// Stores the flight queued, announces it, puts it on the queue and wakes the scheduler;
// nothing of that after the store refused.
engine_core::airdock::plan::Result<engine_core::airdock::flights::Flight> queue_flight(
    api::AppState& state, const engine_core::airdock::plan::FlightPlan& plan,
    engine_core::airdock::flights::FlightMode mode, engine_core::airdock::flights::FlightTrigger trigger);

// The bot's queued flights end grounded at once (other ids keep their places); its running
// flight is asked to ground.
void stop_bot_flights(api::AppState& state, std::string_view bot_id);

engine_core::airdock::plan::Changed<void> ground_bot(api::AppState& state, std::string_view bot_id,
                                                     std::string_view actor);
// Grounds every launched bot; gives how many were grounded.
std::size_t ground_all(api::AppState& state, std::string_view actor);

// Stores the record (a failure is logged) and announces it either way.
void save_flight(api::AppState& state, const engine_core::airdock::flights::Flight& flight);
void emit_flight(const api::AppState& state, const engine_core::airdock::flights::Flight& flight);
void emit_bots_changed(const api::AppState& state, std::string_view bot_id);

// The text when it has at most `n` characters (code points), else its first `n` and "…".
std::string clip_chars(std::string_view text, std::size_t n);

// {"plan", "status"} of the bot, or 404.
http::Response bot_answer(const api::AppState& state, std::string_view bot_id);

boost::asio::awaitable<http::Response> post_fly(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_test(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_launch(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_ground(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_ground_all(std::shared_ptr<api::AppState> state,
                                                       http::Request req);

}  // namespace zorvelle_engine::airdock_api
