#pragma once
// The task around one running flight: runs it, takes it out of the tables, announces its
// end, settles a live flight's result with the store (Zor grounds a bot that keeps failing)
// and wakes the scheduler.
#include "airdock/flight_runner.hpp"
#include "host/app_state.hpp"

#include <engine_core/airdock/flights.hpp>
#include <io/channel.hpp>
#include <io/notify.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zorvelle_engine::airdock_api {

// The flight is already in the running table. Counts as a running job while it lives.
boost::asio::awaitable<void> flight_task(std::shared_ptr<api::AppState> state,
                                         engine_core::airdock::flights::Flight flight,
                                         io::Channel<std::string>::Receiver lines,
                                         std::shared_ptr<io::Notify> ground, FlightSettings settings = {});

}  // namespace zorvelle_engine::airdock_api
