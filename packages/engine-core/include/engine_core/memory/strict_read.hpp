#pragma once
// Strict readers of the memory store's JSON records, shared by the routes and the export file.
#include <engine_core/memory/import.hpp>
#include <engine_core/memory/memory.hpp>
#include <engine_core/model_choice/strict_json.hpp>

namespace engine_core::memory {

// Null, or a whole number from 0 to 255.
active_model::strict::Status read_importance(std::optional<std::uint8_t>& out,
                                             const active_model::strict::Node& n);
// Exactly "project", "user", "episode" or "skill".
active_model::strict::Status read_kind(Kind& out, const active_model::strict::Node& n);
active_model::strict::Status read_into(ExportItem& out, const active_model::strict::Node& n);
active_model::strict::Status read_into(ExportFile& out, const active_model::strict::Node& n);

// Tagged by "source": "paste", "folder" or "file"; the variant's keys are required strings.
active_model::strict::Status read_into(PreviewRequest& out, const active_model::strict::Node& n);
// Every key optional.
active_model::strict::Status read_into(ImportRequest& out, const active_model::strict::Node& n);

}  // namespace engine_core::memory

namespace engine_core::memory::import {
// "content" and "type" required; the other keys may be missing or, where they may be, null.
active_model::strict::Status read_into(Candidate& out, const active_model::strict::Node& n);
}  // namespace engine_core::memory::import
