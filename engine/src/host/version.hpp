#pragma once

namespace zorvelle_engine::entry {

// The engine's version, reported by --version and announced to MCP servers.
inline constexpr const char* kVersion = "0.1.31";

}  // namespace zorvelle_engine::entry
