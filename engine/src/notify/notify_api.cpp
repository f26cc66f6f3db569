/*
 * Stores and serves the user's notification switches as a six-member JSON record in the engine
 * directory. A GET loads the file on the blocking pool, with defaults when it cannot be used, and
 * answers the compact JSON. A PUT parses the body strictly and refuses any caller whose app is not
 * "hub". It then writes the indented form atomically under a mutex. Only after that save succeeds
 * does it emit "notifications.changed" and answer with the compact form. prefs_json writes both
 * forms in the same member order.
 */
#include "notify/notify_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvelle_engine::notify_api {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;

namespace {

std::filesystem::path prefs_file() { return engine_core::paths::engine_dir() / "notifications.json"; }

// Two saves at once would share the temporary file.
std::mutex save_mu;

// The failure's words, if any.
std::optional<std::string> save(const std::string& text) {
  const auto file = prefs_file();
  // Taken before the set-aside step, so that step, the directory creation and the write form one
  // unit that no second save can interleave with.
  std::lock_guard g(save_mu);
  api::set_aside_unless_record<NotificationPrefs>(file);
  auto failed = engine_core::files::create_dirs(file.parent_path());
  // A directory failure is returned as it is, and nothing is written. Otherwise the write's own
  // result, empty on success, is the answer. Mode 0600 leaves the file readable and writable by
  // its owner only.
  return failed ? failed : engine_core::files::write_atomic(file, text, 0600);
}

}  // namespace

strict::Status read_into(NotificationPrefs& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"enabled",  "questions", "finished",
                                               "problems", "updates",   "whenFocused"};
  if (!n.is_object()) return strict::invalid_type(n, "struct NotificationPrefs");
  // Indexed in parallel with `known`, because walk hands over the position k of the matched name.
  // The two arrays must keep the same order and length.
  bool* members[] = {&out.enabled,  &out.questions, &out.finished,
                     &out.problems, &out.updates,   &out.when_focused};
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) {
    return strict::read_into(*members[k], v);
  });
}

std::string prefs_json(const NotificationPrefs& p, int indent) {
  nlohmann::ordered_json out;
  out["enabled"] = p.enabled;
  out["questions"] = p.questions;
  out["finished"] = p.finished;
  out["problems"] = p.problems;
  out["updates"] = p.updates;
  out["whenFocused"] = p.when_focused;
  // An indent of -1 gives the compact one-line form. The PUT writes the file with 2 and answers
  // and emits with the compact form.
  return out.dump(indent);
}

NotificationPrefs load(const std::filesystem::path& file) {
  return api::strict_file_or_defaults<NotificationPrefs>(file);
}

asio::awaitable<http::Response> get_notifications(std::shared_ptr<api::AppState>, http::Request) {
  auto job = [] { return load(prefs_file()); };
  auto prefs = co_await io::blocking(job);
  co_return http::Response::json(200, prefs_json(prefs));
}

asio::awaitable<http::Response> put_notifications(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<NotificationPrefs>(req);
  // A malformed body is answered before the caller is checked, so even a caller that is not "hub"
  // gets the parse error.
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  if (!caller || caller->app != "hub")
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this.");
  const std::string file_text = prefs_json(*body, 2);
  // The reference to file_text stays valid because this frame waits at the co_await until the job
  // returns.
  auto job = [&file_text] { return save(file_text); };
  auto failed = co_await io::blocking(job);
  if (failed)
    co_return api::unsaved_as_system("notifications", "Could not save the notification settings",
                                     std::move(*failed));
  std::string text = prefs_json(*body);
  // The event carries the same compact text, parsed back into a JSON value.
  state->events.emit("notifications.changed", nlohmann::json::parse(text));
  co_return http::Response::json(200, std::move(text));
}

}  // namespace zorvelle_engine::notify_api
