#pragma once
// Airdock files laid out in a folder before a store or an engine opens it.
#include <engine_core/airdock/flights.hpp>
#include <engine_core/airdock/plan.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// The plan `value` reads as, at version 1; throws when it does not read.
engine_core::airdock::plan::FlightPlan plan_of(const nlohmann::json& value);

// A plan that passes validation: no triggers, no steps.
engine_core::airdock::plan::FlightPlan sample_plan(const std::string& id, const std::string& name = "Bot");

// `<airdock>/bots/<id>/plan.json` holding `plan`, and state.json when a text is given.
void lay_out_bot(const std::filesystem::path& airdock, const engine_core::airdock::plan::FlightPlan& plan,
                 const std::optional<std::string>& state_text = std::nullopt);

// A record queued at `queued_at`; ids of one bot sort by `queued_at`, then by `n`.
engine_core::airdock::flights::Flight sample_flight(const std::string& bot_id, std::uint64_t queued_at,
                                                    engine_core::airdock::flights::FlightStatus status,
                                                    unsigned n = 0);

// Writes the record where the store looks for it; gives its path.
std::filesystem::path lay_out_flight(const std::filesystem::path& airdock,
                                     const engine_core::airdock::flights::Flight& flight);

}  // namespace test_support
