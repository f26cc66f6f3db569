/*
 * Keeps the signed-in user's account. Sign-in is an OAuth authorization-code flow with a PKCE
 * verifier against a configured host. The refresh token lives in the platform secret store and an
 * access token is cached in memory. Profile, products and link state are kept in a JSON record on
 * disk. begin_sign_in_with records a pending state and verifier, take_pending hands the verifier
 * to exchange_code, and sync and refresh then call the backend with an access token from
 * access_token, which shares one renewal among concurrent callers. All mutable state sits in Impl
 * under one mutex, and a session counter bumped by every sign-in and sign-out makes work for an
 * older session store nothing.
 */
#include <http/json.hpp>
#include <engine_core/host/account.hpp>
#include <platform/file_write.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/encode.hpp>
#include <http/client.hpp>
#include <http/url.hpp>
#include <io/oneshot.hpp>
#include <io/task.hpp>
#include <platform/secret_store.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

namespace engine_core::account {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Steady = platform::Clock::Steady;
using nlohmann::json;

namespace {

// A pending sign-in lapses 10 minutes after it began.
constexpr auto kPendingLife = std::chrono::seconds(600);
// Products count as stale once more than five minutes have passed since the last refresh.
constexpr std::uint64_t kRefreshEvery = 300'000;  // ms
constexpr auto kRequestTimeout = std::chrono::seconds(20);
// The limit passed to read_all for every answer body.
constexpr std::size_t kAnswerCap = 8 * 1024 * 1024;
// Sent as the platform query parameter when listing products.
constexpr std::string_view kPlatform = "darwin-aarch64";

// Compact output; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// application/x-www-form-urlencoded, as for a query: unreserved bytes stay, space is "+".
std::string form_encode(std::string_view in) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Example: "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

// A '?' is always added first, so base must not already carry a query; later pairs are joined with
// '&'.
std::string with_query(std::string base,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> q) {
  char sep = '?';
  for (const auto& [k, v] : q) {
    base.push_back(sep);
    base += form_encode(k);
    base.push_back('=');
    base += form_encode(v);
    sep = '&';
  }
  return base;
}

// Base64 with the URL-safe alphabet and no padding; strict: bits left over must be zero.
std::optional<std::string> base64url_decode(std::string_view in) {
  // A length of 4k+1 leaves one character's 6 bits, which cannot make a whole byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = (c >= 'A' && c <= 'Z')   ? c - 'A'
            : (c >= 'a' && c <= 'z') ? c - 'a' + 26
            : (c >= '0' && c <= '9') ? c - '0' + 52
            : c == '-'               ? 62
            : c == '_'               ? 63
                                     : -1;
    if (v < 0) return std::nullopt;
    // Older bits shift out of the 32-bit top; no more than 13 unread bits are ever needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Example: "QQ" gives 12 bits, which is byte 0x41 and 4 zero bits left over, so it passes. "QR"
  // leaves a set bit and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns nothing for a non-object, an absent key or a non-string value.
std::optional<std::string> text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A profile as a JSON map (keys in byte order).
json profile_json(const Profile& p) {
  return {{"sub", p.sub},
          {"name", opt_text(p.name)},
          {"email", opt_text(p.email)},
          {"picture", opt_text(p.picture)}};
}

std::optional<json> parse_json(std::string_view text) {
  auto j = http::parse_json(text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string bad_domain_message() {
  return "ZORVELLE_AUTH0_DOMAIN does not name a sign-in host that makes a valid address.";
}

// A status together with a body read, because the body can fail after the status has arrived.
struct Answer {
  unsigned status = 0;
  http::Result<std::string> body;
};

}  // namespace

// ---- configuration

std::string config_value(const std::optional<std::string>& raw, std::string_view fallback) {
  // The fallback applies when the value is unset, invalid UTF-8 or blank. Otherwise the value is
  // trimmed and trailing slashes are removed. Example: "  host//  " becomes "host".
  if (!raw || !text::valid_utf8(*raw)) return std::string(fallback);
  auto value = text::trim(*raw);
  // The blank test comes first: a value of only slashes gives an empty text.
  if (value.empty()) return std::string(fallback);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

// Reads the five settings through the supplied getter, each with its default; load passes
// std::getenv.
AuthConfig AuthConfig::load_from(const std::function<std::optional<std::string>(const char*)>& getenv) {
  return AuthConfig{
      config_value(getenv("ZORVELLE_AUTH0_DOMAIN"), kDefaultDomain),
      config_value(getenv("ZORVELLE_AUTH0_CLIENT_ID"), kDefaultClientId),
      config_value(getenv("ZORVELLE_AUTH0_AUDIENCE"), kDefaultAudience),
      config_value(getenv("ZORVELLE_BACKEND_URL"), kDefaultBackendUrl),
      config_value(getenv("ZORVELLE_PORTAL_URL"), kDefaultPortalUrl),
  };
}

// A config built by load_from already has no trailing slash. This repeats the stripping for a
// config built any other way.
std::string AuthConfig::backend_base() const {
  std::string base = backend_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

AuthConfig AuthConfig::load() {
  return load_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// ---- records

std::string stored_text(const Stored& s) {
  // ordered_json keeps the key order profile, products, linkRequired. The output is indented by
  // two, with invalid UTF-8 replaced; parse_stored reads it back.
  nlohmann::ordered_json doc;
  if (s.profile) {
    nlohmann::ordered_json p;
    p["sub"] = s.profile->sub;
    p["name"] = opt_text(s.profile->name);
    p["email"] = opt_text(s.profile->email);
    p["picture"] = opt_text(s.profile->picture);
    doc["profile"] = std::move(p);
  } else {
    doc["profile"] = nullptr;
  }
  doc["products"] = s.products ? nlohmann::ordered_json(*s.products) : nlohmann::ordered_json(nullptr);
  doc["linkRequired"] =
      s.link_required ? nlohmann::ordered_json(*s.link_required) : nlohmann::ordered_json(nullptr);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Any of these makes the record unreadable: not JSON, not an object, a profile without a string
// sub, or a mistyped optional text. The constructor then starts with an empty record. products and
// linkRequired are kept as any JSON value, and null or absent leaves them unset.
std::optional<Stored> parse_stored(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Stored out;
  if (auto it = doc->find("profile"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto sub = it->find("sub");
    if (sub == it->end() || !sub->is_string()) return std::nullopt;
    Profile p{sub->get<std::string>(), {}, {}, {}};
    // The other texts are optional, but a value of another type makes the record unreadable.
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"name", &p.name}, {"email", &p.email}, {"picture", &p.picture}};
    for (auto [key, field] : fields) {
      auto f = it->find(key);
      if (f == it->end() || f->is_null()) continue;
      if (!f->is_string()) return std::nullopt;
      *field = f->get<std::string>();
    }
    out.profile = std::move(p);
  }
  if (auto it = doc->find("products"); it != doc->end() && !it->is_null()) out.products = *it;
  if (auto it = doc->find("linkRequired"); it != doc->end() && !it->is_null()) out.link_required = *it;
  return out;
}

// Reads the part between the first and second dots; a token with only one dot uses everything
// after it. Trailing '=' is dropped because base64url_decode accepts no padding. A string sub
// claim is required.
std::optional<Profile> profile_from_id_token(std::string_view id_token) {
  auto dot = id_token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = id_token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = parse_json(*bytes);
  if (!claims) return std::nullopt;
  auto sub = text_of(*claims, "sub");
  if (!sub) return std::nullopt;
  return Profile{*sub, text_of(*claims, "name"), text_of(*claims, "email"), text_of(*claims, "picture")};
}

// ---- secure storage

std::optional<std::string> read_refresh_token() {
  // Any store error reads as no token.
  auto r = platform::secret_store()->get(kSecretService, kSecretAccount);
  if (!r) return std::nullopt;
  return *r;
}

// True only when the store accepted the token.
bool write_refresh_token(const std::string& token) {
  return platform::secret_store()->set(kSecretService, kSecretAccount, token).has_value();
}

// Removal errors are ignored.
void delete_refresh_token() { (void)platform::secret_store()->remove(kSecretService, kSecretAccount); }

// ---- token helpers

std::chrono::seconds token_lifetime(const json* expires_in) {
  // Takes 30 seconds off expires_in, floors the result at 0 and caps it at the seconds type's
  // maximum. Example: 86400 gives 86370. A missing, negative or non-integer value gives 3570
  // seconds.
  if (expires_in && expires_in->is_number_unsigned()) {
    auto n = expires_in->get<std::uint64_t>();
    auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, cap) < 30 ? 0 : std::min(n, cap) - 30));
  }
  if (expires_in && expires_in->is_number_integer() && expires_in->get<std::int64_t>() >= 0) {
    auto n = expires_in->get<std::int64_t>();
    return std::chrono::seconds(n < 30 ? 0 : n - 30);
  }
  return std::chrono::seconds(3570);
}

// Saturates at Steady::max instead of overflowing the time point.
Steady expiry_after(Steady now, std::chrono::seconds lifetime) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Steady::max() - now);
  if (lifetime >= room) return Steady::max();
  return now + lifetime;
}

// The S256 challenge is the unpadded base64url encoding of the verifier's SHA-256.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return text::encode_base64url(std::string_view(reinterpret_cast<const char*>(md), len));
}

// ---- the account

struct Account::Impl {
  // One sign-in's verifier and start time, keyed by its state in pending.
  struct Pending {
    std::string verifier;
    Steady began;
  };
  // The access token and the moment it stops being served from the cache.
  struct Cached {
    std::string token;
    Steady expiry;
  };

