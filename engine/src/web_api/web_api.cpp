/*
 * Serves the web fetch route and the web access setting, "off", "ask" or "on", kept in web.json in
 * the engine directory. fetch passes the requested URL to web_fetch and turns its refusal codes
 * into HTTP statuses. get_settings reads the file on the blocking pool and answers "ask" whenever
 * the file is missing, unreadable, not a WebSettings record or holds an unknown value.
 * put_settings lets only the Hub change the value, through save_access, which serialises writes
 * and announces "web.changed".
 */
#include "web_api/web_api.hpp"

#include "host/engine_log.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/web_fetch/web_fetch.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace zorvelle_engine::web_api {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;
namespace files = engine_core::files;
using nlohmann::json;
using nlohmann::ordered_json;

// Found by argument-dependent lookup from the strict reader.
strict::Status read_into(WebSettings& out, const strict::Node& n) {
  // No key is required here, unlike the teams readers: an empty object passes with access left as
  // WebSettings sets it, and known_access decides afterwards.
  static constexpr std::string_view known[] = {"access"};
  if (!n.is_object()) return strict::invalid_type(n, "struct WebSettings");
  std::vector<bool> seen;
  return strict::walk(n, known, seen,
                      [&](std::size_t, const strict::Node& v) { return strict::read_into(out.access, v); });
}

namespace {

bool known_access(std::string_view access) { return access == "off" || access == "ask" || access == "on"; }

std::filesystem::path settings_file() { return engine_core::paths::engine_dir() / "web.json"; }

// A file far larger than the record is not the record.
constexpr std::size_t kSettingsFileLimit = 64 * 1024;

// Falls back to "ask" on every failure: {"access":"on"} gives "on", while {"access":"always"} or a
// missing file gives "ask".
std::string read_access() {
  auto text = files::read_regular(settings_file(), kSettingsFileLimit);
  if (!text) return "ask";
  auto settings = strict::read<WebSettings>(*text);
  return settings && known_access(settings->access) ? settings->access : "ask";
}

// Written whole through web.json.tmp, one change at a time, so neither a reader nor a
// failed write ever meets half a file.
std::optional<std::string> save_access(api::AppState& state, const std::string& access) {
  // One lock shared by every call, so two saves cannot interleave setting aside, creating the
  // directory and writing.
  static std::mutex writing;
  std::lock_guard g(writing);
  api::set_aside_unless_record<WebSettings>(settings_file(), kSettingsFileLimit);
  if (auto failed = files::create_dirs(engine_core::paths::engine_dir())) return failed;
  // Built by hand; the only caller checks access with known_access first, so the text is always a
  // valid record, e.g. {"access": "on"}.
  if (auto failed = files::write_atomic(settings_file(), "{\n  \"access\": \"" + access + "\"\n}"))
    return failed;
  // Announced from here, right after the write, so a client that hangs up cannot lose it.
  state.events.emit("web.changed", json{{"access", access}});
  return std::nullopt;
}

http::Response access_answer(const std::string& access) {
  return http::Response::json(200, json{{"access", access}}.dump());
}

// title is null when the page has none. The replace handler keeps invalid UTF-8 in fetched text
// from making the dump throw.
std::string page_json(const engine_core::web_fetch::Page& page) {
  ordered_json o = ordered_json::object();
  o["url"] = page.url;
  o["title"] = page.title ? ordered_json(*page.title) : ordered_json(nullptr);
  o["contentType"] = page.content_type;
  o["text"] = page.text;
  o["truncated"] = page.truncated;
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// Open to any caller. A refusal is logged with the caller's app and code; "fetch_failed" answers
// 502 and every other code 400.
asio::awaitable<http::Response> fetch(std::shared_ptr<api::AppState>, http::Request req) {
  auto body = api::strict_body<api::FetchBody>(req);
  if (!body) co_return std::move(body.error());
  auto page = co_await engine_core::web_fetch::fetch(std::move(body->url));
  if (!page) {
    auto caller = api::caller_of(req);
    auto& refusal = page.error();
    entry::engine_log(fmt::format("web fetch for {} refused or failed: {}",
                                  caller ? caller->app : std::string(), refusal.code));
    co_return api::api_error(refusal.code == "fetch_failed" ? 502 : 400, refusal.code,
                             std::move(refusal.message));
  }
  co_return http::Response::json(200, page_json(*page));
}

// Reads the file on the blocking pool, so a slow disk never stalls the event loop.
asio::awaitable<http::Response> get_settings(std::shared_ptr<api::AppState>, http::Request) {
  auto read = [] { return read_access(); };
  auto access = co_await io::blocking(read);
  co_return access_answer(access);
}

// The body is parsed before the caller check, so a malformed body from any app gets the parse
// error rather than 403.
asio::awaitable<http::Response> put_settings(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<WebSettings>(req);
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  if (!caller || caller->app != "hub")
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this.");
  const std::string access = body->access;
  if (!known_access(access))
    co_return api::api_error_str(400, "invalid_request", "access is off, ask or on.");
  // Named and capturing by reference: GCC 12 miscompiles capturing temporaries handed to a
  // coroutine.
  auto save = [&state, &access] { return save_access(*state, access); };
  auto failed = co_await io::blocking(save);
  // The write failed, so save_access returned before emitting "web.changed" and no listener hears
  // of an unsaved change.
  if (failed)
    co_return api::unsaved_as_system("web", "Could not save the web access setting", std::move(*failed));
  co_return access_answer(access);
}

}  // namespace zorvelle_engine::web_api
