/*
 * Serves the one appearance record every app shares. read_into reads theme, font and weight
 * strictly, normalize replaces values outside the allowed lists with defaults, and load reads the
 * engine-dir file, falling back to defaults. get_appearance answers the loaded record.
 * put_appearance accepts only the Hub: it normalizes, writes through a temporary file under a
 * per-file lock, then emits "appearance.changed". File work runs through io::blocking.
 */
#include "appearance/appearance_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvelle_engine::appearance_api {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;

namespace {

// Each default ("dark", "manrope", "regular") is in its list, so normalize never yields a value
// outside them.
constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};
constexpr std::array<std::string_view, 7> kFonts = {"mona",      "host",      "manrope",   "figtree",
                                                    "bricolage", "schibsted", "instrument"};
constexpr std::array<std::string_view, 2> kWeights = {"regular", "medium"};

// The record is a few dozen bytes: a much larger file is not it.
constexpr std::size_t kFileLimit = 64 * 1024;

std::filesystem::path appearance_file() { return engine_core::paths::engine_dir() / "appearance.json"; }

// Exact, case-sensitive match: "Dark" is not allowed and becomes the fallback.
template <std::size_t N>
void keep_allowed(std::string& value, const std::array<std::string_view, N>& allowed, std::string_view fallback) {
  if (std::ranges::find(allowed, value) == allowed.end()) value = fallback;
}

}  // namespace

// An array must hold three elements in the order theme, font, weight; in an object, names map to
// those members by their index in `known`.
strict::Status read_into(Appearance& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"theme", "font", "weight"};
  std::string* members[] = {&out.theme, &out.font, &out.weight};
  auto member = [&](std::size_t k, const strict::Node& v) { return strict::read_into(*members[k], v); };
  if (n.type == strict::Node::Type::array) return strict::walk_sequence(n, 3, "struct Appearance with 3 elements", member);
  if (!n.is_object()) return strict::invalid_type(n, "struct Appearance");
  std::vector<bool> seen;
  return strict::walk(n, known, seen, member);
}

Appearance default_appearance() { return Appearance{}; }

Appearance normalize(Appearance a) {
  const Appearance defaults;
  keep_allowed(a.theme, kThemes, defaults.theme);
  keep_allowed(a.font, kFonts, defaults.font);
  keep_allowed(a.weight, kWeights, defaults.weight);
  return a;
}

std::string appearance_json(const Appearance& a, int indent) {
  nlohmann::ordered_json out;
  out["theme"] = a.theme;
  out["font"] = a.font;
  out["weight"] = a.weight;
  out["saved"] = a.saved;
  return out.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Any read_regular failure or strict parse failure gives the defaults with `saved` false; `saved`
// is set before normalize, which keeps it.
Appearance load(const std::filesystem::path& file) {
  auto text = engine_core::files::read_regular(file, kFileLimit);
  if (!text) return default_appearance();
  auto read = strict::read<Appearance>(*text);
  if (!read) return default_appearance();
  read->saved = true;
  return normalize(std::move(*read));
}

asio::awaitable<http::Response> get_appearance(std::shared_ptr<api::AppState>, http::Request) {
  auto job = [] { return load(appearance_file()); };
  auto appearance = co_await io::blocking(job);
  co_return http::Response::json(200, appearance_json(appearance));
}

// The body is checked before the caller, so a malformed body from any app gets the body error
// rather than 403.
asio::awaitable<http::Response> put_appearance(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<Appearance>(req);
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  if (!caller || caller->app != "hub")
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this.");

  Appearance appearance = normalize(std::move(*body));
  // Set on both the written file and the answer.
  appearance.saved = true;
  const auto file = appearance_file();
  auto tmp = file;
  tmp += ".tmp";
  const std::string file_text = appearance_json(appearance, 2);
  // The answer is compact; the file uses an indent of 2.
  std::string answer = appearance_json(appearance);
  // Two saves at once would share the temporary file.
  auto held = co_await state->write_locks.lock(file.string());
  // Captures locals by reference; it runs while this coroutine is waiting on it. save_whole
  // returns an error text on failure and nothing on success.
  auto job = [&]() -> std::optional<std::string> {
    api::set_aside_unless_record<Appearance>(file, kFileLimit);
    if (auto failed = engine_core::files::save_whole(file, tmp, file_text)) return failed;
    // Announced right after the write, so an app that hangs up meanwhile cannot lose it.
    state->events.emit("appearance.changed", nlohmann::json::parse(answer));
    return std::nullopt;
  };
  auto failed = co_await io::blocking(job);
  // On failure no event has been emitted, since emit runs only after a successful save.
  if (failed)
    co_return api::unsaved_as_system("appearance", "Could not save the appearance", std::move(*failed));
  co_return http::Response::json(200, std::move(answer));
}

}  // namespace zorvelle_engine::appearance_api