  AuthConfig config;
  fs::path file;
  std::shared_ptr<const platform::Clock> clock;
  // Empty when no client could be built; call then fails every request with client_error.
  std::optional<http::Client> client;
  std::string client_error;

  mutable std::mutex mu;
  Stored stored;
  std::optional<Cached> token;
  std::optional<std::string> error;
  // std::less<> lets find take a string_view state without building a string.
  std::map<std::string, Pending, std::less<>> pending;
  // Set when the last sign-in stored no refresh token. Renewal then finds no refresh token and
  // reports no_session once the cached token expires.
  bool session_only = false;
  // Wall-clock milliseconds of the last product refresh; unset makes refresh_due true.
  std::optional<std::uint64_t> refreshed_at;
  // Bumped by every sign-in and sign-out: work begun for an earlier session stores nothing.
  std::uint64_t session = 0;

  // Callers waiting for the renewal in flight, if one is; guarded by `mu`.
  bool renewing = false;
  // Each caller of access_token waiting on the renewal in flight holds the receiver for one of
  // these senders.
  std::vector<io::OneShot<AccessToken>::Sender> renewal_waiters;

  asio::awaitable<AccessToken> renew();
  // Holds the account's state alive while it runs.
  static asio::awaitable<void> run_renewal(std::shared_ptr<Impl> self);

