/*
 * Builds the engine's single HTTP handler. router registers every engine API route on one
 * http::Router, each bound to a handler function with the shared AppState. guarded then lays
 * api_guard over the whole table and builds it, so every request meets the gate's host, CORS,
 * version and secret checks before any route. Per-pattern body limits and the one streamed upload
 * are set on the same router after the routes. Parts of RouterSettings reach the few handlers that
 * take them.
 */
#include "host/router.hpp"

#include "host/account_routes.hpp"
#include "host/engine_routes.hpp"
#include "host/gate.hpp"
#include "gpu/gpu_api.hpp"
#include "hardware/hardware_api.hpp"
#include "model_choice/inference_proxy.hpp"
#include "model_choice/local_model_routes.hpp"
#include "runtime/models_api.hpp"
#include "runtime/pulls_api.hpp"
#include "runtime/runtime_api.hpp"
#include "catalog/catalog_api.hpp"
#include "model_choice/hosted_api/hosted_api.hpp"
#include "model_choice/llm_api/choices.hpp"
#include "model_choice/llm_api/custom_routes.hpp"
#include "model_choice/llm_api/expert_routes.hpp"
#include "model_choice/llm_api/sessions.hpp"
#include "usage/usage_api.hpp"
#include "storage/storage_api.hpp"
#include "memory/memory_api.hpp"
#include "teams/teams_api.hpp"
#include "packs/packs_api.hpp"
#include "phone/phone_api.hpp"
#include "gateway/gateway_api.hpp"
#include "mcp/mcp_api.hpp"
#include "analytics/analytics_api.hpp"
#include "airdock/airdock_api.hpp"
#include "airdock/airdock_routes.hpp"
#include "airdock/airdock_telegram.hpp"
#include "airdock/flight_routes.hpp"
#include "airdock/image_route.hpp"
#include "library/library_sync.hpp"
#include "studio/studio_api.hpp"
#include "handoffs/handoffs_api.hpp"
#include "handoffs/library_api.hpp"
#include "help/help_api.hpp"
#include "notify/notify_api.hpp"
#include "setup/setup_api.hpp"
#include "web_api/web_api.hpp"
#include "appearance/appearance_api.hpp"
#include "brands/brand_kits.hpp"
#include "creations/creations_api.hpp"

#include <engine_core/host/account.hpp>

