#pragma once
#include <engine_core/common/version.hpp>

namespace zorvelle_engine::entry {

// The engine's version, reported by --version and announced to MCP servers.
inline constexpr const char* kVersion = engine_core::kEngineVersion;

}  // namespace zorvelle_engine::entry
