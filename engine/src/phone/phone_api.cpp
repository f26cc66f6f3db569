/*
 * HTTP handlers for the phone link, built on `state.phone`. Each changing route parses its strict
 * body first and then rejects any caller whose app is not "hub". It runs the store change on the
 * blocking pool and emits "phone.changed" there only on success. It then answers with the view for
 * the account signed in now. A failed save becomes the system "unsaved" error, and `view_json`
 * builds every success body.
 */
#include "phone/phone_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <utility>

namespace zorvelle_engine::phone_link {

namespace asio = boost::asio;
namespace core = engine_core::phone_link;
using nlohmann::ordered_json;

namespace {

// A request with no known caller counts as not from the Hub.
bool from_hub(const http::Request& req) {
  auto caller = api::caller_of(req);
  return caller && caller->app == "hub";
}

http::Response hub_only() { return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this."); }

http::Response save_failed(std::string error) {
  return api::unsaved_as_system("phone link", "Could not save the phone link settings", std::move(error));
}

http::Response view_answer(const api::AppState& state) {
  return http::Response::json(200, view_json(state.phone->view(state.account.user_sub())));
}

void emit_changed(const api::AppState& state) {
  state.events.emit("phone.changed", nlohmann::json::object());
}

// A saved change is announced from the blocking pool, right after the save, so a client
// that hangs up meanwhile cannot lose the event.
std::optional<std::string> announced(const api::AppState& state, std::optional<std::string> save_error) {
  // A failed save emits nothing and hands its error back to the route.
  if (!save_error) emit_changed(state);
  return save_error;
}

}  // namespace

std::string view_json(const core::PhoneView& v) {
  ordered_json phones = ordered_json::array();
  for (const auto& p : v.phones) phones.push_back(core::phone_json(p));
  ordered_json pending = ordered_json::array();
  for (const auto& r : v.pending) {
    pending.push_back({{"requestId", r.request_id},
                       {"deviceId", r.device_id},
                       {"deviceName", r.device_name},
                       {"expiresAt", r.expires_at}});
  }
  ordered_json o = ordered_json::object();
  o["enabled"] = v.enabled;
  o["connected"] = v.connected;
  o["name"] = v.name;
  o["phones"] = std::move(phones);
  o["pending"] = std::move(pending);
  // The key is always present: null when there is no error.
  o["error"] = v.error ? ordered_json(*v.error) : ordered_json(nullptr);
  // Compact output without ASCII escaping; the replace handler substitutes invalid UTF-8, such as
  // in a device name, instead of throwing.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

asio::awaitable<http::Response> get_phone(std::shared_ptr<api::AppState> state, http::Request) {
  co_return view_answer(*state);
}

asio::awaitable<http::Response> set_enabled(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<api::EnabledBody>(req);
  // The body is checked before the caller, so a malformed body from any app gets the body error
  // rather than 403.
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  // Jobs are named and capture by reference: GCC 12 miscompiles lambdas with captured
  // strings handed to a coroutine by value.
  auto job = [&state, on = body->enabled] { return announced(*state, state->phone->set_enabled(on)); };
  auto err = co_await io::blocking(job);
  // When the save succeeded, the event has already gone out from the blocking pool.
  if (err) co_return save_failed(std::move(*err));
  co_return view_answer(*state);
}

asio::awaitable<http::Response> decide_request(std::shared_ptr<api::AppState> state, http::Request req) {
  std::string id(req.param("id"));
  auto body = api::strict_body<api::DecideBody>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  // The job refers to `state` and `id` in this coroutine's frame, which outlives the awaited
  // blocking call.
  auto job = [&state, &id, allow = body->allow] {
    auto d = state->phone->decide(id, allow);
    // Only a completed decision is announced; an expired request or a failed save emits nothing.
    if (d.outcome == core::Decided::Outcome::done) emit_changed(*state);
    return d;
  };
  auto decided = co_await io::blocking(job);
  // An expired request maps to 410, which asks the phone to retry pairing.
  if (decided.outcome == core::Decided::Outcome::expired)
    co_return api::api_error_str(410, "request_expired",
                                 "This request has expired. Ask the phone to try again.");
  if (decided.outcome == core::Decided::Outcome::save_failed) co_return save_failed(std::move(decided.error));
  co_return view_answer(*state);
}

asio::awaitable<http::Response> remove_device(std::shared_ptr<api::AppState> state, http::Request req) {
  std::string id(req.param("id"));
  if (!from_hub(req)) co_return hub_only();
  // Removal is scoped to the signed-in account. A signed-out engine gets 409 after the Hub check
  // and before any store work.
  auto user = state->account.user_sub();
  if (!user) co_return api::api_error_str(409, "signed_out", "Sign in first.");
  auto job = [&state, &user, &id] { return announced(*state, state->phone->remove_device(*user, id)); };
  auto err = co_await io::blocking(job);
  if (err) co_return save_failed(std::move(*err));
  co_return view_answer(*state);
}

}  // namespace zorvelle_engine::phone_link
