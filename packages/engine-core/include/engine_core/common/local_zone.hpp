#pragma once
// The machine's local time zone, shared by everything that reads local days and times.

namespace date {
class time_zone;
}

namespace engine_core {

// TZ when it names a known zone (":" prefix allowed, empty means UTC), else the system's zone,
// else UTC; read once. date::current_zone() alone would ignore TZ.
const date::time_zone* local_zone();

}  // namespace engine_core
