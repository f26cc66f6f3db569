/*
 * Lets a local app connect through a device-style flow with PKCE. request_connection validates the
 * JSON body and has admit check it under the gateway lock against the signed registry. If the app
 * is unlisted, it waits once for a registry refresh. Once admitted, it stores a PendingRequest and
 * announces a consent event. The user's choice arrives through decide_request, while the app polls
 * token with the request grant until collect sees the request allowed. mint_tokens then returns
 * access and refresh tokens and keeps only their hashes. The refresh grant consumes one stored
 * refresh entry per new pair, revoke_app removes a client's grant, tokens and requests, and every
 * event is emitted after the lock is released.
 */
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/encode.hpp>
#include <engine_core/gateway/consent.hpp>
#include <engine_core/host/account.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace engine_core::gateway {

namespace asio = boost::asio;
namespace strict = active_model::strict;
using nlohmann::json;

namespace {

// Limits on the request body. The 43 to 128 range is checked on the code_challenge in
// request_connection and on the verifier in pkce_matches.
constexpr std::size_t kMaxClientId = 64;
constexpr std::size_t kMinPkce = 43;
constexpr std::size_t kMaxPkce = 128;
// Caps on pending requests, at most 10 in all and 3 for one client_id, counted by admit after
// expired and denied requests are removed.
constexpr std::size_t kMaxOpenRequests = 10;
constexpr std::size_t kMaxOpenPerApp = 3;
// Refresh entries kept per grant; mint_tokens drops the oldest beyond this count.
constexpr std::size_t kMaxRefreshEntries = 5;
// Shortest gap between two polls of one waiting request before collect answers slow_down instead
// of authorization_pending.
constexpr auto kPollSpacing = std::chrono::seconds(1);

constexpr std::string_view kSendRequestJson =
    "Send client_id, code_challenge and code_challenge_method \"S256\" as JSON.";
constexpr std::string_view kBadChallenge =
    "code_challenge must be the base64url SHA-256 of a 43-128 character code_verifier (method S256).";
constexpr std::string_view kNotRegistered = "This app is not registered or not approved for your Zorvelle account.";
constexpr std::string_view kTooMany = "Too many open connection requests. Answer the one in Zorvelle Hub first.";
constexpr std::string_view kNotApprovedNow = "This app is not approved for your Zorvelle account right now.";

// A connection request body: client_id and code_challenge are required, and a missing scopes means
// every scope the app is registered for.
struct AuthRequestBody {
  std::string client_id;
  std::optional<std::vector<std::string>> scopes;
  std::string code_challenge;
  std::optional<std::string> code_challenge_method;
};

// A token request body: only grant_type is required here, and collect and refresh each check the
// optional fields their grant needs.
struct TokenBody {
  std::string grant_type;
  std::optional<std::string> client_id;
  std::optional<std::string> request_id;
  std::optional<std::string> code_verifier;
  std::optional<std::string> refresh_token;
};

// strict::walk hands the callback the index of each key found in keys, so the switch below relies
// on that order and the two must change together. require then insists on indexes 0 and 2,
// client_id and code_challenge.
strict::Status read_into(AuthRequestBody& out, const strict::Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct AuthRequestBody");
  static constexpr std::string_view keys[] = {"client_id", "scopes", "code_challenge", "code_challenge_method"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.client_id, v);
      case 1:
        return strict::read_into(out.scopes, v);
      case 2:
        return strict::read_into(out.code_challenge, v);
      default:
        return strict::read_into(out.code_challenge_method, v);
    }
  });
  if (!r) return r;
  return strict::require(keys, seen, {0, 2});
}

strict::Status read_into(TokenBody& out, const strict::Node& n) {
  if (!n.is_object()) return strict::invalid_type(n, "struct TokenBody");
  static constexpr std::string_view keys[] = {"grant_type", "client_id", "request_id", "code_verifier",
                                              "refresh_token"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    // Index 0 is grant_type; indexes 1 to 4 map in order onto fields, so keys and fields must stay
    // aligned.
    if (k == 0) return strict::read_into(out.grant_type, v);
    std::optional<std::string>* fields[] = {&out.client_id, &out.request_id, &out.code_verifier,
                                            &out.refresh_token};
    return strict::read_into(*fields[k - 1], v);
  });
  if (!r) return r;
  return strict::require(keys, seen, {0});
}

