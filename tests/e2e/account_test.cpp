// The account, black-box: the real engine signs in against a fake sign-in service and
// backend over TLS (test CA), with the test playing the browser.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const fs::path kBinary = ZORVELLE_ENGINE_BIN;

std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string q = url.substr(url.find('?') + 1);
  for (std::size_t start = 0;;) {
    auto amp = q.find('&', start);
    auto pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string::npos) return out;
    start = amp + 1;
  }
}

// Returns the value of the first pair with this key, or an empty string when there is none.
std::string param(const std::string& url, std::string_view name) {
  for (auto& [k, v] : query_of(url))
    if (k == name) return v;
  return {};
}

// Rebuilds, byte for byte, the HTML page the engine answers a browser with; success picks the card
// colour. Title and text go in as given, so a caller checking an escaped name passes the escaped
// form.
std::string page(std::string_view title, std::string_view text, bool success) {
  return std::string(
             "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
             "content=\"width=device-width,initial-scale=1\"><title>Zorvelle</title><style>body{margin:0;"
             "min-height:100vh;display:grid;place-items:center;background:#0b0c10;color:#f6f1e8;font-family:"
             "system-ui,sans-serif}.card{background:") +
         (success ? "#3ee6a8" : "#ff6b81") +
         ";color:#101116;border-radius:32px;padding:48px 44px;max-width:440px;margin:16px}h1{font-size:40px;"
         "line-height:.95;letter-spacing:-.04em;margin:0 0 14px;font-weight:800}p{margin:0;font-size:16px;"
         "line-height:1.55;opacity:.8}.dots{display:flex;gap:6px;margin-bottom:28px}.dots i{width:14px;"
         "height:14px;border-radius:50%;background:#101116;opacity:.85}</style></head><body><div "
         "class=\"card\"><div class=\"dots\"><i></i><i></i><i></i><i></i></div><h1>" +
         std::string(title) + "</h1><p>" + std::string(text) + "</p></div></body></html>";
}

// The title of every failed sign-in page.
constexpr std::string_view kStopped = "Sign-in stopped";
constexpr std::string_view kAllSet =
    "You can close this tab. Every Zorvelle app on this computer now uses this account.";
constexpr std::string_view kExpired = "This sign-in link has expired. Start again from Zorvelle Hub.";

