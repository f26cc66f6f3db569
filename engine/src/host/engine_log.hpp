#pragma once
#include <string_view>

namespace zorvelle_engine::entry {

// Appends "<unix ms> <message>\n" to <engine dir>/logs/engine.log in one write, deleting
// the file first when it has grown past 2 MiB. Never fails: a line that cannot be
// written is lost.
void engine_log(std::string_view message);

inline constexpr unsigned long long kLogCap = 2'097'152;

}  // namespace zorvelle_engine::entry
