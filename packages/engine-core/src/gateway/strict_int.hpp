#pragma once
// Signed 64-bit numbers for the strict reader, which has no reader of its own for them.
#include <engine_core/model_choice/strict_json.hpp>

#include <cstdint>

namespace engine_core::gateway::detail {

active_model::strict::Status read_i64(std::int64_t& out, const active_model::strict::Node& n);

}  // namespace engine_core::gateway::detail