// Owns one engine under test: a fresh temporary home, a free port, the hub client's secret and the
// running process. Destroying it stops the process first and only then deletes the home.
class Engine {
 public:
  explicit Engine(const FakeSignIn& fake) : home_(make_temp_dir()), port_(free_port()) {
    // The client must be registered before the engine starts, because its secret is read from the
    // file this writes.
    auto r = run_engine(kBinary, {"register-client", "hub"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    secret_ = engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients/hub.json"))
                  .value()
                  .secret;
    auto env = fake.engine_env();
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<EngineProcess>(kBinary, std::vector<std::string>{"--stay"}, home_, env);
    // Waits until the port opens or the process exits. A process that has exited throws at once
    // instead of waiting out the timeout.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }
  ~Engine() {
    proc_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  HeaderList hub() const {
    return {{"host", "127.0.0.1:" + std::to_string(port_)},
            {"x-engine-api", "1"},
            {"authorization", "Bearer " + secret_}};
  }
  HttpResponse call(std::string_view method, std::string_view target, HeaderList headers = {},
                    std::string_view body = {}) const {
    // Empty headers mean the hub's. A request without authorization has to go through http_call
    // directly, as callback does.
    if (headers.empty()) headers = hub();
    return http_call(port_, method, target, headers, body);
  }
  json account() const { return json::parse(call("GET", "/engine/v1/account").body); }
  // Starts a sign-in: the authorize URL.
  std::string begin() const {
    auto res = call("POST", "/engine/v1/account/sign-in");
    if (res.status != 200) throw std::runtime_error("sign-in refused: " + res.body);
    return json::parse(res.body)["url"];
  }
  // The browser coming back.
  HttpResponse callback(const std::string& query) const {
    // Only the host header is sent, as a browser would send it, with no engine API header or
    // bearer token.
    return http_call(port_, "GET", "/engine/v1/auth/callback?" + query,
                     {{"host", "127.0.0.1:" + std::to_string(port_)}});
  }
  // A whole sign-in in one step: begin, then the browser coming back with code c1 and the state
  // from the authorize URL.
  HttpResponse sign_in() const { return callback("code=c1&state=" + param(begin(), "state")); }

  // Opens the event stream as the hub and reads past the app.connected greeting and the blank line
  // that ends it, so the next frame read is a later event. Throws if the stream is refused.
  std::unique_ptr<HttpConn> stream() const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", hub()));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }

  unsigned short port() const { return port_; }
  fs::path account_file() const { return home_ / ".zorvelle/engine/account.json"; }
  fs::path secret_file() const { return home_ / ".local/share/zorvelle-secrets/secrets.json"; }
  // A missing secrets file reads as an empty string, so searches in it find nothing.
  std::string secrets() const { return fs::exists(secret_file()) ? read_file(secret_file()) : std::string(); }

 private:
  fs::path home_;
  unsigned short port_;
  std::string secret_;
  std::unique_ptr<EngineProcess> proc_;
};

// The data of the next "account" event on a stream.
json next_account_event(HttpConn& c) {
  // Blocks until an account frame arrives, skipping frames of any other event. The JSON after
  // "data: " holds the account under its "data" member.
  for (;;) {
    auto frame = c.read_until("\n\n");
    if (frame.starts_with("event: account\n"))
      return json::parse(frame.substr(frame.find("data: ") + 6))["data"];
  }
}

// Tokens that are stale as soon as they come, so that every token call renews.
void expire_at_once(FakeSignIn& fake) {
  // With expires_in at 0 on both the code answer and every refresh answer, no access token is ever
  // fresh. Each token request therefore makes the engine call the refresh route.
  auto answer = FakeSignIn::signed_in_answer();
  answer["expires_in"] = 0;
  fake.on_code([answer](const FakeRequest&) { return FakeSignIn::json(200, answer); });
  fake.on_refresh([](const FakeRequest&) {
    return FakeSignIn::json(200, {{"access_token", "at-renewed"}, {"expires_in", 0}});
  });
}

TEST(AccountE2E, SignInStoresTheAccountAndKeepsTheSecretsOutOfFilesAndApps) {
  FakeSignIn fake;
  Engine e(fake);
  // The stream is opened before begin so that the signingIn event is not missed.
  auto events = e.stream();
  auto url = e.begin();
  EXPECT_TRUE(next_account_event(*events)["signingIn"]);

  EXPECT_TRUE(url.starts_with("https://" + fake.domain() + "/authorize?"));
  std::vector<std::string> names;
  for (auto& [k, v] : query_of(url)) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "audience",
                                      "state", "code_challenge", "code_challenge_method"}));
  const std::string redirect = "http://127.0.0.1:" + std::to_string(e.port()) + "/engine/v1/auth/callback";

  // The title uses the first word of the profile's name, here Ada from "Ada Lovelace".
  auto res = e.callback("code=the-code&state=" + param(url, "state"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, page("You're in, Ada.", kAllSet, true));

  // Exactly one code exchange was sent. Its verifier is random, so it is copied from the request
  // itself, and the next check ties it to the challenge.
  auto exchange = fake.token_bodies("authorization_code");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0], json({{"client_id", "cid-e2e"},
                               {"code", "the-code"},
                               {"code_verifier", exchange[0]["code_verifier"]},
                               {"grant_type", "authorization_code"},
                               {"redirect_uri", redirect}}));
  // The S256 hash of the verifier must equal the code_challenge sent in the authorize URL.
  EXPECT_EQ(FakeSignIn::s256(exchange[0]["code_verifier"].get<std::string>()), param(url, "code_challenge"));
  auto sync = fake.requests("/auth/sync");
  ASSERT_EQ(sync.size(), 1u);
  // The profile is synced once to the backend with the new access token, and products are fetched
  // once.
  EXPECT_EQ(sync[0].headers.get("authorization"), "Bearer at-signed-in");
  EXPECT_EQ(sync[0].body,
            R"({"email":"ada@example.com","name":"Ada Lovelace","picture":null,"sub":"auth0|ada"})");
  EXPECT_EQ(fake.requests("/me/products").size(), 1u);

  auto s = e.account();
  EXPECT_EQ(s["signedIn"], true);
  EXPECT_EQ(s["session"], "active");
  EXPECT_EQ(s["signingIn"], false);
  EXPECT_EQ(s["products"], json({"studio"}));
  EXPECT_EQ(s["user"], json({{"email", "ada@example.com"},
                             {"name", "Ada Lovelace"},
                             {"picture", nullptr},
                             {"sub", "auth0|ada"}}));
  EXPECT_EQ(s["backendUrl"], fake.backend());

