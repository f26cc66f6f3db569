#pragma once
// Strict readers of the memory store's JSON records, shared by the routes and the export file.
#include <engine_core/memory/memory.hpp>
#include <engine_core/model_choice/strict_json.hpp>

namespace engine_core::memory {

// Null, or a whole number from 0 to 255.
active_model::strict::Status read_importance(std::optional<std::uint8_t>& out,
                                             const active_model::strict::Node& n);
active_model::strict::Status read_into(ExportItem& out, const active_model::strict::Node& n);
active_model::strict::Status read_into(ExportFile& out, const active_model::strict::Node& n);

}  // namespace engine_core::memory
