/*
 * HTTP handlers for usage analytics over the shared analytics state. Reads hold its mutex only
 * long enough to render the status or preview JSON, while consent and event posts do their work on
 * the blocking pool. A consent change rewrites the state and its files under the lock, then wakes
 * the sender if consent was granted and announces the new status as "analytics.changed". Events
 * posted by apps and events raised by engine code both go through core::record: the last argument
 * is true for posted events and false for engine ones.
 */
#include "analytics/analytics_api.hpp"

#include "host/engine_log.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/random.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvelle_engine::analytics {

namespace asio = boost::asio;
namespace core = engine_core::analytics;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

// Only `granted` is required; a missing source is treated as "settings".
struct ConsentBody {
  bool granted = false;
  std::optional<std::string> source;
};

// Only `event` is required; props are kept as whatever JSON was sent.
struct EventBody {
  std::string event;
  json props;
  std::optional<std::string> app_version;
};

strict::Status read_into(ConsentBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"granted", "source"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ConsentBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) {
    return k == 0 ? strict::read_into(out.granted, v) : strict::read_into(out.source, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

strict::Status read_into(EventBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"event", "props", "appVersion"};
  if (!n.is_object()) return strict::invalid_type(n, "struct EventBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.event, v);
      case 1:
        out.props = strict::to_json(v);
        return {};
      default:
        return strict::read_into(out.app_version, v);
    }
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

// With no caller this is empty, which never equals "hub", so hub_only answers.
std::string caller_app(const http::Request& req) {
  auto caller = api::caller_of(req);
  return caller ? caller->app : std::string();
}

http::Response hub_only() {
  return api::api_error_str(403, "hub_only", "Change usage data sharing in Zorvelle Hub > Settings.");
}

std::string status_of(core::AnalyticsState& a) {
  std::lock_guard g(a.mu);
  return core::status_json(a.data);
}

// The decision under the lock, files included; the wake-up and the event follow it.
void decide(api::AppState& state, bool granted, std::string_view source) {
  auto& a = *state.analytics;
  {
    std::lock_guard g(a.mu);
    auto& d = a.data;
    // Taken before any change, so "analytics_opted_in" is pushed only on a switch into granted,
    // not on a repeated grant.
    const bool was_granted = d.granted();
    d.decided_at = d.now_ms();
    d.consent_version = core::kConsentVersion;
    if (granted) {
      d.consent = "granted";
      // An existing device id is kept; one is created only when none exists yet.
      if (d.device_id.empty()) d.device_id = engine_core::random::uuid_v4();
      core::save_state(d);
      if (!was_granted) d.push_event("analytics_opted_in", json{{"source", source}}, "hub", std::nullopt);
    } else {
      d.consent = "denied";
      // Denial drops the user identity, replaces the device id with a fresh one, and clears the
      // queue both in memory and on disk.
      d.user_id.reset();
      d.user_key.reset();
      d.device_id = engine_core::random::uuid_v4();
      d.queue.clear();
      d.recently_sent.clear();
      std::error_code ec;
      // The error code keeps a missing queue file from throwing.
      std::filesystem::remove(d.dir / "queue.jsonl", ec);
      core::save_state(d);
    }
  }
  // The sender is woken only on a grant; on a denial there is nothing left to send.
  if (granted) a.wake.notify_one();
  // status_of locks again after the block above released the lock; its string is parsed back into
  // JSON for the event.
  state.events.emit("analytics.changed", json::parse(status_of(a)));
}

}  // namespace

void track(api::AppState& state, std::string_view app, std::string_view event, const json& props) {
  // The false last argument marks the event as engine-raised, with no app version.
  auto r = core::record(*state.analytics, app, event, props, std::nullopt, false);
  if (!r) entry::engine_log(fmt::format("analytics: {} rejected: {}", event, core::message(r.error())));
}

asio::awaitable<http::Response> get_analytics(std::shared_ptr<api::AppState> state, http::Request) {
  co_return http::Response::json(200, status_of(*state->analytics));
}

asio::awaitable<http::Response> post_consent(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<ConsentBody>(req);
  if (!body) co_return std::move(body.error());
  if (caller_app(req) != "hub") co_return hub_only();
  const bool granted = body->granted;
  // Any source other than "onboarding", including none at all, is recorded as "settings".
  const std::string_view source = body->source == "onboarding" ? "onboarding" : "settings";
  // Named and capturing by reference: GCC 12 miscompiles capturing temporaries handed to a
  // coroutine.
  auto job = [&state, granted, source] { decide(*state, granted, source); };
  co_await io::blocking(job);
  co_return http::Response::json(200, status_of(*state->analytics));
}

asio::awaitable<http::Response> post_events(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<EventBody>(req);
  if (!body) co_return std::move(body.error());
  const std::string app = caller_app(req);
  auto job = [&state, &app, &body] {
    return core::record(*state->analytics, app, body->event, body->props, body->app_version, true);
  };
  auto recorded = co_await io::blocking(job);
  // A refused event answers 400 with its message; otherwise `queued` carries record's result.
  if (!recorded) co_return api::api_error_str(400, "event_rejected", core::message(recorded.error()));
  co_return http::json_response(200, json{{"queued", *recorded}});
}

asio::awaitable<http::Response> get_preview(std::shared_ptr<api::AppState> state, http::Request req) {
  // Hub only; the preview is rendered under the lock, and the response is built after the lock is
  // released.
  if (caller_app(req) != "hub") co_return hub_only();
  auto& a = *state->analytics;
  std::string text;
  {
    std::lock_guard g(a.mu);
    text = core::preview_json(a.data);
  }
  co_return http::Response::json(200, std::move(text));
}

}  // namespace zorvelle_engine::analytics