  // The account file holds only the profile, the products and linkRequired, with no token in it.
  EXPECT_EQ(
      read_file(e.account_file()),
      "{\n  \"profile\": {\n    \"sub\": \"auth0|ada\",\n    \"name\": \"Ada Lovelace\",\n    \"email\": "
      "\"ada@example.com\",\n    \"picture\": null\n  },\n  \"products\": [\n    \"studio\"\n  ],\n  "
      "\"linkRequired\": null\n}");
  // The refresh token rt-1 is kept in the secrets file instead, readable and writable by its owner
  // only.
  EXPECT_NE(e.secrets().find("\"rt-1\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(e.secret_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto token = e.call("GET", "/engine/v1/account/token");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(json::parse(token.body), json({{"accessToken", "at-signed-in"}, {"backendUrl", fake.backend()}}));
}

TEST(AccountE2E, CallbackCases) {
  FakeSignIn fake;
  Engine e(fake);
  // Builds the default code answer with an id token that carries the given name.
  auto with_name = [](json name) {
    auto a = FakeSignIn::signed_in_answer();
    a["id_token"] = FakeSignIn::id_token({{"sub", "auth0|x"}, {"name", name}, {"email", "x@example.com"}});
    return a;
  };
  auto no_refresh = FakeSignIn::signed_in_answer();
  no_refresh.erase("refresh_token");
  // pending uses the state from the latest begin, unknown uses a 64-character state the engine
  // never issued, and none sends no state at all.
  enum class State { pending, unknown, none };
  struct Case {
    std::string name;
    std::string query;  // without the state
    State state;
    json code_answer;  // null: the default
    unsigned sync_status = 200;
    json sync_body = json::object();
    std::string title, text;
    bool success;
    json error;       // the account's error afterwards
    bool signing_in;  // the other sign-in still under way
    json more;        // further members the summary must have
  };
  std::vector<Case> cases = {
      {"refused with description", "error=access_denied&error_description=You+said+no.", State::pending,
       nullptr, 200, json::object(), std::string(kStopped), "You said no.", false, "You said no.", false,
       json::object()},
      {"refused, unknown state", "error=access_denied&error_description=Nope.", State::unknown, nullptr, 200,
       json::object(), std::string(kStopped), "Nope.", false, nullptr, true, json::object()},
      {"refused without description", "error=access_denied", State::none, nullptr, 200, json::object(),
       std::string(kStopped), "access_denied", false, nullptr, true, json::object()},
      {"no code", "", State::pending, nullptr, 200, json::object(), std::string(kStopped),
       "The sign-in answer was incomplete. Start again from Zorvelle Hub.", false, nullptr, true,
       json::object()},
      {"code, unknown state", "code=c", State::unknown, nullptr, 200, json::object(), std::string(kStopped),
       std::string(kExpired), false, nullptr, true, json::object()},
      {"exchange refused", "code=c", State::pending,
       json{{"error", "invalid_grant"}, {"error_description", "Bad code."}}, 200, json::object(),
       std::string(kStopped), "Bad code.", false, "Bad code.", false, json::object()},
      {"no profile", "code=c", State::pending, json{{"access_token", "a"}, {"id_token", "x.@@.y"}}, 200,
       json::object(), std::string(kStopped), "The sign-in service sent no profile.", false,
       "The sign-in service sent no profile.", false, json::object()},
      {"no refresh token", "code=c", State::pending, no_refresh, 200, json::object(), "You're in, Ada.",
       std::string(kAllSet), true, nullptr, true, json{{"sessionOnly", true}}},
      {"link required", "code=c", State::pending, nullptr, 409, json{{"error", "link_required"}},
       "You're in, Ada.", std::string(kAllSet), true, nullptr, true,
       json{{"linkRequired", {{"connections", nullptr}}}, {"sessionOnly", false}}},
      {"empty name", "code=c", State::pending, with_name(""), 200, json::object(), "You're in.",
       std::string(kAllSet), true, nullptr, true, json::object()},
      {"name escaped", "code=c", State::pending, with_name("<b>A&B x"), 200, json::object(),
       "You're in, &lt;b&gt;A&amp;B.", std::string(kAllSet), true, nullptr, true, json::object()},
  };
  // Every case runs against the same engine; the sign-out at the end of the loop clears what the
  // case left before the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.code_answer.is_null() ? FakeSignIn::signed_in_answer() : c.code_answer;
    fake.on_code([answer](const FakeRequest&) { return FakeSignIn::json(200, answer); });
    // The handler holds a reference to c, which stays alive until the callback below has run.
    fake.on_sync([&c](const FakeRequest&) { return FakeSignIn::json(c.sync_status, c.sync_body); });
    // Two sign-ins under way: a failure for a pending state ends both.
    e.begin();
    // The second begin's state is the one answered; the first sign-in is the other one whose
    // signingIn the case checks.
    auto state = param(e.begin(), "state");
    std::string query = c.query;
    if (c.state != State::none) {
      auto st = c.state == State::pending ? state : std::string(64, 'a');
      // The '&' is added only when the query already has something, so the "no code" case sends
      // just the state.
      if (!query.empty()) query += '&';
      query += "state=" + st;
    }
    auto res = e.callback(query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, page(c.title, c.text, c.success));
    auto s = e.account();
    // In the table, only the refusal with a description, the refused exchange and the missing
    // profile record an error and leave signingIn false. The other cases keep the other sign-in
    // under way with no error.
    EXPECT_EQ(s["error"], c.error);
    EXPECT_EQ(s["signingIn"], c.signing_in);
    for (auto& [k, v] : c.more.items()) EXPECT_EQ(s[k], v) << k;
    // Without a refresh token, nothing starting with rt- may reach the secrets file.
    if (c.name == "no refresh token") {
      EXPECT_EQ(e.secrets().find("rt-"), std::string::npos);
    }
    // A state is good for one callback only: replaying the query of a successful sign-in gets the
    // expired-link page.
    if (c.success) {
      // The same state again is spent.
      auto again = e.callback(query);
      EXPECT_EQ(again.body, page(kStopped, kExpired, false));
    }
    e.call("POST", "/engine/v1/account/sign-out");
  }
}

TEST(AccountE2E, TokenAndRefreshRoutesReportEachOutcome) {
  FakeSignIn fake;
  Engine e(fake);
  // With no session, a refresh answers 502 refresh_failed, unlike the 401 the token route gives
  // further down.
  auto refresh = e.call("POST", "/engine/v1/account/refresh");
  EXPECT_EQ(refresh.status, 502);
  EXPECT_EQ(refresh.body, R"({"error":{"code":"refresh_failed","message":"Signed out."}})");

  expire_at_once(fake);
  // After this sign-in, every token request has to renew.
  ASSERT_EQ(e.sign_in().status, 200);

  fake.on_refresh([](const FakeRequest&) {
    return FakeSignIn::json(500, {{"error", "server_error"}, {"error_description", "Tenant is down."}});
  });
  // A server error from the sign-in service fails this one request with its description but keeps
  // the session active.
  auto failed = e.call("GET", "/engine/v1/account/token");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":{"code":"token_failed","message":"Tenant is down."}})");
  EXPECT_EQ(e.account()["session"], "active");

