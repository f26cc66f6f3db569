// Linked into every test program: engine code running inside it reaches this process's own
// runtime port, never the machine's, from the start.
#include "engine_process.hpp"

#include <engine_core/runtime/runtime_port.hpp>

namespace {

const bool pointed = (engine_core::ollama::set_port(test_support::runtime_port()), true);

}  // namespace
