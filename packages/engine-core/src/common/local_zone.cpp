/*
 * Finds the local time zone once and caches it in a function-local static, whose initialization
 * C++ makes thread-safe. A set TZ wins, with a leading ':' dropped and an empty value meaning UTC.
 * An unknown TZ falls back to the system zone and any failure to Etc/UTC, with nullptr if even
 * that lookup throws.
 */
#include <engine_core/common/local_zone.hpp>

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace engine_core {

namespace {

const date::time_zone* find_local_zone() {
  try {
    if (const char* tz = std::getenv("TZ")) {
      std::string_view name = tz;
      if (name.starts_with(':')) name.remove_prefix(1);
      if (name.empty()) return date::locate_zone("Etc/UTC");
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("Etc/UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const date::time_zone* local_zone() {
  static const date::time_zone* zone = find_local_zone();
  return zone;
}

}  // namespace engine_core