  fake.on_refresh([](const FakeRequest&) { return FakeSignIn::json(403, {{"error", "invalid_grant"}}); });
  // The stream is opened before the refused renewal so that its account event is caught.
  auto events = e.stream();
  auto refused = e.call("GET", "/engine/v1/account/token");
  // A refused refresh ends the session. The token route answers 401, an expired session is
  // announced with signedIn still true, and the refresh token is removed from the secrets file.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":"signed_out","message":"Sign in to Zorvelle first."}})");
  auto announced = next_account_event(*events);
  EXPECT_EQ(announced["session"], "expired");
  EXPECT_EQ(announced["error"], "Your session ended. Sign in again.");
  EXPECT_EQ(announced["signedIn"], true);
  EXPECT_EQ(e.secrets().find("rt-1"), std::string::npos);
}

TEST(AccountE2E, SignOutEndsTheSessionEvenDuringARenewal) {
  FakeSignIn fake;
  Engine e(fake);
  expire_at_once(fake);
  ASSERT_EQ(e.sign_in().status, 200);
  // The gate holds the refresh answer until it is opened, so the renewal is still in flight when
  // the sign-out is sent.
  auto signed_out = std::make_shared<test_support::FakeGate>();
  fake.on_refresh([signed_out](const FakeRequest&) {
    auto r = FakeSignIn::json(
        200, {{"access_token", "at-late"}, {"refresh_token", "rt-late"}, {"expires_in", 3600}});
    r.release = signed_out;  // the answer waits for the sign-out
    return r;
  });
  auto before = fake.token_bodies("refresh_token").size();
  HttpResponse token;
  // The token request runs on its own thread because it blocks until the gate opens.
  std::thread slow([&] { token = e.call("GET", "/engine/v1/account/token"); });
  // The sign-out is sent only once the fake has received the refresh request, so the two really
  // overlap.
  bool arrived = eventually([&] { return fake.token_bodies("refresh_token").size() > before; });
  auto out = e.call("POST", "/engine/v1/account/sign-out");
  // The gate must open before join, or the thread would wait on the held answer forever.
  signed_out->open();
  slow.join();
  // arrived is checked only after join: a failing ASSERT returns, and destroying a thread that is
  // still joinable ends the program.
  ASSERT_TRUE(arrived);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(json::parse(out.body),
            json({{"logoutUrl", "https://" + fake.domain() +
                                    "/v2/logout?client_id=cid-e2e&returnTo=http%3A%2F%2F127.0.0.1%3A" +
                                    std::to_string(e.port()) + "%2Fengine%2Fv1%2Fauth%2Fsigned-out"}}));
  // The late renewal's tokens are dropped. The waiting token request gets 401, and no account file
  // or rt- token is left.
  EXPECT_EQ(token.status, 401);
  EXPECT_FALSE(fs::exists(e.account_file()));
  EXPECT_EQ(e.secrets().find("rt-"), std::string::npos);
  auto s = e.account();
  EXPECT_EQ(s["session"], "signed_out");
  EXPECT_EQ(s["user"], nullptr);
  EXPECT_EQ(s["products"], nullptr);

  // The signed-out page is also served for a localhost host, with no engine headers.
  auto bye = http_call(e.port(), "GET", "/engine/v1/auth/signed-out",
                       {{"host", "localhost:" + std::to_string(e.port())}});
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.body, page("Signed out.", "You can close this tab.", true));
}

}  // namespace

