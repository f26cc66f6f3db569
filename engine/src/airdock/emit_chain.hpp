#pragma once
// Events of one bot starting others. Each flight an event starts carries the chain so far in
// its trigger; a chain stops at 5 bots deep and never flies one bot twice.
#include "host/app_state.hpp"

#include <engine_core/airdock/flights.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvelle_engine::airdock_api {

inline constexpr std::int64_t kChainLimit = 5;

// One "emit" line of a live flight: queues a "bot_event" flight for every launched bot that
// listens, unless it already flew in this chain or reached its flights for the day. Never
// changes the emitting flight.
void handle_emit(api::AppState& state, const engine_core::airdock::flights::Flight& emitter,
                 const nlohmann::json& line, const std::vector<std::string>& secrets, std::uint64_t now);

}  // namespace zorvelle_engine::airdock_api