  Steady now() const { return clock->steady_now(); }
  std::uint64_t now_ms() const { return platform::unix_ms(clock->wall_now()); }

  // A token is fresh strictly before its expiry.
  bool fresh(const Steady& at) const { return token && at < token->expiry; }

  // "https://<domain><path>", or why it makes no usable address.
  http::Result<std::string> service_url(std::string_view path) const {
    // A bare host (and port): a path, query, fragment or user part would move the
    // endpoint's path somewhere else or send the user to another host.
    if (config.domain.empty() || config.domain.find_first_of("/?#\\@") != std::string::npos)
      return std::unexpected(bad_domain_message());
    auto text = fmt::format("https://{}{}", config.domain, path);
    // The formatted text must also parse as a URL; otherwise the same domain message is returned.
    if (!http::Url::parse(text)) return std::unexpected(bad_domain_message());
    return text;
  }

  // What a redirect is to a caller: never followed either way, but either a failure or an
  // answer like any other error answer.
  enum class Redirect : bool { failure, answer };

  // `method` is a literal; the pointers point into the awaiting caller's frame.
  asio::awaitable<http::Result<Answer>> call(const char* method, std::string url, const json* body,
                                             const std::string* bearer,
                                             Redirect redirect = Redirect::failure) const {
    if (!client) co_return std::unexpected(client_error);
    http::ClientRequest req;
    req.method = method;
    req.url = std::move(url);
    if (body) {
      req.headers.set("Content-Type", "application/json");
      req.body = dump(*body);
    }
    if (bearer) req.headers.set("Authorization", "Bearer " + *bearer);
    auto res = co_await client->send(std::move(req));
    if (!res) co_return std::unexpected(res.error());
    // Every call here carries a credential (a code, a refresh or access token): a redirect
    // is never followed, and its answer is nobody's token.
    if (redirect == Redirect::failure && res->status() >= 300 && res->status() <= 399)
      co_return std::unexpected(fmt::format("{} answered HTTP {}, a redirect, which is not followed.",
                                            res->url().host(), res->status()));
    Answer a;
    a.status = res->status();
    // A failed body read is kept inside the Answer, so the status stays available to the caller.
    a.body = co_await res->read_all(kAnswerCap);
    co_return a;
  }