namespace zorvelle_engine::api {

namespace asio = boost::asio;

// Takes the router by value and consumes it with build(), so the gate layer is added before the
// table is built.
http::Handler guarded(std::shared_ptr<AppState> state, http::Router routes) {
  // The layer wraps every route of this router, open paths included; api_guard chooses per request
  // whether a secret is needed.
  routes.layer([state](http::Request req, http::Next next) {
    return api_guard(state, std::move(req), std::move(next));
  });
  return std::move(routes).build();
}

// Each lambda captures state by copy, so all routes share one AppState. settings is copied only
// into the lambdas that pass a part of it on.
http::Handler router(std::shared_ptr<AppState> state, RouterSettings settings) {
  // The backend the ping reports is the account's: read once, at start-up.
  auto backend = state->account.config().backend_url;
  // ping, auth/callback and auth/signed-out below are the gate's open paths, answered without
  // x-engine-api or a secret and with req.caller cleared. Every other route here needs both.
  http::Router r;
  // Each handler is a plain function taking what it needs as parameters: the lambdas
  // below only forward, so nothing a coroutine uses lives in a lambda's captures.
  r.get("/engine/v1/ping",
        [state, backend](http::Request req) { return ping(state, std::move(req), backend); });
  // status is not an open path: the gate asks for x-engine-api 1 and a registered bearer secret
  // before the handler runs.
  r.get("/engine/v1/status", [state](http::Request req) { return status(state, std::move(req)); });
  // The account routes all sit behind the secret check; only the two auth pages further down are
  // open.
  r.get("/engine/v1/account", [state](http::Request req) { return get_account(state, std::move(req)); });
  // A POST from a page of another origin is preflighted with OPTIONS, which the gate answers 204
  // with CORS headers without reaching this table.
  r.post("/engine/v1/account/sign-in", [state](http::Request req) { return sign_in(state, std::move(req)); });
  r.post("/engine/v1/account/sign-out",
         [state](http::Request req) { return sign_out(state, std::move(req)); });
  r.get("/engine/v1/account/token",
        [state](http::Request req) { return account_token(state, std::move(req)); });
  r.post("/engine/v1/account/refresh",
         [state](http::Request req) { return refresh_account(state, std::move(req)); });
  r.get("/engine/v1/auth/callback",
        [state](http::Request req) { return auth_callback(state, std::move(req)); });
  // Also open, so the gate resets req.caller and caller_of returns nothing here.
  r.get("/engine/v1/auth/signed-out",
        [state](http::Request req) { return signed_out_page(state, std::move(req)); });
  // events_stream subscribes before it emits app.connected, so the caller's own stream receives
  // its arrival. settings.events sets how long silence lasts before a ":" comment frame;
  // StreamSettings defaults it to 15000 ms.
  r.get("/engine/v1/events", [state, settings](http::Request req) {
    return events_stream(state, std::move(req), settings.events);
  });
  // A secret that misses in state.clients makes the gate re-read the clients folder when it
  // changed. A client registered by another process therefore works on its first call.
  r.get("/engine/v1/clients", [state](http::Request req) { return list_clients(state, std::move(req)); });
  // {app} is a path parameter. A DELETE reaches this handler only after the gate's checks, like
  // every non-open route.
  r.del("/engine/v1/clients/{app}",
        [state](http::Request req) { return revoke_client(state, std::move(req)); });
  // The gate calls touch before any check, so even this request restarts the idle countdown.
  r.post("/engine/v1/shutdown",
         [state](http::Request req) { return request_shutdown(state, std::move(req)); });
  r.get("/engine/v1/hardware", [state](http::Request req) { return hardware(state, std::move(req)); });
  // The runtime routes below take only state and the request, except install.
  r.post("/engine/v1/runtime/start",
         [state](http::Request req) { return runtime_start(state, std::move(req)); });
  r.post("/engine/v1/runtime/unload",
         [state](http::Request req) { return runtime_unload(state, std::move(req)); });
  r.get("/engine/v1/runtime/log", [state](http::Request req) { return runtime_log(state, std::move(req)); });
  // install is the one runtime route that takes a part of RouterSettings, which is why its lambda
  // also captures settings.
  r.post("/engine/v1/runtime/install", [state, settings](http::Request req) {
    return runtime_install(state, std::move(req), settings.install);
  });
  r.get("/engine/v1/models", [state](http::Request req) { return list_models(state, std::move(req)); });
  // models/pull is a fixed path, while the routes after it carry the model as {id}.
  r.post("/engine/v1/models/pull", [state](http::Request req) { return pull_model(state, std::move(req)); });
  r.post("/engine/v1/models/{id}/pause",
         [state](http::Request req) { return pause_pull(state, std::move(req)); });
  r.post("/engine/v1/models/{id}/unload",
         [state](http::Request req) { return unload_model(state, std::move(req)); });
  // The same {id} pattern is registered under DELETE here and under POST with /pause and /unload
  // above; the router tells them apart by method and path.
  r.del("/engine/v1/models/{id}", [state](http::Request req) { return delete_model(state, std::move(req)); });
  r.get("/engine/v1/gpu", [state](http::Request req) { return gpu_status(state, std::move(req)); });
  r.post("/engine/v1/gpu/free", [state](http::Request req) { return gpu_free(state, std::move(req)); });
  // The lease routes pair a POST that opens a lease with per-{id} beat and DELETE routes.
  r.post("/engine/v1/gpu/lease", [state](http::Request req) { return gpu_lease(state, std::move(req)); });
  r.post("/engine/v1/gpu/lease/{id}/beat",
         [state](http::Request req) { return gpu_lease_beat(state, std::move(req)); });
  r.del("/engine/v1/gpu/lease/{id}",
        [state](http::Request req) { return gpu_lease_release(state, std::move(req)); });
  // r.any binds one handler to every method under /ollama/. The path is not in the gate's open
  // list, so callers need x-engine-api and a bearer secret like any API route.
  r.any("/ollama/{*path}", [state](http::Request req) { return ollama_proxy(state, std::move(req)); });
  // GET and DELETE on /engine/v1/usage go to separate handlers; the method alone picks which.
  r.get("/engine/v1/usage",
        [state](http::Request req) { return usage_api::get_usage(state, std::move(req)); });
  r.del("/engine/v1/usage",
        [state](http::Request req) { return usage_api::clear_usage(state, std::move(req)); });
  r.get("/engine/v1/prices",
        [state](http::Request req) { return usage_api::get_prices(state, std::move(req)); });
  r.get("/engine/v1/catalog",
        [state](http::Request req) { return catalog_api::get_catalog(state, std::move(req)); });
  // The refresh handler gets settings.catalog, copied into this lambda with the rest of settings.
  r.post("/engine/v1/catalog/refresh", [state, settings](http::Request req) {
    return catalog_api::post_refresh(state, std::move(req), settings.catalog);
  });
  // storage and storage/move are registered apart; each is matched by its own full pattern.
  r.get("/engine/v1/storage",
        [state](http::Request req) { return storage_api::get_storage(state, std::move(req)); });
  r.get("/engine/v1/packs", [state](http::Request req) { return packs_api::list(state, std::move(req)); });
  // packs/legacy is a fixed segment beside the packs/{id} routes below, which all add a further
  // segment or use DELETE.
  r.get("/engine/v1/packs/legacy",
        [state](http::Request req) { return packs_api::legacy(state, std::move(req)); });
  r.post("/engine/v1/packs/legacy/remove",
         [state](http::Request req) { return packs_api::remove_legacy(state, std::move(req)); });
  // install and resume both receive settings.packs; pause and remove take only state and the
  // request.
  r.post("/engine/v1/packs/{id}/install", [state, settings](http::Request req) {
    return packs_api::install(state, std::move(req), settings.packs);
  });
  r.post("/engine/v1/packs/{id}/resume", [state, settings](http::Request req) {
    return packs_api::resume(state, std::move(req), settings.packs);
  });
  r.post("/engine/v1/packs/{id}/pause",
         [state](http::Request req) { return packs_api::pause(state, std::move(req)); });
  r.del("/engine/v1/packs/{id}",
        [state](http::Request req) { return packs_api::remove(state, std::move(req)); });
  r.post("/engine/v1/storage/move",
         [state](http::Request req) { return storage_api::move_folders(state, std::move(req)); });
  // Only PUT is routed for hosted/usage; there is no GET on this pattern in this table.
  r.put("/engine/v1/hosted/usage",
        [state](http::Request req) { return hosted_api::set_usage_choice(state, std::move(req)); });
  // Only POST is routed under /v1/, unlike the any route for /ollama/. This is also outside
  // /engine/v1, yet it still passes the same gate.
  r.post("/v1/{*path}", [state](http::Request req) { return inference_route(state, std::move(req)); });
  // The llm routes mix fixed paths, active and settings, with the llm_api ones below.
  r.get("/engine/v1/llm", [state](http::Request req) { return llm_state_route(state, std::move(req)); });
  r.post("/engine/v1/llm/active",
         [state](http::Request req) { return set_active_route(state, std::move(req)); });
  r.post("/engine/v1/llm/settings",
         [state](http::Request req) { return llm_settings_route(state, std::move(req)); });
  r.get("/engine/v1/llm/sessions",
        [state](http::Request req) { return llm_api::get_sessions(state, std::move(req)); });
  r.get("/engine/v1/llm/choices",
        [state](http::Request req) { return llm_api::get_choices(state, std::move(req)); });
  r.get("/engine/v1/llm/expert",
        [state](http::Request req) { return llm_api::get_expert(state, std::move(req)); });
  // GET and PUT share /engine/v1/llm/expert, each with its own handler.
  r.put("/engine/v1/llm/expert",
        [state](http::Request req) { return llm_api::put_expert(state, std::move(req)); });
  r.post("/engine/v1/llm/app-default",
         [state](http::Request req) { return llm_api::post_app_default(state, std::move(req)); });
  r.post("/engine/v1/llm/custom",
         [state](http::Request req) { return llm_api::save_custom(state, std::move(req)); });
  // DELETE on llm/custom with no {id} goes to clear_customs; DELETE with an {id} goes to
  // delete_custom.
  r.del("/engine/v1/llm/custom",
        [state](http::Request req) { return llm_api::clear_customs(state, std::move(req)); });
  r.post("/engine/v1/llm/source",
         [state](http::Request req) { return llm_api::choose_source(state, std::move(req)); });
  r.post("/engine/v1/llm/custom/models",
         [state](http::Request req) { return llm_api::custom_models(state, std::move(req)); });
  // custom/{id} under DELETE, with POST routes for /use and /account after it.
  r.del("/engine/v1/llm/custom/{id}",
        [state](http::Request req) { return llm_api::delete_custom(state, std::move(req)); });
  r.post("/engine/v1/llm/custom/{id}/use",
         [state](http::Request req) { return llm_api::activate_custom(state, std::move(req)); });
  r.post("/engine/v1/llm/custom/{id}/account",
         [state](http::Request req) { return llm_api::set_account_copy(state, std::move(req)); });
  // custom-endpoint/access sits outside the llm prefix and has GET and POST on one pattern.
  r.get("/engine/v1/custom-endpoint/access",
        [state](http::Request req) { return llm_api::get_custom_access(state, std::move(req)); });
  r.post("/engine/v1/custom-endpoint/access",
         [state](http::Request req) { return llm_api::request_custom_access(state, std::move(req)); });
  // Memory: every route keeps the default body limit.
  r.post("/engine/v1/memory/remember",
         [state](http::Request req) { return memory_api::remember(state, std::move(req)); });
  // recall is a POST, so it carries its query in a body within the default limit.
  r.post("/engine/v1/memory/recall",
         [state](http::Request req) { return memory_api::recall(state, std::move(req)); });
  r.get("/engine/v1/memory/items",
        [state](http::Request req) { return memory_api::list_items(state, std::move(req)); });
  // PUT and DELETE share memory/items/{id}; no body_limit entry below names it.
  r.put("/engine/v1/memory/items/{id}",
        [state](http::Request req) { return memory_api::update_item(state, std::move(req)); });
  r.del("/engine/v1/memory/items/{id}",
        [state](http::Request req) { return memory_api::delete_item(state, std::move(req)); });
  r.get("/engine/v1/memory/projects",
        [state](http::Request req) { return memory_api::list_projects(state, std::move(req)); });
  // import/preview and import are separate POSTs, and imports/{id} under DELETE goes to
  // undo_import.
  r.post("/engine/v1/memory/import/preview",
         [state](http::Request req) { return memory_api::import_preview(state, std::move(req)); });
  r.post("/engine/v1/memory/import",
         [state](http::Request req) { return memory_api::import_items(state, std::move(req)); });
  r.get("/engine/v1/memory/imports",
        [state](http::Request req) { return memory_api::list_imports(state, std::move(req)); });
  r.del("/engine/v1/memory/imports/{id}",
        [state](http::Request req) { return memory_api::undo_import(state, std::move(req)); });
  // export is a GET on a fixed path.
  r.get("/engine/v1/memory/export",
        [state](http::Request req) { return memory_api::export_file(state, std::move(req)); });
  r.get("/engine/v1/memory/settings",
        [state](http::Request req) { return memory_api::get_settings(state, std::move(req)); });
  // GET and PUT on memory/settings, each with its own handler.
  r.put("/engine/v1/memory/settings",
        [state](http::Request req) { return memory_api::put_settings(state, std::move(req)); });
  // Teams and agents.
  r.get("/engine/v1/teams",
        [state](http::Request req) { return teams_api::get_teams(state, std::move(req)); });
  // teams/mine is a fixed segment registered beside teams/{id} under PUT and DELETE.
  r.get("/engine/v1/teams/mine",
        [state](http::Request req) { return teams_api::get_my_team(state, std::move(req)); });
  r.post("/engine/v1/teams/assign",
         [state](http::Request req) { return teams_api::assign_team(state, std::move(req)); });
  // Its body limit is teams_api::kImportBodyLimit, set with the other limits after the routes.
  r.post("/engine/v1/teams/import",
         [state](http::Request req) { return teams_api::import_teams(state, std::move(req)); });
  // The PUT here falls under kTeamBodyLimit, set below for the teams/{id} pattern.
  r.put("/engine/v1/teams/{id}",
        [state](http::Request req) { return teams_api::put_team(state, std::move(req)); });
  r.del("/engine/v1/teams/{id}",
        [state](http::Request req) { return teams_api::delete_team(state, std::move(req)); });
  // agents/{id} has PUT and DELETE, with no body_limit entry below.
  r.put("/engine/v1/agents/{id}",
        [state](http::Request req) { return teams_api::put_agent(state, std::move(req)); });
  r.del("/engine/v1/agents/{id}",
        [state](http::Request req) { return teams_api::delete_agent(state, std::move(req)); });
  // Phone link: reading for every app, changes for the Hub.
  r.get("/engine/v1/analytics",
        [state](http::Request req) { return analytics::get_analytics(state, std::move(req)); });
  // analytics consent and events are POSTs beside the GET routes for the state and the preview.
  r.post("/engine/v1/analytics/consent",
         [state](http::Request req) { return analytics::post_consent(state, std::move(req)); });
  r.post("/engine/v1/analytics/events",
         [state](http::Request req) { return analytics::post_events(state, std::move(req)); });
  r.get("/engine/v1/analytics/preview",
        [state](http::Request req) { return analytics::get_preview(state, std::move(req)); });
  // gateway's grants are keyed as {client_id}, not {id}, in the DELETE route below.
  r.get("/engine/v1/gateway", [state](http::Request req) { return gateway::get_state(state, std::move(req)); });
  r.post("/engine/v1/gateway/enabled",
         [state](http::Request req) { return gateway::set_enabled(state, std::move(req)); });
  r.post("/engine/v1/gateway/sync",
         [state](http::Request req) { return gateway::sync_registry(state, std::move(req)); });
  r.post("/engine/v1/gateway/requests/{id}",
         [state](http::Request req) { return gateway::decide_request(state, std::move(req)); });
  // The parameter is named client_id here; handlers read parameters by the name in the pattern.
  r.del("/engine/v1/gateway/grants/{client_id}",
        [state](http::Request req) { return gateway::revoke_app(state, std::move(req)); });
  // The phone routes follow the same shape as gateway: a GET for state, and POSTs for enabled and
  // a request decision.
  r.get("/engine/v1/phone",
        [state](http::Request req) { return phone_link::get_phone(state, std::move(req)); });
  r.post("/engine/v1/phone/enabled",
         [state](http::Request req) { return phone_link::set_enabled(state, std::move(req)); });
  r.post("/engine/v1/phone/requests/{id}",
         [state](http::Request req) { return phone_link::decide_request(state, std::move(req)); });
  r.del("/engine/v1/phone/devices/{id}",
        [state](http::Request req) { return phone_link::remove_device(state, std::move(req)); });
  // Cloud backup of the library: the status for every app, changes for the Hub.
  r.get("/engine/v1/library/sync",
        [state](http::Request req) { return library_sync::get_status(state, std::move(req)); });
  // GET and POST share library/sync; the POST goes to set_enabled.
  r.post("/engine/v1/library/sync",
         [state](http::Request req) { return library_sync::set_enabled(state, std::move(req)); });
  // now, include, remove and clear are each their own fixed POST path under library/sync.
  r.post("/engine/v1/library/sync/now",
         [state](http::Request req) { return library_sync::sync_now(state, std::move(req)); });
  r.post("/engine/v1/library/sync/include",
         [state](http::Request req) { return library_sync::include(state, std::move(req)); });
  r.post("/engine/v1/library/sync/remove",
         [state](http::Request req) { return library_sync::remove(state, std::move(req)); });
  r.post("/engine/v1/library/sync/clear",
         [state](http::Request req) { return library_sync::clear(state, std::move(req)); });
  // The library for every app, and its media addresses (let through the gate without a secret).
  r.get("/engine/v1/library",
        [state](http::Request req) { return handoffs::list_library(state, std::move(req)); });
  // POST on /engine/v1/library registers an item, and GET lists them; library/sync above is a
  // longer fixed path.
  r.post("/engine/v1/library",
         [state](http::Request req) { return handoffs::register_library_item(state, std::move(req)); });
  r.get("/engine/v1/library/{id}",
        [state](http::Request req) { return handoffs::get_library_item(state, std::move(req)); });
  r.del("/engine/v1/library/{id}",
        [state](http::Request req) { return handoffs::delete_library_item(state, std::move(req)); });
  // Open for GET only, since open_path lets through GET requests under /engine/v1/media/. The
  // handler sees no Caller, and the reply still gets CORS headers and vary: origin from the gate.
  r.get("/engine/v1/media/{token}/{id}/{variant}",
        [state](http::Request req) { return handoffs::serve_media(state, std::move(req)); });
  // raw_params is set for this one pattern alone among all the routes here.
  r.raw_params("/engine/v1/media/{token}/{id}/{variant}");
  // Handoffs between the apps, for every app.
  r.post("/engine/v1/handoffs", [state](http::Request req) { return handoffs::create(state, std::move(req)); });
  // GET and POST share /engine/v1/handoffs; targets is a fixed segment beside the {id} routes.
  r.get("/engine/v1/handoffs", [state](http::Request req) { return handoffs::list(state, std::move(req)); });
  r.get("/engine/v1/handoffs/targets",
        [state](http::Request req) { return handoffs::targets(state, std::move(req)); });
  // accept, reject and complete are POSTs on handoffs/{id}, and DELETE on the same {id} cancels.
  r.post("/engine/v1/handoffs/{id}/accept",
         [state](http::Request req) { return handoffs::accept(state, std::move(req)); });
  r.post("/engine/v1/handoffs/{id}/reject",
         [state](http::Request req) { return handoffs::reject(state, std::move(req)); });
  r.post("/engine/v1/handoffs/{id}/complete",
         [state](http::Request req) { return handoffs::complete(state, std::move(req)); });
  r.del("/engine/v1/handoffs/{id}", [state](http::Request req) { return handoffs::cancel(state, std::move(req)); });
  // Help in the cloud (the ask route keeps the general body limit; the handler has its own),
  // notification switches and the first-run setup state.
  r.post("/engine/v1/help/ask", [state](http::Request req) { return help_api::ask(state, std::move(req)); });
  // quota is a GET beside the ask POST.
  r.get("/engine/v1/help/quota", [state](http::Request req) { return help_api::quota(state, std::move(req)); });
  r.get("/engine/v1/notifications",
        [state](http::Request req) { return notify_api::get_notifications(state, std::move(req)); });
  r.put("/engine/v1/notifications",
        [state](http::Request req) { return notify_api::put_notifications(state, std::move(req)); });
  // GET, DELETE and setup/done cover the setup state, each its own handler.
  r.get("/engine/v1/setup", [state](http::Request req) { return setup_api::get_setup(state, std::move(req)); });
  r.del("/engine/v1/setup", [state](http::Request req) { return setup_api::reset_setup(state, std::move(req)); });
  r.post("/engine/v1/setup/done",
         [state](http::Request req) { return setup_api::setup_done(state, std::move(req)); });
  // MCP servers.
  r.get("/engine/v1/mcp/servers",
        [state](http::Request req) { return mcp_api::list_servers(state, std::move(req)); });
  // GET and POST share mcp/servers; the {name} routes below act on one server.
  r.post("/engine/v1/mcp/servers",
         [state](http::Request req) { return mcp_api::save_server(state, std::move(req)); });
  r.del("/engine/v1/mcp/servers/{name}",
        [state](http::Request req) { return mcp_api::delete_server(state, std::move(req)); });
  r.post("/engine/v1/mcp/servers/{name}/enabled",
         [state](http::Request req) { return mcp_api::set_enabled(state, std::move(req)); });
  r.post("/engine/v1/mcp/servers/{name}/restart",
         [state](http::Request req) { return mcp_api::restart_server(state, std::move(req)); });
  // GET and DELETE share the logs pattern under {name}.
  r.get("/engine/v1/mcp/servers/{name}/logs",
        [state](http::Request req) { return mcp_api::server_logs(state, std::move(req)); });
  r.del("/engine/v1/mcp/servers/{name}/logs",
        [state](http::Request req) { return mcp_api::clear_server_logs(state, std::move(req)); });
  // reload and import are fixed POSTs beside the servers routes.
  r.post("/engine/v1/mcp/reload",
         [state](http::Request req) { return mcp_api::reload(state, std::move(req)); });
  r.post("/engine/v1/mcp/import",
         [state](http::Request req) { return mcp_api::import_servers(state, std::move(req)); });
  // tools is a GET and call a POST, both without parameters.
  r.get("/engine/v1/mcp/tools", [state](http::Request req) { return mcp_api::tools(state, std::move(req)); });
  r.post("/engine/v1/mcp/call", [state](http::Request req) { return mcp_api::call(state, std::move(req)); });
  // Airdock: the overview, bots, plan checks and versions, any app reading.
  r.get("/engine/v1/airdock", [state](http::Request req) { return airdock_api::airdock_overview(state, std::move(req)); });
  // bots lists, and bots/{id} has GET, PUT and DELETE; the PUT body falls under kPlanBodyLimit
  // below.
  r.get("/engine/v1/airdock/bots", [state](http::Request req) { return airdock_api::list_bots(state, std::move(req)); });
  r.get("/engine/v1/airdock/bots/{id}",
        [state](http::Request req) { return airdock_api::get_bot(state, std::move(req)); });
  r.put("/engine/v1/airdock/bots/{id}",
        [state](http::Request req) { return airdock_api::put_bot(state, std::move(req)); });
  r.del("/engine/v1/airdock/bots/{id}",
        [state](http::Request req) { return airdock_api::delete_bot(state, std::move(req)); });
  // validate shares kPlanBodyLimit with the bot PUT, so the same plan body fits both.
  r.post("/engine/v1/airdock/validate",
         [state](http::Request req) { return airdock_api::validate_plan(state, std::move(req)); });
  r.get("/engine/v1/airdock/bots/{id}/versions",
        [state](http::Request req) { return airdock_api::list_versions(state, std::move(req)); });
  // versions/{version} adds a second parameter after {id}.
  r.get("/engine/v1/airdock/bots/{id}/versions/{version}",
        [state](http::Request req) { return airdock_api::get_version(state, std::move(req)); });
  // A bot's knowledge documents and the bot secrets.
  r.get("/engine/v1/airdock/bots/{id}/knowledge",
        [state](http::Request req) { return airdock_api::list_knowledge(state, std::move(req)); });
  // Its limit is kKnowledgeBodyLimit, set for this exact pattern below.
  r.put("/engine/v1/airdock/bots/{id}/knowledge/{name}",
        [state](http::Request req) { return airdock_api::put_knowledge(state, std::move(req)); });
  r.del("/engine/v1/airdock/bots/{id}/knowledge/{name}",
        [state](http::Request req) { return airdock_api::delete_knowledge(state, std::move(req)); });
  // The vault routes sit outside the airdock prefix, with {name} for PUT and DELETE.
  r.get("/engine/v1/vault", [state](http::Request req) { return airdock_api::list_secrets(state, std::move(req)); });
  r.put("/engine/v1/vault/{name}",
        [state](http::Request req) { return airdock_api::put_secret(state, std::move(req)); });
  r.del("/engine/v1/vault/{name}",
        [state](http::Request req) { return airdock_api::delete_secret(state, std::move(req)); });
  // Airdock: flying, testing, launching and grounding bots.
  r.post("/engine/v1/airdock/bots/{id}/fly",
         [state](http::Request req) { return airdock_api::post_fly(state, std::move(req)); });
  // fly, test, launch and ground are each POSTs on one bot's {id}.
  r.post("/engine/v1/airdock/bots/{id}/test",
         [state](http::Request req) { return airdock_api::post_test(state, std::move(req)); });
  r.post("/engine/v1/airdock/bots/{id}/launch",
         [state](http::Request req) { return airdock_api::post_launch(state, std::move(req)); });
  r.post("/engine/v1/airdock/bots/{id}/ground",
         [state](http::Request req) { return airdock_api::post_ground(state, std::move(req)); });
  // ground-all is a fixed path, with no {id}.
  r.post("/engine/v1/airdock/ground-all",
         [state](http::Request req) { return airdock_api::post_ground_all(state, std::move(req)); });
  r.get("/engine/v1/airdock/flights",
        [state](http::Request req) { return airdock_api::list_flights(state, std::move(req)); });
  // flights/{id} has a GET and an answer POST.
  r.get("/engine/v1/airdock/flights/{id}",
        [state](http::Request req) { return airdock_api::get_flight(state, std::move(req)); });
  r.post("/engine/v1/airdock/flights/{id}/answer",
         [state](http::Request req) { return airdock_api::post_answer(state, std::move(req)); });
  r.post("/engine/v1/airdock/image",
         [state](http::Request req) { return airdock_api::bot_image(state, std::move(req)); });
  // connections is a GET, and telegram has PUT and DELETE on one fixed path.
  r.get("/engine/v1/airdock/connections",
        [state](http::Request req) { return airdock_telegram::get_connections(state, std::move(req)); });
  r.put("/engine/v1/airdock/connections/telegram",
        [state](http::Request req) { return airdock_telegram::connect_telegram(state, std::move(req)); });
  r.del("/engine/v1/airdock/connections/telegram",
        [state](http::Request req) { return airdock_telegram::disconnect_telegram(state, std::move(req)); });
  // The chat's {id} comes after the fixed telegram segments.
  r.post("/engine/v1/airdock/connections/telegram/chats/{id}",
         [state](http::Request req) { return airdock_telegram::decide_chat(state, std::move(req)); });
  // Studio jobs in the cloud.
  r.post("/engine/v1/studio/jobs",
         [state](http::Request req) { return studio_api::create_job(state, std::move(req)); });
  // DELETE on studio/jobs/{id} cancels, beside the POST that creates jobs.
  r.del("/engine/v1/studio/jobs/{id}",
        [state](http::Request req) { return studio_api::cancel_job(state, std::move(req)); });
  r.get("/engine/v1/studio", [state](http::Request req) { return studio_api::studio_status(state, std::move(req)); });
  r.get("/engine/v1/studio/models",
        [state](http::Request req) { return studio_api::list_models(state, std::move(req)); });
  r.get("/engine/v1/studio/voices",
        [state](http::Request req) { return studio_api::list_voices(state, std::move(req)); });
  // voices/{id}/sample is a GET with one parameter.
  r.get("/engine/v1/studio/voices/{id}/sample",
        [state](http::Request req) { return studio_api::voice_sample(state, std::move(req)); });
  r.get("/engine/v1/studio/agent-image",
        [state](http::Request req) { return studio_api::agent_image_model(state, std::move(req)); });
  // GET and POST share studio/agent-image, each its own handler.
  r.post("/engine/v1/studio/agent-image",
         [state](http::Request req) { return studio_api::agent_image(state, std::move(req)); });
  r.post("/engine/v1/studio/speech",
         [state](http::Request req) { return studio_api::speech(state, std::move(req)); });
  // Web pages and the web access choice.
  r.post("/engine/v1/web/fetch", [state](http::Request req) { return web_api::fetch(state, std::move(req)); });
  // GET and PUT share web/settings; fetch is its own POST.
  r.get("/engine/v1/web/settings",
        [state](http::Request req) { return web_api::get_settings(state, std::move(req)); });
  r.put("/engine/v1/web/settings",
        [state](http::Request req) { return web_api::put_settings(state, std::move(req)); });
  // Brand kits and their images, open to every app.
  r.get("/engine/v1/brands", [state](http::Request req) { return brands_api::list_brands(state, std::move(req)); });
  r.get("/engine/v1/brands/{id}",
        [state](http::Request req) { return brands_api::get_brand(state, std::move(req)); });
  // The brand PUT falls under kBrandBodyLimit below.
  r.put("/engine/v1/brands/{id}",
        [state](http::Request req) { return brands_api::put_brand(state, std::move(req)); });
  // brands/fetch is a fixed segment beside brands/{id}.
  r.post("/engine/v1/brands/fetch",
         [state](http::Request req) { return brands_api::fetch_image(state, std::move(req)); });
  r.get("/engine/v1/brands/{id}/assets/{asset}",
        [state](http::Request req) { return brands_api::get_asset(state, std::move(req)); });
  // The asset PUT falls under kAssetBodyLimit below.
  r.put("/engine/v1/brands/{id}/assets/{asset}",
        [state](http::Request req) { return brands_api::put_asset(state, std::move(req)); });
  r.del("/engine/v1/brands/{id}/assets/{asset}",
        [state](http::Request req) { return brands_api::delete_asset(state, std::move(req)); });
  // The apps' creations: records and their files, open to every app.
  r.get("/engine/v1/creations/{collection}",
        [state](http::Request req) { return creations_api::list_creations(state, std::move(req)); });
  // {collection} and {id} are both path parameters; the file routes add {file}.
  r.get("/engine/v1/creations/{collection}/{id}",
        [state](http::Request req) { return creations_api::get_creation(state, std::move(req)); });
  r.put("/engine/v1/creations/{collection}/{id}",
        [state](http::Request req) { return creations_api::put_creation(state, std::move(req)); });
  r.get("/engine/v1/creations/{collection}/{id}/{file}",
        [state](http::Request req) { return creations_api::get_creation_file(state, std::move(req)); });
  // The one route set to stream its body, through stream_body after the limits.
  r.put("/engine/v1/creations/{collection}/{id}/{file}",
        [state](http::Request req) { return creations_api::put_creation_file(state, std::move(req)); });
  // The shared appearance: read by every app, set by the Hub.
  r.get("/engine/v1/appearance",
        [state](http::Request req) { return appearance_api::get_appearance(state, std::move(req)); });
  // GET and PUT share /engine/v1/appearance.
  r.put("/engine/v1/appearance",
        [state](http::Request req) { return appearance_api::put_appearance(state, std::move(req)); });
  // body_limit takes only a pattern, with no method, named exactly as registered above,
  // placeholders included.
  r.body_limit("/engine/v1/teams/import", teams_api::kImportBodyLimit);
  r.body_limit("/engine/v1/teams/{id}", teams_api::kTeamBodyLimit);
  r.body_limit("/engine/v1/brands/{id}", brands_api::kBrandBodyLimit);
  r.body_limit("/engine/v1/brands/{id}/assets/{asset}", brands_api::kAssetBodyLimit);
  // The record routes of creations get kRecordBodyLimit, apart from the file routes' limit.
  r.body_limit("/engine/v1/creations/{collection}/{id}", creations_api::kRecordBodyLimit);
  // Files up to a video's size are written as they arrive, never held whole.
  r.body_limit("/engine/v1/creations/{collection}/{id}/{file}", creations_api::kFileBodyLimit);
  // stream_body is set for this pattern alone.
  r.stream_body("/engine/v1/creations/{collection}/{id}/{file}");
  r.body_limit("/engine/v1/airdock/validate", airdock_api::kPlanBodyLimit);
  // The bot PUT and validate use one limit constant.
  r.body_limit("/engine/v1/airdock/bots/{id}", airdock_api::kPlanBodyLimit);
  r.body_limit("/engine/v1/airdock/bots/{id}/knowledge/{name}", airdock_api::kKnowledgeBodyLimit);
  // state moves into guarded, which copies it into the gate layer; the route lambdas already hold
  // their own copies.
  return guarded(std::move(state), std::move(r));
}

}  // namespace zorvelle_engine::api