// Example: {"a", "b"} with ", " gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Dumps compactly and replaces invalid UTF-8 instead of throwing, so a malformed string echoed
// from a request cannot turn an answer into an exception.
http::Response json_answer(unsigned status, const json& j) {
  return http::Response::json(status, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The answer when the random source throws; every caller catches before changing state, so the
// client can simply retry.
http::Response no_randomness() {
  return api_error(500, "engine_error", "Zorvelle could not start the request. Try again.");
}

// What step 4 onwards of a connection request decided under the lock.
struct Admission {
  std::optional<http::Response> answer;  // none: the registry does not list the app
  std::optional<json> consent;           // the event to announce once the lock is gone
  std::uint64_t ticket = 0;              // armed for the refresh wait when unlisted
  bool lookup = false;                   // unlisted, and this request may make the registry refresh
};

// Each lookup costs a call to the backend with the user's token, and any page can ask for
// made-up ids, as many as it likes: one lookup per kLookupSpacing for all of them, and a
// request within it answers from the registry as it stands.
bool take_lookup_turn(const Gateway& gw, GatewayState& state) {
  const auto now = gw.clock().steady_now();
  // A turn is refused only while the last lookup lies less than kLookupSpacing behind now; a
  // stored time later than now grants a new turn rather than blocking lookups.
  if (state.last_lookup && now >= *state.last_lookup && now - *state.last_lookup < kLookupSpacing) return false;
  state.last_lookup = now;
  return true;
}

// Runs the checks of a connection request in order under one lock: registry usable, app listed,
// origin allowed, scopes allowed, room for another request. The first failure becomes the answer,
// and an unlisted app is the only outcome with no answer. Success stores a PendingRequest under a
// fresh id and leaves the consent event for the caller to emit once the lock is gone.
Admission admit(Gateway& gw, const AuthRequestBody& body, const std::optional<std::string>& origin,
                bool may_look_up) {
  Admission out;
  auto locked = gw.lock();
  auto& state = locked.state;
  auto registry = check_registry(gw, state);
  if (!registry) {
    out.answer = std::move(registry.error());
    return out;
  }
  const RegistryApp* app = (*registry)->find_app(body.client_id);
  if (!app) {
    // may_look_up is false on the second pass, so one connection request triggers at most one
    // lookup.
    out.lookup = may_look_up && take_lookup_turn(gw, state);
    // Armed while the lookup still holds: a refresh installing after it must end the wait.
    if (out.lookup) out.ticket = gw.registry_refreshed().ticket();
    return out;
  }
  if (auto refused = check_origin(*app, origin)) {
    out.answer = std::move(*refused);
    return out;
  }
  // Example: an app registered for chat and images that asks for chat and files gets 403. Omitting
  // scopes asks for both registered ones, and an explicit empty list is refused.
  auto scopes = body.scopes.value_or(app->scopes);
  bool allowed = !scopes.empty() &&
                 std::all_of(scopes.begin(), scopes.end(), [&](const auto& s) { return contains(app->scopes, s); });
  if (!allowed) {
    out.answer = api_error(403, "scope_not_allowed",
                           fmt::format("{} is registered for: {}.", app->name, joined(app->scopes, ", ")));
    return out;
  }

  auto now = gw.now_ms();
  // Pruning before counting keeps expired and denied requests from using up the limits below.
  std::erase_if(state.requests, [&](const auto& e) {
    return e.second.state == PendingRequest::State::denied || now - e.second.created_at >= kRequestLifetimeMs;
  });
  auto same_app = std::count_if(state.requests.begin(), state.requests.end(),
                                [&](const auto& e) { return e.second.client_id == body.client_id; });
  // Example: with three open requests for this client_id a fourth gets 429, even if the total is
  // below 10.
  if (state.requests.size() >= kMaxOpenRequests || static_cast<std::size_t>(same_app) >= kMaxOpenPerApp) {
    out.answer = api_error(429, "rate_limited", std::string(kTooMany));
    return out;
  }

  // Both random values are drawn before anything is inserted, so a failure leaves the state
  // unchanged.
  std::string id, code;
  try {
    id = random::uuid_v4();
    code = user_code();
  } catch (const std::exception&) {
    out.answer = no_randomness();
    return out;
  }
  PendingRequest request;
  request.client_id = body.client_id;
  request.scopes = scopes;
  request.code_challenge = body.code_challenge;
  request.user_code = code;
  request.origin = origin;
  request.created_at = now;
  state.requests.insert_or_assign(id, std::move(request));

  // Carries the app's registered details and the same user code the app receives, so the user can
  // match the two; expiresAt is wall-clock milliseconds.
  out.consent = json{{"requestId", id},
                     {"clientId", app->client_id},
                     {"name", app->name},
                     {"purpose", app->purpose},
                     {"type", app->type},
                     {"publisher", text_or_null(app->publisher)},
                     {"access", app->access},
                     {"scopes", scopes},
                     {"userCode", code},
                     {"origin", text_or_null(origin)},
                     {"logoHash", app->logo_hash},
                     {"expiresAt", now + kRequestLifetimeMs}};
  out.answer = json_answer(200, json{{"request_id", id}, {"user_code", code}, {"expires_in", 300}, {"interval", 2}});
  return out;
}

// The "zorvelle_request" grant, under the lock.
http::Response collect(Gateway& gw, GatewayState& state, const Registry& registry, const TokenBody& body,
                       const std::optional<std::string>& origin, bool& changed) {
  // Checks run in order: fields present, request known, verifier matches, same origin, not
  // expired, and only then does the request's state decide. Expiry, denial and an app no longer
  // listed each erase the request, so the next poll gets invalid_grant.
  if (!body.request_id || !body.code_verifier)
    return oauth_error(400, "invalid_request", "request_id and code_verifier are required.");
  auto it = state.requests.find(*body.request_id);
  if (it == state.requests.end())
    return oauth_error(400, "invalid_grant", "Unknown or finished request. Start a new one.");
  PendingRequest& request = it->second;
  if (!pkce_matches(*body.code_verifier, request.code_challenge))
    return oauth_error(400, "invalid_grant", "code_verifier does not match the code_challenge.");
  // Origins compare as optionals, so a request made without an Origin header can be collected only
  // without one.
  if (request.origin != origin)
    return oauth_error(400, "invalid_grant", "The token must be requested from the same origin as the request.");
  if (gw.now_ms() - request.created_at > kRequestLifetimeMs) {
    state.requests.erase(it);
    return oauth_error(400, "expired_token", "The request expired before it was allowed. Start a new one.");
  }
  switch (request.state) {
    case PendingRequest::State::waiting: {
      auto steady = gw.clock().steady_now();
      // The poll time is stored even when the poll is too early, so a client that keeps polling
      // faster keeps getting slow_down.
      bool too_early = request.last_poll && steady - *request.last_poll < kPollSpacing;
      request.last_poll = steady;
      if (too_early) return oauth_error(400, "slow_down", "Poll every 2 seconds.");
      return oauth_error(400, "authorization_pending", "Waiting for the user to allow the app in Zorvelle Hub.");
    }
    case PendingRequest::State::denied:
      state.requests.erase(it);
      return oauth_error(400, "access_denied", "The user denied access in Zorvelle.");
    case PendingRequest::State::allowed:
      break;
  }
  // The registry may have been replaced since the user allowed the request, so the app is looked
  // up again.
  if (!registry.find_app(request.client_id)) {
    state.requests.erase(it);
    return oauth_error(403, "app_not_approved", "This app is no longer approved.");
  }
  json answer;
  try {
    // mint_tokens draws its random tokens before touching state, so a throw here leaves the
    // request allowed and the state as it was.
    answer = mint_tokens(state, registry.user_id, request.client_id, request.scopes, gw.now_ms());
  } catch (const std::exception&) {
    return no_randomness();  // the request stays for the next poll
  }
  // Erasing only after a successful mint makes the request id single-use; save_grants writes the
  // new grant synchronously.
  state.requests.erase(it);
  save_grants(gw, state);
  // Tells token() to emit gateway.changed after the lock is released.
  changed = true;
  return json_answer(200, answer);
}

// The "refresh_token" grant, under the lock.
http::Response refresh(Gateway& gw, GatewayState& state, const Registry& registry, const TokenBody& body,
                       const std::optional<std::string>& origin) {
  // client_id is needed because the refresh token is stored only as a hash inside that client's
  // grant for the registry's user.
  if (!body.client_id || !body.refresh_token)
    return oauth_error(400, "invalid_request", "client_id and refresh_token are required.");
  const RegistryApp* app = registry.find_app(*body.client_id);
  if (!app) return oauth_error(403, "app_not_approved", std::string(kNotApprovedNow));
  if (auto refused = check_origin(*app, origin)) return std::move(*refused);
  auto hash = token_hash(*body.refresh_token);
  auto user = state.grants.find(registry.user_id);
  if (user == state.grants.end() || !user->second.contains(*body.client_id))
    return oauth_error(400, "invalid_grant", "This app is not allowed in Zorvelle. Connect it again.");
  Grant& grant = user->second.at(*body.client_id);
  // The entries before take_refresh consumes the matching one, restored if minting fails.
  auto before = grant.refresh;
  auto now = gw.now_ms();
  // take_refresh removes the matching unexpired entry, so each refresh token works once; a reused
  // or expired one fails here.
  if (!take_refresh(grant.refresh, hash, now))
    return oauth_error(400, "invalid_grant", "The refresh token is not valid. Connect the app again.");
  // Scopes narrow to those the app is still registered for. Example: a grant for chat and images,
  // after the app drops images, yields a token for chat only.
  std::vector<std::string> scopes;
  for (const auto& s : grant.scopes)
    if (contains(app->scopes, s)) scopes.push_back(s);
  json answer;
  try {
    answer = mint_tokens(state, registry.user_id, *body.client_id, std::move(scopes), now);
  } catch (const std::exception&) {
    grant.refresh = std::move(before);  // nothing was minted: the token stays usable
    return no_randomness();
  }
  save_grants(gw, state);
  return json_answer(200, answer);
}

}  // namespace

// Appends whole uuid_v4_bytes blocks until there are at least n bytes, then cuts to n; the extra
// 16 in reserve leaves room for the last block to overshoot.
std::string random_bytes(std::size_t n) {
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    auto block = random::uuid_v4_bytes();
    out.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
  out.resize(n);
  return out;
}

// Six random bytes, each reduced to its low five bits (0 to 31) as an index into
// kUserCodeAlphabet, with a hyphen before the fourth: three characters, a hyphen, three
// characters.
std::string user_code() {
  auto bytes = random_bytes(6);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 3) code += '-';
    code += kUserCodeAlphabet[static_cast<unsigned char>(bytes[i]) & 0x1F];
  }
  return code;
}

