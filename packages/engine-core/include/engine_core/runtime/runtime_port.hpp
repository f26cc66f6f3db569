#pragma once
// The port the local runtime is started on and reached at.
#include <cstdint>

namespace engine_core::ollama {

// ollama::kPort (48500) unless a test moved it, so test runtimes run side by side without
// touching the machine's runtime.
std::uint16_t port();
// Set before anything reaches the runtime (the test engine at start, test programs in process).
void set_port(std::uint16_t port);

}  // namespace engine_core::ollama
