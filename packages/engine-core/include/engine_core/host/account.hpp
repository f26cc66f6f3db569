#pragma once
// The user's account, one for the whole computer: where the sign-in service and the
// maker's backend are, the signed-in profile and products (account.json), the refresh
// token (secure storage, never a file), the cached access token and the sign-in flow.
#include <http/result.hpp>
#include <platform/clock.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::account {

struct AuthConfig {
  std::string domain;  // sign-in tenant host, no scheme or path
  std::string client_id;
  std::string audience;
  std::string backend_url;  // base URL of the maker's backend
  std::string portal_url;

  // The backend's address without trailing "/", for request paths that start with one.
  std::string backend_base() const;

  // From ZORVELLE_AUTH0_DOMAIN, ZORVELLE_AUTH0_CLIENT_ID, ZORVELLE_AUTH0_AUDIENCE,
  // ZORVELLE_BACKEND_URL and ZORVELLE_PORTAL_URL, each falling back to its default.
  static AuthConfig load();
  // The same over any variable source (tests).
  static AuthConfig load_from(const std::function<std::optional<std::string>(const char*)>& getenv);
};

inline constexpr std::string_view kDefaultDomain = "login.zorvelle.com";
inline constexpr std::string_view kDefaultClientId = "Rb2kQw9TzNp4XsVd8YcLm3Hf6GjEu1Aa";
inline constexpr std::string_view kDefaultAudience = "https://api.zorvelle.com";
inline constexpr std::string_view kDefaultBackendUrl = "https://api.zorvelle.com";
inline constexpr std::string_view kDefaultPortalUrl = "https://portal.zorvelle.com";

// One variable's value: the default when unset, not UTF-8 or blank; otherwise trimmed
// of white space and then of every trailing "/".
std::string config_value(const std::optional<std::string>& raw, std::string_view fallback);

// The signed-in person.
struct Profile {
  std::string sub;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  bool operator==(const Profile&) const = default;
};

// What account.json keeps. A stored profile is what "signed in" means.
struct Stored {
  std::optional<Profile> profile;
  std::optional<nlohmann::json> products;
  std::optional<nlohmann::json> link_required;
};

// account.json: two-space indent, keys in declared order, absent values as null.
std::string stored_text(const Stored& stored);
// Every key optional, unknown keys ignored; nothing when the text is not such a record
// (a profile without a text `sub` included).
std::optional<Stored> parse_stored(std::string_view text);

// The profile an ID token carries. Its signature is not checked: the token comes
// straight from the sign-in service's token endpoint over TLS.
std::optional<Profile> profile_from_id_token(std::string_view id_token);

// The refresh token in secure storage (platform::secret_store()).
inline constexpr const char* kSecretService = "Zorvelle Engine";
inline constexpr const char* kSecretAccount = "auth0-refresh-token";
std::optional<std::string> read_refresh_token();  // any failure reads as none
bool write_refresh_token(const std::string& token);
void delete_refresh_token();  // failures are ignored

// How long a new access token is served: n - 30 s for a non-negative JSON integer n
// (never below 0), 3570 s otherwise.
std::chrono::seconds token_lifetime(const nlohmann::json* expires_in);
// `now` plus `lifetime`, saturating at the clock's end.
platform::Clock::Steady expiry_after(platform::Clock::Steady now, std::chrono::seconds lifetime);

// PKCE S256: SHA-256 of the verifier, base64url without padding.
std::string pkce_challenge(std::string_view verifier);

inline constexpr std::string_view kSessionEnded = "Your session ended. Sign in again.";
inline constexpr std::string_view kLinkExpired =
    "This sign-in link has expired. Start again from Zorvelle Hub.";

// The outcome of Account::access_token.
struct AccessToken {
  enum class Kind { token, no_session, failed };
  Kind kind = Kind::no_session;
  std::string text;  // the token, or the failure message
};

// A code exchange that signed the user in.
struct SignedIn {
  Profile profile;
  std::uint64_t session = 0;  // the session it started
};

class Account {
 public:
  struct Options {
    std::filesystem::path file;                    // empty: <engine dir>/account.json
    std::shared_ptr<const platform::Clock> clock;  // null: the system clock
  };

  // Reads account.json; a missing or unreadable file starts signed out and stays untouched.
  explicit Account(AuthConfig config, Options options = {});
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const AuthConfig& config() const;

  // Writes account.json through account.json.tmp; the failure, if any.
  std::optional<std::string> save(const Stored& stored) const;

  bool signed_in() const;
  std::optional<std::string> user_sub() const;
  // The account summary the apps see (keys in byte order).
  nlohmann::json snapshot() const;

  // Ends the session everywhere; the sign-in service's logout URL, or why none can be
  // made (the account is cleared either way).
  http::Result<std::string> sign_out(std::string_view return_to);

  // --- sign-in
  // Records a pending sign-in and gives the authorize URL.
  http::Result<std::string> begin_sign_in_with(std::string_view redirect_uri, bool step_up);
  bool is_pending(std::string_view state) const;
  void fail_sign_in(std::string message);
  // Takes the state's pending entry: its PKCE verifier, or the expired message.
  http::Result<std::string> take_pending(std::string_view state);
  // Exchanges the code and stores the session; the failure is the message for the user.
  boost::asio::awaitable<http::Result<SignedIn>> exchange_code(std::string code, std::string verifier,
                                                               std::string redirect_uri);
  // Tells the backend who signed in and records whether it asks for an account link.
  boost::asio::awaitable<void> sync(SignedIn signed_in);

  // --- tokens and products
  // The cached access token while fresh, else the result of the renewal in flight (one
  // at a time). The renewal belongs to the account: a caller that goes away stops
  // waiting, never the renewal, whose result is stored either way.
  boost::asio::awaitable<AccessToken> access_token();
  // The user's products from the backend; "Signed out." without a session.
  boost::asio::awaitable<http::Result<void>> refresh();
  // A profile is stored and no refresh succeeded yet, or the last one is over 5 minutes old.
  bool refresh_due() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with a renewal in flight
};

}  // namespace engine_core::account
