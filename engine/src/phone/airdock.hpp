#pragma once
// The phone's view of the Airdock: the "airdock:state" snapshot of the last day's live flights
// and their open questions, and the methods that answer a question and ground bots, each
// done in the name of "phone".
#include "phone/link.hpp"

#include <engine_core/airdock/flights.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::phone_link {

inline constexpr std::size_t kAirdockBriefs = 200;  // read from the store's index
inline constexpr std::size_t kAirdockFlights = 20;  // sent
inline constexpr std::uint64_t kAirdockWindowMs = 86'400'000;
inline constexpr std::size_t kAirdockTextChars = 140;  // a summary or an error message

// The live briefs queued less than a day before `now` (a later queue time counts as now), in
// the order given, at most 20.
std::vector<engine_core::airdock::flights::FlightBrief> recent_live(
    const std::vector<engine_core::airdock::flights::FlightBrief>& briefs, std::uint64_t now);

// {"botId","botName","endedAt","error","flightId","startedAt","status","summary","trigger"}:
// texts cut to 140 characters, the error's message only, `startedAt` the queue time until
// the flight starts.
nlohmann::json flight_entry(const engine_core::airdock::flights::FlightBrief& brief);

// {"flights","launched","questions"} for the account `user_sub`; empty, whatever the Airdock
// holds, when the account has no paired phone. Reads flight records: blocking.
nlohmann::json airdock_state(const api::AppState& state, std::string_view user_sub);

// Queues one "airdock:state" for the account the session belongs to; the snapshot is built
// on the blocking pool. A push that fails is dropped.
boost::asio::awaitable<void> send_airdock_state(std::shared_ptr<api::AppState> state, std::string user_sub,
                                                Outgoing& outgoing);

// "airdock.answer", "airdock.ground" and "airdock.groundAll": exactly one answer, after the
// access check.
boost::asio::awaitable<void> handle_airdock(std::shared_ptr<api::AppState> state, std::string id,
                                            std::string method, nlohmann::json params, Outgoing& outgoing);

}  // namespace zorvelle_engine::phone_link
