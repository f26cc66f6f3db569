// The cloud-backup routes: the status for every app; switching, retrying, keeping items
// out or in and clearing the cloud for the Hub alone.
#include "library/library_sync.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace zorvelle_engine::library_sync {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

struct EnabledBody {
  bool enabled = false;
};
struct NowBody {
  std::optional<std::string> item;
};
struct ItemBody {
  std::string item;
};

// Reads set_enabled's body. `seen` records which of the `known` keys appeared, and `require` with
// {0} then makes "enabled" mandatory, so an object without it fails here rather than defaulting to
// false.
strict::Status read_into(EnabledBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"enabled"};
  if (!n.is_object()) return strict::invalid_type(n, "struct EnabledBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t, const strict::Node& v) {
    return strict::read_into(out.enabled, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

// Unlike the other two readers, this one never calls `require`, so `{}` is accepted and leaves
// `item` empty, which sync_now treats as "every item".
strict::Status read_into(NowBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"item"};
  if (!n.is_object()) return strict::invalid_type(n, "struct NowBody");
  std::vector<bool> seen;
  return strict::walk(n, known, seen,
                      [&](std::size_t, const strict::Node& v) { return strict::read_into(out.item, v); });
}

strict::Status read_into(ItemBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"item"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ItemBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen,
                        [&](std::size_t, const strict::Node& v) { return strict::read_into(out.item, v); });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

// True only when the request carries a caller whose app is "hub". A request with no caller at all
// counts as not from the Hub.
bool from_hub(const http::Request& req) {
  auto caller = api::caller_of(req);
  return caller && caller->app == "hub";
}

http::Response hub_only() {
  return api::api_error_str(403, "hub_only", "Manage cloud backup in Zorvelle Hub > Library.");
}

// Builds the response while the lock is held, so the status comes from one consistent state of the
// record rather than from fields changed in between.
http::Response status_response(const api::AppState& state) {
  std::lock_guard g(state.backup->mu);
  return status_response(state.backup->record);
}

void save_quietly(api::AppState& state) {
  // Callers hold the lock; only switching on or off reports a failed write.
  (void)save_settings(state.backup->record, state.backup->file);
}

}  // namespace

asio::awaitable<http::Response> get_status(std::shared_ptr<api::AppState> state, http::Request) {
  co_return status_response(*state);
}

// The body is checked before the caller, so a malformed body gets its parse error even from an app
// that is not the Hub. Switching on also forgets every failure, just as switching off does.
asio::awaitable<http::Response> set_enabled(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<EnabledBody>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  std::optional<std::string> failed;
  {
    auto& b = *state->backup;
    std::lock_guard g(b.mu);
    // Kept only once the file holds it.
    auto r = b.record;
    r.enabled = body->enabled;
    r.failures.clear();
    r.failed = 0;
    if (!r.enabled) {
      r.state = "idle";
      r.current.reset();
      r.message.reset();
    }
    // The edited copy replaces the record only after the settings file holds it. If the write
    // fails, the record and the task keep their old state, and the route answers with the unsaved
    // error instead of emitting or waking.
    failed = save_settings(r, b.file);
    if (!failed) b.record = std::move(r);
  }
  if (failed)
    co_return api::unsaved_as_system("library backup", "Could not save the backup settings",
                                     std::move(*failed));
  emit_state(*state);
  state->backup->wake.notify();
  co_return status_response(*state);
}

// The cleared failures are not written to the settings file. They live only in the record until
// some later save.
asio::awaitable<http::Response> sync_now(std::shared_ptr<api::AppState> state, http::Request req) {
  // Without a Content-Type there is no body: every failure is forgotten.
  NowBody body;
  if (req.headers.has("content-type")) {
    auto read = api::strict_body<NowBody>(req);
    if (!read) co_return std::move(read.error());
    body = std::move(*read);
  }
  if (!from_hub(req)) co_return hub_only();
  {
    std::lock_guard g(state->backup->mu);
    auto& r = state->backup->record;
    if (body.item)
      r.failures.erase(*body.item);
    else
      r.failures.clear();
    // The count is taken from the set itself. For example, with failures {a, b, c} and item "b",
    // failed becomes 2, and an item that was not there leaves it at 3.
    r.failed = r.failures.size();
  }
  emit_state(*state);
  state->backup->wake.notify();
  co_return status_response(*state);
}

