/*
 * Handlers for the routes about the engine itself, each a coroutine over the shared AppState. ping
 * answers any caller with the API, backend, engine name and version, and adds a proof only for a
 * known app and a well-formed nonce. status reads lifecycle counters, the runtime's state and the
 * running pulls. Listing clients, revoking one and asking for shutdown all start with the hub
 * check and answer 403 to any other caller.
 */
#include "host/engine_routes.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "runtime/pulls_api.hpp"
#include "host/entry.hpp"

#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <engine_core/runtime/runtime_port.hpp>

#include <unistd.h>

namespace zorvelle_engine::api {

namespace asio = boost::asio;

namespace {

// A request with no caller, or any app other than exactly "hub", is refused.
bool is_hub(const http::Request& req) {
  auto caller = caller_of(req);
  return caller && caller->app == "hub";
}

http::Response hub_only() { return api_error_str(403, "hub_only", "Only Zorvelle Hub can do this."); }

// Only 16 to 128 ASCII letters or digits pass; an empty or odd nonce just gets no proof.
bool nonce_ok(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

asio::awaitable<http::Response> ping(std::shared_ptr<AppState> state, http::Request req,
                                     std::string backend_url) {
  auto query = http::query_fields(req, {"app", "nonce"});
  if (!query) co_return std::move(query.error());
  nlohmann::json body = {{"api", kClientApi},
                         {"backend", std::move(backend_url)},
                         {"engine", "zorvelle"},
                         {"version", entry::kVersion}};
  auto app = query->find("app");
  auto nonce = query->find("nonce");
  // A missing app or a malformed nonce still gets the 200 body, only without "proof".
  if (app != query->end() && nonce != query->end() && nonce_ok(nonce->second)) {
    auto secret = state->clients.secret_of(app->second);
    // The registry is refreshed only for a valid app id not yet loaded, so an arbitrary name
    // triggers no reload.
    if (!secret && engine_core::clients::valid_app_id(app->second)) {
      co_await refresh_clients(*state);
      secret = state->clients.secret_of(app->second);
    }
    if (secret) body["proof"] = engine_core::clients::ping_proof(*secret, nonce->second);
  }
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> status(std::shared_ptr<AppState> state, http::Request req) {
  // Static: read once, on the first status call.
  static const std::int64_t pid = ::getpid();
  const auto& lc = *state->lifecycle;
  auto running = co_await state->ollama.is_running();
  nlohmann::json runtime = {
      {"installed", state->ollama.installed()},   {"installing", state->ollama.installing.load()},
      {"port", engine_core::ollama::port()},     {"running", running},
      {"version", engine_core::ollama::kVersion},
  };
  nlohmann::json idle = nullptr;
  // Stays null when the lifecycle has no idle timeout, as under --stay.
  if (lc.idle()) idle = static_cast<std::uint64_t>(lc.idle()->count());
  nlohmann::json body = {
      {"api", kClientApi},
      {"caller", caller_of(req).value_or(Caller{}).app},
      {"connections", lc.connections()},
      {"heldForApps", lc.held()},
      {"idleExitSecs", idle},
      {"jobs", lc.jobs()},
      {"pid", pid},
      {"pulls", pull_names(*state)},
      {"runtime", std::move(runtime)},
      {"startedAt", state->started_at},
      {"version", entry::kVersion},
  };
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> list_clients(std::shared_ptr<AppState> state, http::Request req) {
  if (!is_hub(req)) co_return hub_only();
  // Refreshed first, so clients registered on disk since the last load are listed.
  co_await refresh_clients(*state);
  auto list = nlohmann::json::array();
  for (const auto& c : state->clients.list()) list.push_back({{"app", c.app}, {"createdAt", c.createdAt}});
  co_return http::json_response(200, {{"clients", std::move(list)}});
}

asio::awaitable<http::Response> revoke_client(std::shared_ptr<AppState> state, http::Request req) {
  if (!is_hub(req)) co_return hub_only();
  auto app = req.param("app");
  // Refused before any file work, even though revoke checks the id itself.
  if (app == "hub") co_return api_error_str(400, "cannot_revoke_hub", "The Hub cannot revoke itself.");
  // Clients::revoke refuses anything that is not a valid app id before it names a file.
  auto revoke = [clients = &state->clients, app = std::string(app)] { return clients->revoke(app); };
  // Revocation touches files, so it runs on the blocking pool; the reply carries its result.
  auto revoked = co_await io::blocking(revoke);
  co_return http::json_response(200, {{"revoked", revoked}});
}

asio::awaitable<http::Response> request_shutdown(std::shared_ptr<AppState> state, http::Request req) {
  if (!is_hub(req)) co_return hub_only();
  // Only wakes the stop wait, which then runs the shutdown; this reply goes out first.
  state->shutdown.notify_one();
  co_return http::json_response(200, {{"stopping", true}});
}

}  // namespace zorvelle_engine::api
