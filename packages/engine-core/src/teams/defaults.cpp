/*
 * Parses the built-in teams defaults, compiled into the program as JSON text, into one Defaults
 * value on first use and hands out that same value afterwards.
 */
#include <engine_core/teams/teams.hpp>

#include <stdexcept>
#include <string_view>

namespace engine_core::teams {

// teams_default.json, compiled in by the build.
std::string_view builtin_defaults_text();

namespace {

strict::Status read_into(Defaults& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"blueprints", "starter"};
  if (!n.is_object()) return strict::invalid_type(n, "struct Defaults");
  std::vector<bool> seen;
  // walk maps each key to its index in known. After it, require demands that indexes 0 and 1,
  // blueprints and starter, were both present.
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.blueprints, v);
    return strict::read_into(out.starter, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0, 1});
}

Defaults parse_defaults() {
  auto tree = strict::parse(builtin_defaults_text());
  Defaults d;
  if (!tree || !read_into(d, *tree)) throw std::runtime_error("teams_default.json is valid");
  return d;
}

}  // namespace

// The static is built on the first call, and the language makes that initialization thread-safe. A
// parse failure throws from that first call.
const Defaults& builtin_defaults() {
  static const Defaults defaults = parse_defaults();
  return defaults;
}

}  // namespace engine_core::teams