// Taking an item off the excluded set lets the next pass consider it again. The "library.changed"
// event with its id is what `run` waits 5 s on, besides the direct wake-up.
asio::awaitable<http::Response> include(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<ItemBody>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  {
    std::lock_guard g(state->backup->mu);
    state->backup->record.excluded.erase(body->item);
    save_quietly(*state);
  }
  emit_state(*state);
  state->backup->wake.notify();
  state->events.emit("library.changed", json{{"id", body->item}});
  co_return status_response(*state);
}

asio::awaitable<http::Response> remove(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<ItemBody>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  const std::string item = body->item;
  auto cloud_id = object_id(*state, item);
  if (!cloud_id) co_return api::api_error_str(404, "not_backed_up", "This item is not in your cloud backup.");

  // A missing object id has already returned 404 above, so `cloud_id` always holds a value here.
  auto asked = backend_request(state, "DELETE", "/library-storage/objects/" + path_segment(*cloud_id));
  auto answer = co_await std::move(asked);
  if (!answer) co_return api::api_error(502, "delete_failed", std::move(answer.error()));
  // A 404 from the backend counts as done, since the cloud copy is gone either way.
  if (answer->status != 200 && answer->status != 404)
    co_return api::api_error(502, "delete_failed",
                             fmt::format("Could not delete the cloud copy (HTTP {}).", answer->status));
  {
    std::lock_guard g(state->backup->mu);
    auto& r = state->backup->record;
    r.objects.erase(item);
    // The guard keeps the counter from wrapping below zero when it was already 0. The item is then
    // marked excluded, so later passes do not upload it again until `include` is called.
    if (r.backed_up > 0) --r.backed_up;
    r.excluded.insert(item);
    save_quietly(*state);
  }
  // The usage is re-read after the lock is released, because `refresh_usage` suspends and takes
  // the record itself.
  co_await refresh_usage(state);
  state->backup->wake.notify();
  state->events.emit("library.changed", json{{"id", item}});
  co_return status_response(*state);
}

asio::awaitable<http::Response> clear(std::shared_ptr<api::AppState> state, http::Request req) {
  if (!from_hub(req)) co_return hub_only();
  {
    // Off first, and off it stays whatever the cloud answers.
    std::lock_guard g(state->backup->mu);
    state->backup->record.enabled = false;
    save_quietly(*state);
  }
  // If the backend fails or answers other than 200, the route returns here. Backup stays off, but
  // the objects, counts and exclusions are kept.
  auto asked = backend_request(state, "DELETE", "/library-storage/objects");
  auto answer = co_await std::move(asked);
  if (!answer) co_return api::api_error(502, "delete_failed", std::move(answer.error()));
  if (answer->status != 200)
    co_return api::api_error(502, "delete_failed",
                             fmt::format("Could not delete the cloud copies (HTTP {}).", answer->status));
  {
    std::lock_guard g(state->backup->mu);
    auto& r = state->backup->record;
    r.objects.clear();
    r.excluded.clear();
    r.failures.clear();
    r.used_bytes = 0;
    r.backed_up = 0;
    r.failed = 0;
    r.waiting = 0;
    r.current.reset();
    r.message.reset();
    r.state = "idle";
    save_quietly(*state);
  }
  emit_state(*state);
  // An empty payload, unlike the per-item events of `include` and `remove`, since every item's
  // backup state changed at once.
  state->events.emit("library.changed", json::object());
  co_return status_response(*state);
}

}  // namespace zorvelle_engine::library_sync