  // A token endpoint answer as JSON, or the failure text.
  static http::Result<json> token_answer(const http::Result<Answer>& a, std::string_view url) {
    // A failure to connect and a failure to read the body both get the "Could not reach" prefix.
    if (!a) return std::unexpected("Could not reach the sign-in service: " + a.error());
    if (!a->body) return std::unexpected("Could not reach the sign-in service: " + a->body.error());
    auto j = parse_json(*a->body);
    if (!j) {
      // If url itself does not parse, the raw text stands in for the host in the message.
      auto u = http::Url::parse(url);
      return std::unexpected(
          fmt::format("The answer from {} is not JSON.", u ? u->host() : std::string(url)));
    }
    return *j;
  }

  // Returns the first error text from creating the folder or writing the file, or nothing.
  std::optional<std::string> save(const Stored& s) const {
    if (auto e = files::create_dirs(file.parent_path())) return e;
    return files::write_atomic(file, stored_text(s));
  }
};

// Defaults to account.json in the engine folder and the system clock. A client with the 20-second
// overall timeout is tried first, then one with builder defaults, and if both fail client_error
// keeps the second error. The record is read with a 1 MiB limit, and one that does not parse
// leaves the account signed out.
Account::Account(AuthConfig config, Options options) : impl_(std::make_shared<Impl>()) {
  auto& m = *impl_;
  m.config = std::move(config);
  m.file = options.file.empty() ? paths::engine_dir() / "account.json" : std::move(options.file);
  m.clock = options.clock ? std::move(options.clock) : platform::system_clock();
  auto built = http::Client::builder().overall_timeout(kRequestTimeout).build();
  if (!built) built = http::Client::builder().build();
  if (built)
    m.client.emplace(std::move(*built));
  else
    m.client_error = built.error();
  if (auto text = files::read_regular(m.file, 1u << 20))
    if (auto s = parse_stored(*text)) m.stored = std::move(*s);
}

Account::~Account() = default;

const AuthConfig& Account::config() const { return impl_->config; }

std::optional<std::string> Account::save(const Stored& stored) const { return impl_->save(stored); }

// A stored profile alone counts as signed in, even when no token can be renewed.
bool Account::signed_in() const {
  std::lock_guard g(impl_->mu);
  return impl_->stored.profile.has_value();
}

std::optional<std::string> Account::user_sub() const {
  std::lock_guard g(impl_->mu);
  if (!impl_->stored.profile) return std::nullopt;
  return impl_->stored.profile->sub;
}

// signingIn is true if any pending sign-in is younger than kPendingLife. session is "active" with
// any cached token, even an expired one, or with a refresh token in the store. It is "expired"
// when a profile remains without either.
json Account::snapshot() const {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  auto at = m.now();
  bool signing_in = false;
  for (const auto& [_, p] : m.pending)
    if (at - p.began < kPendingLife) signing_in = true;
  std::string session = !m.stored.profile      ? "signed_out"
                        : m.token              ? "active"
                        : read_refresh_token() ? "active"
                                               : "expired";
  return {
      {"backendUrl", m.config.backend_url},
      {"error", opt_text(m.error)},
      {"linkRequired", m.stored.link_required ? *m.stored.link_required : json(nullptr)},
      {"portalUrl", m.config.portal_url},
      {"products", m.stored.products ? *m.stored.products : json(nullptr)},
      {"session", session},
      {"sessionOnly", m.session_only},
      {"signedIn", m.stored.profile.has_value()},
      {"signingIn", signing_in},
      {"user", m.stored.profile ? profile_json(*m.stored.profile) : json(nullptr)},
  };
}

// Clears the session's state, removes the record file and returns the logout address with
// returnTo. A bad domain still signs out locally but returns its error.
http::Result<std::string> Account::sign_out(std::string_view return_to) {
  auto& m = *impl_;
  {
    // The secret goes under the lock together with the session bump, so a renewal in
    // flight can neither write a rotated token back nor cache one afterwards.
    std::lock_guard g(m.mu);
    ++m.session;
    delete_refresh_token();
    m.token.reset();
    m.pending.clear();
    m.stored = Stored{};
    m.error.reset();
    m.refreshed_at.reset();
    m.session_only = false;
  }
  (void)platform::file_write::remove_name(m.file);
  auto base = m.service_url("/v2/logout");
  if (!base) return base;
  return with_query(*base, {{"client_id", m.config.client_id}, {"returnTo", return_to}});
}

// state is two UUID hex strings and the verifier four, and a random-source exception becomes an
// error text. Expired pendings are pruned before the new one is added, so several sign-ins can be
// pending at once.
http::Result<std::string> Account::begin_sign_in_with(std::string_view redirect_uri, bool step_up) {
  auto& m = *impl_;
  auto base = m.service_url("/authorize");
  if (!base) return base;
  std::string state, verifier;
  try {
    for (int i = 0; i < 2; ++i) state += random::uuid_v4_hex();
    for (int i = 0; i < 4; ++i) verifier += random::uuid_v4_hex();
  } catch (const std::exception&) {
    return std::unexpected(std::string("Could not start the sign-in: the system's random source failed."));
  }
  auto challenge = pkce_challenge(verifier);
  {
    std::lock_guard g(m.mu);
    auto at = m.now();
    std::erase_if(m.pending, [&](const auto& e) { return at - e.second.began >= kPendingLife; });
    // A repeated state overwrites its earlier entry.
    m.pending[state] = Impl::Pending{verifier, at};
    m.error.reset();
  }
  auto url = with_query(*base, {{"response_type", "code"},
                                {"client_id", m.config.client_id},
                                {"redirect_uri", redirect_uri},
                                {"scope", "openid profile email offline_access"},
                                {"audience", m.config.audience},
                                {"state", state},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"}});
  // Appended unencoded after the encoded parameters.
  if (step_up) url += "&mfa_action=stepup";
  return url;
}

// Only checks; the entry stays until take_pending or fail_sign_in removes it.
bool Account::is_pending(std::string_view state) const {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  auto it = m.pending.find(state);
  return it != m.pending.end() && m.now() - it->second.began < kPendingLife;
}

// Drops every pending sign-in, so a callback arriving later for any of them finds no verifier.
void Account::fail_sign_in(std::string message) {
  std::lock_guard g(impl_->mu);
  impl_->pending.clear();
  impl_->error = std::move(message);
}

// The entry is removed even when expired, so each state works once. Unknown and expired states
// give the same kLinkExpired text.
http::Result<std::string> Account::take_pending(std::string_view state) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  auto it = m.pending.find(state);
  if (it == m.pending.end()) return std::unexpected(std::string(kLinkExpired));
  auto entry = std::move(it->second);
  m.pending.erase(it);
  if (m.now() - entry.began >= kPendingLife) return std::unexpected(std::string(kLinkExpired));
  return std::move(entry.verifier);
}

// An OAuth error answer returns its description, or else its error code. An access token and a
// profile read from id_token are required; the refresh token is optional.
asio::awaitable<http::Result<SignedIn>> Account::exchange_code(std::string code, std::string verifier,
                                                               std::string redirect_uri) {
  auto& m = *impl_;
  auto url = m.service_url("/oauth/token");
  if (!url) co_return std::unexpected("Could not reach the sign-in service: " + url.error());
  json body = {{"client_id", m.config.client_id},
               {"code", code},
               {"code_verifier", verifier},
               {"grant_type", "authorization_code"},
               {"redirect_uri", redirect_uri}};
  auto raw = co_await m.call("POST", *url, &body, nullptr);
  auto answer = Impl::token_answer(raw, *url);
  if (!answer) co_return std::unexpected(answer.error());
  const json& j = *answer;
  if (auto err = text_of(j, "error"))
    co_return std::unexpected(text_of(j, "error_description").value_or(*err));
  auto access = text_of(j, "access_token");
  if (!access) co_return std::unexpected(std::string("The sign-in service sent no access token."));
  auto id_token = text_of(j, "id_token");
  auto profile = id_token ? profile_from_id_token(*id_token) : std::nullopt;
  if (!profile) co_return std::unexpected(std::string("The sign-in service sent no profile."));
  auto refresh = text_of(j, "refresh_token");
  // j is const, and const operator[] needs the key to be present, hence the contains test.
  const json* expires_in = j.contains("expires_in") ? &j["expires_in"] : nullptr;
  auto lifetime = token_lifetime(expires_in);

  std::lock_guard g(m.mu);
  // The bump makes renewals and syncs from any earlier session discard their results. The returned
  // number lets sync check later that this session still holds.
  auto session = ++m.session;
  // Without a stored refresh token of its own, this session must not renew with one an
  // earlier session left behind.
  bool stored_secret = refresh && write_refresh_token(*refresh);
  if (!stored_secret) delete_refresh_token();
  // The token counts from now, not from when the request was sent. A failed save below is ignored,
  // so the signed-in state then lives only in memory.
  m.token = Impl::Cached{*access, expiry_after(m.now(), lifetime)};
  m.session_only = !stored_secret;
  m.stored = Stored{*profile, std::nullopt, std::nullopt};
  m.refreshed_at.reset();
  m.error.reset();
  (void)m.save(m.stored);
  co_return SignedIn{*profile, session};
}

// A 409 whose error is link_required stores the connections it lists, and any other answer clears
// linkRequired. A failed call or a non-token result changes nothing.
asio::awaitable<void> Account::sync(SignedIn signed_in) {
  auto& m = *impl_;
  auto token = co_await access_token();
  if (token.kind != AccessToken::Kind::token) co_return;
  const auto& p = signed_in.profile;
  json body = {{"email", opt_text(p.email)},
               {"name", opt_text(p.name)},
               {"picture", opt_text(p.picture)},
               {"sub", p.sub}};
  auto url = m.config.backend_url + "/auth/sync";
  auto answer = co_await m.call("POST", url, &body, &token.text);
  if (!answer) co_return;
  std::optional<json> j;
  if (answer->body) j = parse_json(*answer->body);
  std::lock_guard g(m.mu);
  // Results for a session that has since ended or restarted are dropped.
  if (m.session != signed_in.session) co_return;
  if (answer->status == 409 && j && text_of(*j, "error") == "link_required")
    m.stored.link_required =
        json{{"connections", j->contains("connections") ? (*j)["connections"] : json(nullptr)}};
  else
    m.stored.link_required.reset();
  (void)m.save(m.stored);
}

// A fresh cached token returns at once. Otherwise the caller registers a receiver, and only the
// caller that flips renewing from false starts run_renewal; every waiter then gets that run's
// single result.
asio::awaitable<AccessToken> Account::access_token() {
  auto& m = *impl_;
  io::OneShot<AccessToken>::Receiver result;
  bool start = false;
  {
    std::lock_guard g(m.mu);
    if (m.fresh(m.now())) co_return AccessToken{AccessToken::Kind::token, m.token->token};
    auto [sender, receiver] = io::OneShot<AccessToken>::make();
    m.renewal_waiters.push_back(std::move(sender));
    result = std::move(receiver);
    start = !std::exchange(m.renewing, true);
  }
  // Spawned apart from this caller, so its cancellation never reaches the renewal.
  if (start) {
    // Fetched first: g++ 12 mishandles a co_await among a call's other temporary arguments.
    auto ex = co_await asio::this_coro::executor;
    io::spawn(ex, Impl::run_renewal(impl_), "access token renewal");
  }
  auto got = co_await result.recv();
  // A receiver that yields nothing, because its sender was dropped, reports a stopped renewal.
  co_return got ? std::move(*got) : AccessToken{AccessToken::Kind::failed, "The sign-in renewal stopped."};
}

// An exception from renew becomes a failed result so the waiters are still answered. Waiters are
// taken and renewing is cleared in one locked step, so a later caller starts a new renewal instead
// of waiting on a finished one.
asio::awaitable<void> Account::Impl::run_renewal(std::shared_ptr<Impl> self) {
  auto& m = *self;
  AccessToken result{AccessToken::Kind::failed, "The sign-in renewal stopped."};
  try {
    result = co_await m.renew();
  } catch (const std::exception& e) {
    result.text = std::string("The sign-in renewal failed: ") + e.what();
  }
  std::vector<io::OneShot<AccessToken>::Sender> waiters;
  {
    std::lock_guard g(m.mu);
    waiters = std::exchange(m.renewal_waiters, {});
    m.renewing = false;
  }
  // A waiter that went away refuses its copy; that is all.
  for (auto& w : waiters) (void)w.send(result);
}

asio::awaitable<AccessToken> Account::Impl::renew() {
  using Kind = AccessToken::Kind;
  auto& m = *this;
  // A renewal that finds its session ended stores nothing and looks again.
  for (;;) {
    std::uint64_t session;
    {
      std::lock_guard g(m.mu);
      // A renewal that finished just before may already have cached a token.
      if (m.fresh(m.now())) co_return AccessToken{Kind::token, m.token->token};
      if (!m.stored.profile) co_return AccessToken{Kind::no_session, {}};
      session = m.session;
    }
    // Read outside the lock. A sign-out in the meantime bumps the session, and the checks after
    // the request catch that.
    auto refresh = read_refresh_token();
    if (!refresh) co_return AccessToken{Kind::no_session, {}};
    auto url = m.service_url("/oauth/token");
    if (!url) co_return AccessToken{Kind::failed, "Could not reach the sign-in service: " + url.error()};
    json body = {
        {"client_id", m.config.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", *refresh}};
    // A 3xx comes back as an answer. If its body is JSON it is judged below like any other error
    // status.
    auto raw = co_await m.call("POST", *url, &body, nullptr, Redirect::answer);
    auto answer = Impl::token_answer(raw, *url);
    if (!answer) co_return AccessToken{Kind::failed, answer.error()};
    const json& j = *answer;
    if (raw->status < 200 || raw->status > 299) {
      // invalid_grant drops the secret and cached token and ends the session, but only if no
      // sign-in or sign-out happened meanwhile. Otherwise the loop starts again with the current
      // session's state.
      if (text_of(j, "error") == "invalid_grant") {
        std::lock_guard g(m.mu);
        if (m.session != session) continue;
        delete_refresh_token();
        m.token.reset();
        m.error = std::string(kSessionEnded);
        co_return AccessToken{Kind::no_session, {}};
      }
      // Other error answers leave the refresh token in place for a later try.
      co_return AccessToken{Kind::failed,
                            text_of(j, "error_description").value_or("Sign-in refresh failed.")};
    }
    auto access = text_of(j, "access_token");
    if (!access) co_return AccessToken{Kind::failed, "No access token."};
    const json* expires_in = j.contains("expires_in") ? &j["expires_in"] : nullptr;
    auto lifetime = token_lifetime(expires_in);
    auto rotated = text_of(j, "refresh_token");
    std::lock_guard g(m.mu);
    // A newer session discards this result, including any rotated refresh token, and loops.
    if (m.session != session) continue;
    // A rotated refresh token replaces the stored one; a failed write is ignored.
    if (rotated) (void)write_refresh_token(*rotated);
    m.token = Impl::Cached{*access, expiry_after(m.now(), lifetime)};
    co_return AccessToken{Kind::token, *access};
  }
}

// The session is captured before the token, so a sign-in or sign-out during the fetch is noticed.
// Products are replaced only from a 2xx JSON object that has a products key. refreshed_at advances
// even on failure, so a failing backend waits out the period.
asio::awaitable<http::Result<void>> Account::refresh() {
  auto& m = *impl_;
  std::uint64_t session;
  {
    std::lock_guard g(m.mu);
    session = m.session;
  }
  auto token = co_await access_token();
  if (token.kind == AccessToken::Kind::no_session) co_return std::unexpected(std::string("Signed out."));
  if (token.kind == AccessToken::Kind::failed) co_return std::unexpected(token.text);
  auto url = fmt::format("{}/me/products?platform={}", m.config.backend_url, kPlatform);
  auto answer = co_await m.call("GET", url, nullptr, &token.text);
  std::optional<json> products;
  if (answer && answer->status >= 200 && answer->status <= 299 && answer->body)
    if (auto j = parse_json(*answer->body); j && j->is_object() && j->contains("products"))
      products = (*j)["products"];
  std::lock_guard g(m.mu);
  // If the session changed, the result is "Signed out." when nobody is signed in now, and success
  // without storing otherwise.
  if (m.session != session) {
    if (!m.stored.profile) co_return std::unexpected(std::string("Signed out."));
    co_return http::Result<void>{};
  }
  if (products) m.stored.products = std::move(*products);
  m.refreshed_at = m.now_ms();
  (void)m.save(m.stored);
  co_return http::Result<void>{};
}

// Signed out is never due, and never refreshed is always due. A wall clock set back before
// refreshed_at keeps it not due. Example: refreshed at 1,000,000 ms, it is due once now exceeds
// 1,300,000.
bool Account::refresh_due() const {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  if (!m.stored.profile) return false;
  if (!m.refreshed_at) return true;
  auto now = m.now_ms();
  return now >= *m.refreshed_at && now - *m.refreshed_at > kRefreshEvery;
}

}  // namespace engine_core::account