// The prefix followed by 32 random bytes in base64url.
std::string new_token(std::string_view prefix) {
  return std::string(prefix) + text::encode_base64url(random_bytes(32));
}

// A verifier outside 43 to 128 characters fails at once. Otherwise every byte difference is ORed
// into diff, so the loop runs the full length wherever the first mismatch lies.
bool pkce_matches(std::string_view verifier, std::string_view challenge) {
  if (verifier.size() < kMinPkce || verifier.size() > kMaxPkce) return false;
  auto expected = account::pkce_challenge(verifier);
  if (expected.size() != challenge.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ challenge[i]);
  return diff == 0;
}

// Erases every entry with this hash that has not yet expired and reports whether any was erased;
// an expired match does not count and stays until mint_tokens prunes it.
bool take_refresh(std::vector<RefreshEntry>& refresh, std::string_view hash, std::int64_t now) {
  return std::erase_if(refresh, [&](const RefreshEntry& e) { return e.hash == hash && now < e.exp; }) > 0;
}

http::Response oauth_error(unsigned status, std::string_view code, std::string message) {
  return json_answer(status, json{{"error", code}, {"error_description", std::move(message)}});
}

// Both tokens are drawn first, so a throw from the random source changes no state. Only hashes are
// stored: the access token in state.tokens with its lifetime, and the refresh token in the user's
// grant for this client, which is created on first mint with allowed_at set. Expired access tokens
// and refresh entries are pruned on the way, and the plain tokens exist only in the returned
// answer.
json mint_tokens(GatewayState& state, const std::string& user_id, const std::string& client_id,
                 std::vector<std::string> scopes, std::int64_t now) {
  auto access = new_token("zor_at_");
  auto refresh = new_token("zor_rt_");
  std::erase_if(state.tokens, [&](const auto& e) { return e.second.expires_at <= now; });
  state.tokens.insert_or_assign(token_hash(access), AccessEntry{client_id, user_id, scopes, now + kAccessLifetimeMs});
  auto [it, made] = state.grants[user_id].try_emplace(client_id);
  Grant& grant = it->second;
  if (made) grant.allowed_at = now;
  // Each mint replaces the grant's scopes, so a refresh that narrowed them keeps them narrowed.
  grant.scopes = scopes;
  std::erase_if(grant.refresh, [&](const RefreshEntry& e) { return e.exp <= now; });
  grant.refresh.push_back(RefreshEntry{token_hash(refresh), now + kRefreshLifetimeMs});
  // Keeps the newest kMaxRefreshEntries. Example: a sixth entry pushed onto five erases the first,
  // the oldest.
  if (grant.refresh.size() > kMaxRefreshEntries)
    grant.refresh.erase(grant.refresh.begin(), grant.refresh.end() - kMaxRefreshEntries);
  return json{{"access_token", access},
              {"expires_in", kAccessLifetimeMs / 1000},
              {"refresh_token", refresh},
              {"scope", joined(scopes, " ")},
              {"token_type", "Bearer"}};
}

