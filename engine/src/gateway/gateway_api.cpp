/*
 * HTTP handlers for the Hub's gateway routes. Each takes the shared app state, acts on the gateway
 * through the engine_core gateway functions, and answers 200 with the gateway's whole state as
 * JSON. set_enabled saves the setting before it changes the in-memory switch, and starts or stops
 * the server under the gateway lock. When switching on, it refreshes the registry only after the
 * lock is released, then reads a fresh view. Failures become API errors: 502 for a failed registry
 * sync, and 410 when decide_request finds no request to decide.
 */
#include "gateway/gateway_api.hpp"

#include "gateway/gateway_link.hpp"
#include "gateway/gateway_server.hpp"
#include "host/errors.hpp"
#include "host/strict_body.hpp"

#include <engine_core/gateway/consent.hpp>

#include <boost/asio/this_coro.hpp>

namespace zorvelle_engine::gateway {

namespace asio = boost::asio;

namespace {

http::Response view_answer(const core::StateView& view) { return http::Response::json(200, core::state_json(view)); }

}  // namespace

asio::awaitable<http::Response> get_state(std::shared_ptr<api::AppState> state, http::Request) {
  co_return view_answer(state->gateway->view());
}

asio::awaitable<http::Response> set_enabled(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<api::EnabledBody>(req);
  if (!body) co_return std::move(body.error());
  auto ex = co_await asio::this_coro::executor;
  const auto& gw = state->gateway;
  core::StateView view;
  {
    // The lock is held from saving to building the view, so the file, the flag and the server task
    // change together. It is released before the registry refresh, which awaits network I/O.
    auto locked = gw->lock();
    // Switched only once the file says so.
    if (auto failed = core::save_settings(*gw, body->enabled)) co_return api::unsaved("gateway", std::move(*failed));
    locked->enabled = body->enabled;
    if (body->enabled)
      start(gw, locked.state, ex);
    else
      core::stop(locked.state);
    view = locked->view(gw->now_ms());
  }
  // Switching off answers with the view taken under the lock. Switching on refreshes first, and
  // refresh_and_notify stores and announces any failure itself, so the answer is still 200 with
  // that error in the state.
  if (!body->enabled) co_return view_answer(view);
  auto refreshing = gateway_link::refresh_and_notify(state, {});
  co_await std::move(refreshing);
  co_return view_answer(gw->view());
}

asio::awaitable<http::Response> sync_registry(std::shared_ptr<api::AppState> state, http::Request) {
  auto refreshing = gateway_link::refresh_registry(state, {});
  auto done = co_await std::move(refreshing);
  if (!done) {
    // Stored so that later state views show the error, then also returned as a 502.
    core::set_registry_error(*state->gateway, done.error());
    co_return api::api_error(502, "registry_failed", std::move(done.error()));
  }
  co_return view_answer(state->gateway->view());
}

asio::awaitable<http::Response> decide_request(std::shared_ptr<api::AppState> state, http::Request req) {
  std::string id(req.param("id"));
  auto body = api::strict_body<api::DecideBody>(req);
  if (!body) co_return std::move(body.error());
  auto view = core::decide_request(*state->gateway, id, body->allow);
  if (!view)
    co_return api::api_error_str(410, "request_expired", "This request expired. Ask the app to connect again.");
  co_return view_answer(*view);
}

asio::awaitable<http::Response> revoke_app(std::shared_ptr<api::AppState> state, http::Request req) {
  std::string client_id(req.param("client_id"));
  co_return view_answer(core::revoke_app(*state->gateway, client_id));
}

}  // namespace zorvelle_engine::gateway
