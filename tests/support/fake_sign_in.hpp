#pragma once
// The sign-in service and the maker's backend as one fake HTTPS server on loopback, with
// a test CA of its own. The token endpoint answers the code grant and the refresh grant
// separately; every answer can be replaced.
#include "fake_http_server.hpp"
#include "test_ca.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Base64 with the URL-safe alphabet and no padding, as JWT segments are written.
std::string b64url(std::string_view in);

class FakeSignIn {
 public:
  FakeSignIn();

  const TestCa& ca() const { return ca_; }
  std::string domain() const;   // "127.0.0.1:<port>", for ZORVELLE_AUTH0_DOMAIN
  std::string backend() const;  // "https://127.0.0.1:<port>", for ZORVELLE_BACKEND_URL
  // What an engine process needs to sign in here and trust the test CA (client id "cid-e2e",
  // audience "https://api.zorvelle.test").
  std::map<std::string, std::string> engine_env() const;

  void on_code(FakeRoute r);      // POST /oauth/token, grant_type authorization_code
  void on_refresh(FakeRoute r);   // POST /oauth/token, grant_type refresh_token
  void on_sync(FakeRoute r);      // POST /auth/sync
  void on_products(FakeRoute r);  // GET /me/products
  // Any other route of the backend (an exact path; `method` empty: any method).
  void route(std::string method, std::string path, FakeRoute r);

  std::vector<FakeRequest> requests(std::string_view path) const;
  std::size_t open_connections() const { return server_.open_connections(); }
  std::vector<nlohmann::json> token_bodies(std::string_view grant) const;

  // An unsigned JWT carrying `claims`.
  static std::string id_token(const nlohmann::json& claims);
  static FakeResponse json(unsigned status, const nlohmann::json& body);
  // What a client should send as the PKCE challenge for `verifier` (S256).
  static std::string s256(std::string_view verifier);
  // The default answer to a code grant: Ada Lovelace with a refresh token.
  static nlohmann::json signed_in_answer();

 private:
  FakeRoute get(const FakeRoute& r) const;
  TestCa ca_;
  FakeHttpServer server_;
  mutable std::mutex mu_;
  FakeRoute code_, refresh_, sync_, products_;
};

}  // namespace test_support
