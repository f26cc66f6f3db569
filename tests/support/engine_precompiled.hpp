#pragma once
// What the engine's own test programs parse besides the common headers: its shared state,
// which includes nearly every subsystem's header (a quarter of such a unit's compile time).
#include "precompiled.hpp"

#include "host/app_state.hpp"