// A malformed body, a method other than S256, a challenge outside 43 to 128 characters or a
// client_id over 64 characters is refused before the lock is taken. For an unlisted app that wins
// a lookup turn, gateway.lookup asks for a refresh. The coroutine then waits until a refresh
// installs after the armed ticket or lookup_wait passes, and admits again.
asio::awaitable<http::Response> request_connection(std::shared_ptr<Gateway> gw, std::optional<std::string> origin,
                                                   std::string text) {
  auto body = strict::read<AuthRequestBody>(text);
  if (!body) co_return api_error(400, "invalid_request", std::string(kSendRequestJson));
  if ((body->code_challenge_method && *body->code_challenge_method != "S256") ||
      body->code_challenge.size() < kMinPkce || body->code_challenge.size() > kMaxPkce)
    co_return api_error(400, "invalid_request", std::string(kBadChallenge));
  if (body->client_id.size() > kMaxClientId) co_return api_error(400, "invalid_request", "client_id is not valid.");

  auto admitted = admit(*gw, *body, origin, true);
  if (!admitted.answer) {
    if (admitted.lookup) {
      gw->emit("gateway.lookup", json{{"clientId", body->client_id}});
      auto deadline = asio::steady_timer::clock_type::now() + gw->timing().lookup_wait;
      co_await gw->registry_refreshed().wait_after(admitted.ticket, deadline);
      // The second pass cannot start another lookup; if the app is still unlisted, the request is
      // refused below.
      admitted = admit(*gw, *body, origin, false);
    }
    if (!admitted.answer) {
      gw->emit("gateway.refused", json{{"clientId", body->client_id}, {"reason", "app_not_registered"}});
      co_return api_error(403, "app_not_registered", std::string(kNotRegistered));
    }
  }
  if (admitted.consent) gw->emit("gateway.consent", std::move(*admitted.consent));
  co_return std::move(*admitted.answer);
}

