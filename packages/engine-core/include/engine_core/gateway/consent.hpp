#pragma once
// How a web app gets connected: it asks with a PKCE challenge and shows a short user code,
// the user allows or denies it in the Hub, and the app's polling of the token endpoint
// turns the answer into tokens. Also the token forms and the Hub's decisions and revokes.
#include <engine_core/gateway/gateway.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::gateway {

inline constexpr std::int64_t kAccessLifetimeMs = 3'600'000;
inline constexpr std::int64_t kRefreshLifetimeMs = 2'592'000'000;
inline constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// `n` random bytes, drawn 16 at a time as version-4 UUIDs. Throws std::runtime_error when
// the system's entropy source fails.
std::string random_bytes(std::size_t n);
// Three characters of the alphabet, "-", three more.
std::string user_code();
// `prefix` and the unpadded base64url form of 32 random bytes.
std::string new_token(std::string_view prefix);
// A verifier of 43 to 128 bytes whose S256 form equals the challenge; every byte is compared.
bool pkce_matches(std::string_view verifier, std::string_view challenge);
// Removes the unexpired entries with this hash; whether any was removed.
bool take_refresh(std::vector<RefreshEntry>& refresh, std::string_view hash, std::int64_t now);
// {"error": code, "error_description": message}.
http::Response oauth_error(unsigned status, std::string_view code, std::string message);

// Issues an access and a refresh token for the app (the caller holds the lock and saves the
// grants afterwards); the token answer. Throws when no random bytes can be had, before any
// change.
nlohmann::json mint_tokens(GatewayState& state, const std::string& user_id, const std::string& client_id,
                           std::vector<std::string> scopes, std::int64_t now);

// POST /auth/request.
boost::asio::awaitable<http::Response> request_connection(std::shared_ptr<Gateway> gw,
                                                          std::optional<std::string> origin, std::string body);
// POST /auth/token.
http::Response token(Gateway& gw, const std::optional<std::string>& origin, std::string_view body);

// The Hub's answer to a connection request: the view, or nothing when the request is
// unknown or expired (then removed). Announces "gateway.changed".
std::optional<StateView> decide_request(Gateway& gw, const std::string& request_id, bool allow);
// Revokes the app: the served account's grant, its tokens of any account, its open
// requests. Announces "gateway.changed"; the view.
StateView revoke_app(Gateway& gw, const std::string& client_id);

}  // namespace engine_core::gateway
