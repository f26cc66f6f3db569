// What the Hub sees of the gateway: the switch and server, the served account's registry,
// grants and waiting requests, and which granted apps the registry download asks about.
#include <engine_core/gateway/gateway.hpp>

#include <algorithm>

namespace engine_core::gateway {

using nlohmann::ordered_json;

namespace {

ordered_json or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

}  // namespace

// Builds the Hub's snapshot from many fields of the state, so callers hold the state lock, as
// Gateway::view does.
StateView GatewayState::view(std::int64_t now) const {
  StateView v;
  auto today = utc_day(now);
  // Grants and the registry are shown only for the served account; with no account, both stay
  // empty.
  const std::map<std::string, Grant>* table = nullptr;
  if (account)
    if (auto it = grants.find(*account); it != grants.end()) table = &it->second;
  // A registry fetched for a different user is hidden, not reported as an error.
  const Registry* shown = account && registry && registry->user_id == *account ? &*registry : nullptr;

  v.enabled = enabled;
  // An error means not running, whatever the running flag says.
  v.running = running && !error;
  v.port = kDefaultPort;
  v.error = error;
  v.user_id = account;
  if (shown) v.registry = *shown;
  v.registry_error = registry_error;
  v.signed_ = registry_key().has_value();

  if (table) {
    for (const auto& [client_id, g] : *table) {
      v.grants.push_back(GrantView{client_id, g.scopes, g.allowed_at, g.last_used_at,
                                   g.day == today ? g.requests_today : 0});
      // A grant is private only if the shown registry lists its app with access other than
      // "public". An app missing from the registry, or no registry at all, counts as public.
      bool is_private = shown && std::any_of(shown->apps.begin(), shown->apps.end(), [&](const RegistryApp& a) {
                          return a.client_id == client_id && a.access != "public";
                        });
      if (!is_private) v.public_client_ids.push_back(client_id);
    }
  }
  for (const auto& [id, r] : requests) {
    // Skips answered requests and those past their lifetime. A request created exactly
    // kRequestLifetimeMs ago is already expired, matching expires_at below.
    if (r.state != PendingRequest::State::waiting || now - r.created_at >= kRequestLifetimeMs) continue;
    PendingView p;
    p.request_id = id;
    p.client_id = r.client_id;
    // Without a registry entry the app details stay empty and state_json writes them as null.
    if (const RegistryApp* app = shown ? shown->find_app(r.client_id) : nullptr) {
      p.name = app->name;
      p.purpose = app->purpose;
      p.type = app->type;
      p.publisher = app->publisher;
      p.access = app->access;
      p.logo_hash = app->logo_hash;
    }
    p.scopes = r.scopes;
    p.user_code = r.user_code;
    p.origin = r.origin;
    p.expires_at = r.created_at + kRequestLifetimeMs;
    v.pending.push_back(std::move(p));
  }
  return v;
}

StateView Gateway::view() {
  // The clock is read before taking the lock, keeping the locked section to building the view.
  auto now = now_ms();
  auto locked = lock();
  return locked->view(now);
}

std::string state_json(const StateView& v) {
  ordered_json grants = ordered_json::array();
  for (const auto& g : v.grants)
    grants.push_back(ordered_json{{"clientId", g.client_id},
                                  {"scopes", g.scopes},
                                  {"allowedAt", g.allowed_at},
                                  {"lastUsedAt", g.last_used_at ? ordered_json(*g.last_used_at) : ordered_json(nullptr)},
                                  {"requestsToday", g.requests_today}});
  ordered_json pending = ordered_json::array();
  for (const auto& p : v.pending)
    pending.push_back(ordered_json{{"requestId", p.request_id},
                                   {"clientId", p.client_id},
                                   {"name", or_null(p.name)},
                                   {"purpose", or_null(p.purpose)},
                                   {"type", or_null(p.type)},
                                   {"publisher", or_null(p.publisher)},
                                   {"access", or_null(p.access)},
                                   {"logoHash", or_null(p.logo_hash)},
                                   {"scopes", p.scopes},
                                   {"userCode", p.user_code},
                                   {"origin", or_null(p.origin)},
                                   {"expiresAt", p.expires_at}});
  ordered_json o = ordered_json::object();
  o["enabled"] = v.enabled;
  o["running"] = v.running;
  o["port"] = v.port;
  o["error"] = or_null(v.error);
  o["userId"] = or_null(v.user_id);
  o["registry"] = v.registry ? registry_json(*v.registry) : ordered_json(nullptr);
  o["registryError"] = or_null(v.registry_error);
  o["grants"] = std::move(grants);
  o["pending"] = std::move(pending);
  o["publicClientIds"] = v.public_client_ids;
  o["signed"] = v.signed_;
  // Compact output, unlike the pretty-printed record files; invalid UTF-8 is replaced rather than
  // thrown on.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace engine_core::gateway
