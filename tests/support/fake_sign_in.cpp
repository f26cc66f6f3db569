/*
 * Provides base64url encoding and a TLS fake for the token, sync and products endpoints, whose
 * handlers tests can swap at any time. Each built-in route fetches its current handler under the
 * mutex and then calls it. The static helpers build the unsigned tokens, JSON responses and PKCE
 * challenges that tests compare against.
 */
#include "fake_sign_in.hpp"

#include <openssl/evp.h>

namespace test_support {

// Bits are shifted into acc and emitted six at a time, with a final partial group padded with zero
// bits. For "Ma": 8 bits give one char with 2 bits left, 10 bits give another with 4 left, and the
// tail gives a third, so 3 chars. At most 13 bits are ever pending, so bits shifted out of the 32
// are never needed.
std::string b64url(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// ca_ is declared before server_, so it exists when server_ is built from a certificate it issues
// for 127.0.0.1.
FakeSignIn::FakeSignIn() : server_(ca_.issue({"127.0.0.1"})) {
  code_ = [](const FakeRequest&) { return json(200, signed_in_answer()); };
  refresh_ = [](const FakeRequest&) {
    return json(200, {{"access_token", "at-renewed"}, {"expires_in", 3600}});
  };
  sync_ = [](const FakeRequest&) { return json(200, nlohmann::json::object()); };
  products_ = [](const FakeRequest&) { return json(200, {{"products", {"studio"}}}); };
  // Both grants share one path. A body that is not a JSON object, or has any other grant_type,
  // goes to the refresh handler.
  server_.route("POST", "/oauth/token", [this](const FakeRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    bool code = body.is_object() && body.value("grant_type", "") == "authorization_code";
    // get copies the handler under the lock and the call runs outside it. A concurrent on_* call
    // cannot change a handler mid-request, and a slow handler does not block replacements.
    return get(code ? code_ : refresh_)(r);
  });
  server_.route("POST", "/auth/sync", [this](const FakeRequest& r) { return get(sync_)(r); });
  server_.route("GET", "/me/products", [this](const FakeRequest& r) { return get(products_)(r); });
}

std::string FakeSignIn::domain() const { return "127.0.0.1:" + std::to_string(server_.port()); }
std::string FakeSignIn::backend() const { return "https://" + domain(); }

std::map<std::string, std::string> FakeSignIn::engine_env() const {
  return {
      {"ZORVELLE_AUTH0_DOMAIN", domain()},
      {"ZORVELLE_AUTH0_CLIENT_ID", "cid-e2e"},
      {"ZORVELLE_AUTH0_AUDIENCE", "https://api.zorvelle.test"},
      {"ZORVELLE_BACKEND_URL", backend()},
      {"ZORVELLE_TEST_EXTRA_CA_FILE", ca().ca_file().string()},
  };
}

// Returns a copy so the caller holds its own handler after the lock is released.
FakeRoute FakeSignIn::get(const FakeRoute& r) const {
  std::lock_guard g(mu_);
  return r;
}
void FakeSignIn::on_code(FakeRoute r) {
  std::lock_guard g(mu_);
  code_ = std::move(r);
}
void FakeSignIn::on_refresh(FakeRoute r) {
  std::lock_guard g(mu_);
  refresh_ = std::move(r);
}
void FakeSignIn::on_sync(FakeRoute r) {
  std::lock_guard g(mu_);
  sync_ = std::move(r);
}
void FakeSignIn::on_products(FakeRoute r) {
  std::lock_guard g(mu_);
  products_ = std::move(r);
}

void FakeSignIn::route(std::string method, std::string path, FakeRoute r) {
  server_.route(std::move(method), std::move(path), std::move(r));
}

// Matches the path exactly. Query strings or other spellings of the path do not match.
std::vector<FakeRequest> FakeSignIn::requests(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

// Bodies that are not JSON objects are skipped, as are bodies whose grant_type differs.
std::vector<nlohmann::json> FakeSignIn::token_bodies(std::string_view grant) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests("/oauth/token")) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("grant_type", "") == grant) out.push_back(std::move(body));
  }
  return out;
}

std::string FakeSignIn::id_token(const nlohmann::json& claims) {
  // Only the header and claims are encoded. The third segment is a fixed string, not derived from
  // the other two.
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2lnbmF0dXJl";
}

FakeResponse FakeSignIn::json(unsigned status, const nlohmann::json& body) {
  return FakeResponse::text(status, body.dump()).header("content-type", "application/json");
}

// SHA-256 gives 32 bytes, which encode to 43 characters with no padding.
std::string FakeSignIn::s256(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return b64url(std::string_view(reinterpret_cast<const char*>(md), len));
}

nlohmann::json FakeSignIn::signed_in_answer() {
  return {
      {"access_token", "at-signed-in"},
      {"id_token", id_token({{"sub", "auth0|ada"}, {"name", "Ada Lovelace"}, {"email", "ada@example.com"}})},
      {"refresh_token", "rt-1"},
      {"expires_in", 3600},
      {"token_type", "Bearer"}};
}

}  // namespace test_support
