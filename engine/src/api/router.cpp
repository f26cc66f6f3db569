/*
 * Builds the engine's one HTTP handler: a table that maps each engine, account, auth, client, GPU,
 * runtime, usage, catalog, Ollama and /v1 inference path to its handler. guarded then layers
 * api_guard over the whole table, so each request goes through the guard before its route.
 * RouterSettings supplies the event-stream and catalog-refresh options.
 */
#include "api/router.hpp"

#include "api/account_routes.hpp"
#include "api/engine_routes.hpp"
#include "api/gate.hpp"
#include "api/gpu_api.hpp"
#include "api/hardware_api.hpp"
#include "api/inference_proxy.hpp"
#include "api/runtime_api.hpp"
#include "catalog_api.hpp"
#include "llm_api/sessions.hpp"
#include "usage_api.hpp"

#include <engine_core/account.hpp>

namespace zorvelle_engine::api {

namespace asio = boost::asio;

// The layer hands each request, with the step after it, to api_guard; build consumes the router.
http::Handler guarded(std::shared_ptr<AppState> state, http::Router routes) {
  routes.layer([state](http::Request req, http::Next next) {
    return api_guard(state, std::move(req), std::move(next));
  });
  return std::move(routes).build();
}

http::Handler router(std::shared_ptr<AppState> state, RouterSettings settings) {
  // The backend the ping reports is the account's: read once, at start-up.
  auto backend = state->account.config().backend_url;
  http::Router r;
  // Each handler is a plain function taking what it needs as parameters: the lambdas
  // below only forward, so nothing a coroutine uses lives in a lambda's captures.
  r.get("/engine/v1/ping",
        [state, backend](http::Request req) { return ping(state, std::move(req), backend); });
  r.get("/engine/v1/status", [state](http::Request req) { return status(state, std::move(req)); });
  r.get("/engine/v1/account", [state](http::Request req) { return get_account(state, std::move(req)); });
  r.post("/engine/v1/account/sign-in", [state](http::Request req) { return sign_in(state, std::move(req)); });
  r.post("/engine/v1/account/sign-out",
         [state](http::Request req) { return sign_out(state, std::move(req)); });
  r.get("/engine/v1/account/token",
        [state](http::Request req) { return account_token(state, std::move(req)); });
  r.post("/engine/v1/account/refresh",
         [state](http::Request req) { return refresh_account(state, std::move(req)); });
  r.get("/engine/v1/auth/callback",
        [state](http::Request req) { return auth_callback(state, std::move(req)); });
  r.get("/engine/v1/auth/signed-out",
        [state](http::Request req) { return signed_out_page(state, std::move(req)); });
  // The settings are copied into the lambda; each event stream gets settings.events.
  r.get("/engine/v1/events", [state, settings](http::Request req) {
    return events_stream(state, std::move(req), settings.events);
  });
  r.get("/engine/v1/clients", [state](http::Request req) { return list_clients(state, std::move(req)); });
  // The {app} and {id} segments are read from the request by the handlers.
  r.del("/engine/v1/clients/{app}",
        [state](http::Request req) { return revoke_client(state, std::move(req)); });
  r.post("/engine/v1/shutdown",
         [state](http::Request req) { return request_shutdown(state, std::move(req)); });
  r.get("/engine/v1/hardware", [state](http::Request req) { return hardware(state, std::move(req)); });
  r.post("/engine/v1/runtime/start",
         [state](http::Request req) { return runtime_start(state, std::move(req)); });
  r.post("/engine/v1/runtime/unload",
         [state](http::Request req) { return runtime_unload(state, std::move(req)); });
  r.get("/engine/v1/runtime/log", [state](http::Request req) { return runtime_log(state, std::move(req)); });
  r.get("/engine/v1/gpu", [state](http::Request req) { return gpu_status(state, std::move(req)); });
  r.post("/engine/v1/gpu/free", [state](http::Request req) { return gpu_free(state, std::move(req)); });
  r.post("/engine/v1/gpu/lease", [state](http::Request req) { return gpu_lease(state, std::move(req)); });
  r.post("/engine/v1/gpu/lease/{id}/beat",
         [state](http::Request req) { return gpu_lease_beat(state, std::move(req)); });
  r.del("/engine/v1/gpu/lease/{id}",
        [state](http::Request req) { return gpu_lease_release(state, std::move(req)); });
  // Every method on any path under /ollama/ goes to the Ollama proxy.
  r.any("/ollama/{*path}", [state](http::Request req) { return ollama_proxy(state, std::move(req)); });
  r.get("/engine/v1/usage",
        [state](http::Request req) { return usage_api::get_usage(state, std::move(req)); });
  r.del("/engine/v1/usage",
        [state](http::Request req) { return usage_api::clear_usage(state, std::move(req)); });
  r.get("/engine/v1/prices",
        [state](http::Request req) { return usage_api::get_prices(state, std::move(req)); });
  r.get("/engine/v1/catalog",
        [state](http::Request req) { return catalog_api::get_catalog(state, std::move(req)); });
  r.post("/engine/v1/catalog/refresh", [state, settings](http::Request req) {
    return catalog_api::post_refresh(state, std::move(req), settings.catalog);
  });
  // Only POST is routed under /v1/.
  r.post("/v1/{*path}", [state](http::Request req) { return inference_route(state, std::move(req)); });
  // Chat bodies carry whole conversations and pictures.
  r.body_limit("/v1/{*path}", 64 * 1024 * 1024);
  r.get("/engine/v1/llm/sessions",
        [state](http::Request req) { return llm_api::get_sessions(state, std::move(req)); });
  // `state` can be moved now: every lambda above holds its own copy.
  return guarded(std::move(state), std::move(r));
}

}  // namespace zorvelle_engine::api