// Runs the chosen grant inside a lambda whose lock guard ends with it, so gateway.changed is
// emitted only after the lock is released.
http::Response token(Gateway& gw, const std::optional<std::string>& origin, std::string_view text) {
  auto body = strict::read<TokenBody>(text);
  if (!body) return oauth_error(400, "invalid_request", "Send the token request as JSON.");
  bool changed = false;
  auto answer = [&]() -> http::Response {
    auto locked = gw.lock();
    auto& state = locked.state;
    auto registry = check_registry(gw, state);
    if (!registry) return std::move(registry.error());
    if (body->grant_type == "refresh_token") return refresh(gw, state, **registry, *body, origin);
    if (body->grant_type == "zorvelle_request") return collect(gw, state, **registry, *body, origin, changed);
    return oauth_error(400, "unsupported_grant_type", "Use grant_type \"zorvelle_request\" or \"refresh_token\".");
  }();
  if (changed) gw.emit("gateway.changed", json::object());
  return answer;
}

// Records the user's choice on a pending request and returns the view taken under the same lock.
// Unknown ids and expired requests give nullopt, and the expired one is erased. A denied request
// stays until collect reports it or admit prunes it.
std::optional<StateView> decide_request(Gateway& gw, const std::string& request_id, bool allow) {
  std::optional<StateView> view;
  {
    auto locked = gw.lock();
    auto& requests = locked->requests;
    auto it = requests.find(request_id);
    if (it == requests.end()) return std::nullopt;
    auto now = gw.now_ms();
    if (now - it->second.created_at > kRequestLifetimeMs) {
      requests.erase(it);
      return std::nullopt;
    }
    it->second.state = allow ? PendingRequest::State::allowed : PendingRequest::State::denied;
    view = locked->view(now);
  }
  gw.emit("gateway.changed", json::object());
  return view;
}

// Removes the signed-in account's grant for the client, then every access token and pending
// request of that client_id whatever its user, saves the grants and returns the view.
StateView revoke_app(Gateway& gw, const std::string& client_id) {
  StateView view;
  {
    auto locked = gw.lock();
    auto& state = locked.state;
    if (state.account)
      if (auto user = state.grants.find(*state.account); user != state.grants.end()) user->second.erase(client_id);
    std::erase_if(state.tokens, [&](const auto& e) { return e.second.client_id == client_id; });
    std::erase_if(state.requests, [&](const auto& e) { return e.second.client_id == client_id; });
    save_grants(gw, state);
    view = state.view(gw.now_ms());
  }
  gw.emit("gateway.changed", json::object());
  return view;
}

}  // namespace engine_core::gateway