// Returns a copy of the headers with one more header appended.
HeaderList with(HeaderList headers, std::pair<std::string, std::string> extra) {
  headers.push_back(std::move(extra));
  return headers;
}

TEST(AccountE2E, EveryFileAndFolderTheEngineMakesIsPrivateUnderAnOpenMask) {
  FakeSignIn fake;
  // A umask of 022 would leave new files group- and world-readable. The engine inherits it when it
  // starts, and the test's own mask is restored right after.
  auto old_mask = ::umask(022);  // the engine inherits it, as from a login shell
  std::optional<Engine> e;
  e.emplace(fake);
  ::umask(old_mask);
  ASSERT_EQ(e->sign_in().status, 200);
  // The expected list below includes llm.json and usage/tokens.json, which these two calls touch.
  ASSERT_EQ(e->call("POST", "/engine/v1/llm/active", with(e->hub(), {"content-type", "application/json"}),
                    R"({"model":null})")
                .status,
            200);
  ASSERT_EQ(e->call("DELETE", "/engine/v1/usage").status, 200);
  // Two levels above account.json is the .zorvelle folder, which holds every file the engine
  // makes.
  auto data = e->account_file().parent_path().parent_path();
  for (auto made : {"engine/account.json", "engine/llm.json", "engine/usage/tokens.json",
                    "engine/logs/engine.log", "engine/clients/hub.json"})
    EXPECT_TRUE(fs::exists(data / made)) << made;
  // lstat reports a symbolic link's own mode, not the mode of its target.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  // Every folder under it must be 0700 and every other entry 0600, whatever the mask allowed.
  for (const auto& entry : fs::recursive_directory_iterator(data))
    EXPECT_EQ(mode(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  EXPECT_EQ(mode(e->secret_file()), 0600u);
}

TEST(AccountE2E, ADamagedSecretStoreIsSetAsideAndTheNextSignInKeepsItsSession) {
  FakeSignIn fake;
  Engine e(fake);
  // A truncated JSON document that the store cannot parse.
  write_file(e.secret_file(), "{\"Zorvelle Engine\":");
  ASSERT_EQ(e.sign_in().status, 200);
  auto account = e.account();
  EXPECT_EQ(account["signedIn"], true);
  EXPECT_EQ(account["sessionOnly"], false);
  // The damaged file is kept beside the store as secrets.json.bad, byte for byte. A fresh store
  // takes the new refresh token, so the session is not session-only.
  EXPECT_EQ(read_file(e.secret_file().string() + ".bad"), "{\"Zorvelle Engine\":");
  EXPECT_NE(e.secrets().find("rt-"), std::string::npos);
  // Four parents up from secrets.json is the home folder, whose engine log is read here.
  auto log = engine_log(e.secret_file().parent_path().parent_path().parent_path().parent_path());
  EXPECT_NE(log.find(" secure storage: secrets.json was damaged; kept as secrets.json.bad, starting empty\n"),
            std::string::npos)
      << log;
}
