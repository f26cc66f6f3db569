#pragma once

namespace engine_core {

// The engine's version, as `--version` prints it and as it is reported to others.
inline constexpr const char* kEngineVersion = "0.1.31";

}  // namespace engine_core
