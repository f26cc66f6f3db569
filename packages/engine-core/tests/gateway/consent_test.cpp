// Token forms, PKCE, user codes, token minting, the Hub's view and installing a downloaded
// registry, on an in-memory (or temp-folder) gateway driven by a fake clock.
#include "registry_fixture.hpp"
#include "temp_home.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/gateway/consent.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace engine_core::gateway;
using nlohmann::json;
using namespace std::chrono_literals;

// The tests' registry signer: SetUp installs its key as the registry key, and signed_file signs
// with it.
const test_support::CatalogSigner consent_signer(31);

TEST(Pkce, VerifierMatchesOnlyItsOwnChallengeWithinTheLengths) {
  // RFC 7636, appendix B.
  EXPECT_TRUE(pkce_matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(pkce_matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cN"));
  EXPECT_FALSE(pkce_matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-c"));
  struct Case {
    std::size_t length;
    bool matches;
  };
  // Verifiers of 43 to 128 characters match; 42 and 129 don't, even with a correct challenge.
  for (auto c : {Case{42, false}, Case{43, true}, Case{128, true}, Case{129, false}}) {
    std::string verifier(c.length, 'v');
    // The challenge is the base64url SHA-256 of the verifier, so the length is the only thing that
    // can fail.
    EXPECT_EQ(pkce_matches(verifier, test_support::b64url_sha256(verifier)), c.matches) << c.length;
  }
}

TEST(TokenForms, PrefixAndFortyThreeUrlSafeCharacters) {
  const std::regex form("zor_(at|rt)_[A-Za-z0-9_-]{43}");
  std::set<std::string> seen;
  for (std::string_view prefix : {"zor_at_", "zor_rt_"})
    for (int i = 0; i < 20; ++i) {
      auto t = new_token(prefix);
      EXPECT_TRUE(t.starts_with(prefix)) << t;
      // Seven prefix characters plus 43 give 50.
      EXPECT_EQ(t.size(), 50u);
      EXPECT_TRUE(std::regex_match(t, form)) << t;
      seen.insert(t);
    }
  // 40 draws, 40 distinct tokens.
  EXPECT_EQ(seen.size(), 40u);
}

TEST(TokenForms, RandomBytesAreUuidShapedBlocks) {
  // Each whole 16-byte block has version nibble 4 in byte 6 and variant bits 10 in byte 8; a tail
  // short of 16 bytes (all of n=6, the last byte of 17, the last 8 of 40) is not checked.
  for (std::size_t n : {0u, 6u, 16u, 17u, 32u, 40u}) {
    auto bytes = random_bytes(n);
    ASSERT_EQ(bytes.size(), n);
    for (std::size_t block = 0; block + 16 <= n; block += 16) {
      EXPECT_EQ(static_cast<unsigned char>(bytes[block + 6]) >> 4, 4) << n;
      EXPECT_EQ(static_cast<unsigned char>(bytes[block + 8]) >> 6, 2) << n;
    }
  }
}

TEST(UserCode, ThreeAndThreeFromTheAlphabet) {
  // The alphabet is 32 characters with no I, O, 0 or 1.
  const std::regex form("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{3}-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{3}");
  std::set<char> letters;
  for (int i = 0; i < 400; ++i) {
    auto code = user_code();
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    for (char c : code) letters.insert(c);
  }
  // 400 codes of 6 characters must use more than 20 of the 32 characters.
  EXPECT_GT(letters.size(), 20u) << "the codes must spread over the alphabet";
}

// take_refresh removes one unexpired entry with the hash, at now 100. An entry expiring at 100 is
// used up and stays listed. In the third case h/500 is taken and h/99 stays, leaving 2. An empty
// list takes nothing.
TEST(Refresh, TakesOnlyUnexpiredEntriesOfTheHash) {
  struct Case {
    std::vector<RefreshEntry> list;
    bool taken;
    std::size_t left;
  };
  const Case cases[] = {
      {{{"h", 101}}, true, 0},
      {{{"h", 100}}, false, 1},  // expires at now: used up
      {{{"x", 500}, {"h", 500}, {"h", 99}}, true, 2},
      {{}, false, 0},
  };
  // `auto c` copies the case, since take_refresh changes its list.
  for (auto c : cases) {
    EXPECT_EQ(take_refresh(c.list, "h", 100), c.taken);
    EXPECT_EQ(c.list.size(), c.left);
  }
}

TEST(Mint, KeepsTheFiveNewestRefreshTokensAndTheGrantsCounters) {
  GatewayState state;
  const std::int64_t now = 1'000'000;
  // Expired at now, so the first mint sweeps it.
  state.tokens["old"] = AccessEntry{"a", "u", {"chat"}, now};  // expired at now: swept
  std::vector<std::string> refresh;
  for (int i = 0; i < 6; ++i) {
    // Six mints at now to now+5; the scopes come back joined by a space.
    auto answer = mint_tokens(state, "u", "a", {"chat", "images"}, now + i);
    EXPECT_EQ(answer["expires_in"], 3600);
    EXPECT_EQ(answer["token_type"], "Bearer");
    EXPECT_EQ(answer["scope"], "chat images");
    refresh.push_back(answer["refresh_token"]);
    // Counters set after the first mint must survive the five later mints.
    if (i == 0) {
      state.grants["u"]["a"].day = "1970-01-01";
      state.grants["u"]["a"].requests_today = 7;
    }
  }
  EXPECT_FALSE(state.tokens.contains("old"));
  EXPECT_EQ(state.tokens.size(), 6u);
  const Grant& g = state.grants["u"]["a"];
  // allowed_at stays at the first mint's time, and requests_today keeps the 7.
  EXPECT_EQ(g.allowed_at, now);
  EXPECT_EQ(g.requests_today, 7u);
  ASSERT_EQ(g.refresh.size(), 5u);
  // Only the five newest refresh tokens stay: the first one minted is dropped and the last expires
  // kRefreshLifetimeMs after now+5.
  EXPECT_EQ(g.refresh.front().hash, token_hash(refresh[1])) << "the first connection's token is gone";
  EXPECT_EQ(g.refresh.back().exp, now + 5 + kRefreshLifetimeMs);

  mint_tokens(state, "u", "a", {}, now + 10);
  EXPECT_TRUE(state.grants["u"]["a"].scopes.empty()) << "the scopes are replaced";
}

TEST(RegistryQuery, SortedUniqueAtMostFiftyEscaped) {
  // No ids means no query string at all.
  EXPECT_EQ(registry_url("https://b.example", public_ids({})), "https://b.example/apps/registry");
  EXPECT_EQ(registry_url("https://b.example", public_ids({"c", "a", "b", "a"})),
            "https://b.example/apps/registry?public=a,b,c");
  // Ids given straight to registry_url keep their order and are percent-escaped: & = space # % and
  // comma are escaped, while the unreserved - . _ ~ stay; the commas between ids are left as they
  // are.
  EXPECT_EQ(registry_url("https://b.example", {"x&admin=1", "a b#c", "%2C,", "Ok-._~9"}),
            "https://b.example/apps/registry?public=x%26admin%3D1,a%20b%23c,%252C%2C,Ok-._~9");
  std::vector<std::string> sixty;
  // Made in reverse, id-59 down to id-00; public_ids sorts them and keeps the first 50, id-00 to
  // id-49.
  for (int i = 0; i < 60; ++i) sixty.push_back(fmt::format("id-{:02}", 59 - i));
  auto fifty = public_ids(sixty);
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.front(), "id-00");
  EXPECT_EQ(fifty.back(), "id-49");
}

class GatewayView : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registries signed by consent_signer verify for this fixture; TearDown clears the override so
    // other tests see the default key.
    set_registry_key_override(consent_signer.key_base64());
    // A fixed wall time keeps utc_day and ages the same on every run.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  }
  void TearDown() override { set_registry_key_override(std::nullopt); }

  std::shared_ptr<Gateway> make(std::optional<std::filesystem::path> dir = std::nullopt) {
    Gateway::Options o;
    o.clock = clock;
    return std::make_shared<Gateway>(
        std::move(dir), [this](std::string_view k, json) { events.emplace_back(k); }, std::move(o));
  }

  std::int64_t now() const { return static_cast<std::int64_t>(platform::unix_ms(clock->wall_now())); }

  static json payload(std::string user, std::vector<nlohmann::ordered_json> apps) {
    // Expires at 4,000,000,000,000 ms, far after the clock's 1,700,000,000,000, so these
    // registries stay valid.
    return test_support::registry_payload(std::move(user), 4'000'000'000'000, std::move(apps));
  }
  static nlohmann::ordered_json app(std::string id, std::string access = "public") {
    auto a = test_support::registry_app(std::move(id), "App", "web", {"https://app.example"}, {"chat"});
    a["access"] = std::move(access);
    return a;
  }
  static SignedRegistry signed_file(const json& payload) {
    auto text = payload.dump();
    // The signature covers the exact dumped text, which is stored as the payload.
    return SignedRegistry{text, test_support::base64(consent_signer.signature(text, kRegistrySignedPrefix))};
  }

  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  std::vector<std::string> events;
};

TEST_F(GatewayView, FreshStateWritesEveryMemberInOrder) {
  // A fresh gateway writes every member in this fixed order, with port 48488; signed is true
  // because the override key is usable.
  EXPECT_EQ(state_json(make()->view()),
            R"({"enabled":false,"running":false,"port":48488,"error":null,"userId":null,"registry":null,)"
            R"("registryError":null,"grants":[],"pending":[],"publicClientIds":[],"signed":true})");
  // An override that is not a usable key turns signed_ off.
  set_registry_key_override("not a key");
  EXPECT_FALSE(make()->view().signed_);
}

// Only the served account's grants show: pub, priv and gone, not someone-else's. A count from an
// earlier UTC day shows 0, so pub shows 0 and priv its 4. The public ids are gone and pub, sorted;
// private priv is left out. Waiting requests show until 300,000 ms old: young at 299,999 shows and
// old at exactly 300,000 doesn't, allowed isn't waiting, and unknown shows with no name since the
// registry lacks its app.
TEST_F(GatewayView, ShowsOnlyTheServedAccountAndWaitingRequestsUnderTheirLifetime) {
  auto gw = make(std::nullopt);
  {
    auto l = gw->lock();
    l->account = "u";
    l->running = true;
    l->error = "Port 48488 is in use.";
    l->registry = parse_registry(payload("u", {app("pub"), app("priv", "private")}).dump()).value();
    auto& table = l->grants["u"];
    table["pub"].day = utc_day(now() - 86'400'000);
    table["pub"].requests_today = 9;
    table["priv"].day = utc_day(now());
    table["priv"].requests_today = 4;
    table["gone"] = Grant{};
    l->grants["someone-else"]["x"] = Grant{};
    auto pending = [&](std::string client, std::int64_t age, PendingRequest::State s) {
      PendingRequest r;
      r.client_id = std::move(client);
      r.created_at = now() - age;
      r.state = s;
      return r;
    };
    l->requests["young"] = pending("pub", 299'999, PendingRequest::State::waiting);
    l->requests["old"] = pending("pub", 300'000, PendingRequest::State::waiting);
    l->requests["allowed"] = pending("pub", 0, PendingRequest::State::allowed);
    l->requests["unknown"] = pending("nobody", 0, PendingRequest::State::waiting);
  }
  auto v = gw->view();
  EXPECT_FALSE(v.running) << "an error means not running";
  ASSERT_TRUE(v.registry);
  ASSERT_EQ(v.grants.size(), 3u);
  for (const auto& g : v.grants)
    EXPECT_EQ(g.requests_today, g.client_id == "priv" ? 4u : 0u) << g.client_id;
  EXPECT_EQ(v.public_client_ids, (std::vector<std::string>{"gone", "pub"}));
  ASSERT_EQ(v.pending.size(), 2u);
  for (const auto& p : v.pending) {
    // expires_at is created_at plus 300,000: young expires at now+1, unknown at now+300,000.
    EXPECT_EQ(p.expires_at, now() - (p.request_id == "young" ? 299'999 : 0) + 300'000);
    EXPECT_EQ(p.name.has_value(), p.request_id == "young") << p.request_id;
  }

  // Another account's registry is never shown, nor its app details.
  gw->lock()->account = "v";
  // Served account v: u's registry, grants and app names are all hidden.
  auto other = gw->view();
  EXPECT_FALSE(other.registry);
  EXPECT_TRUE(other.grants.empty());
  for (const auto& p : other.pending) EXPECT_FALSE(p.name) << p.request_id;
  EXPECT_NE(state_json(other).find(R"("registry":null)"), std::string::npos);
}

// The dropped app loses its token and pending request but keeps its grant, so it stays among the
// public ids; registry_error is cleared.
TEST_F(GatewayView, InstallDropsWhatTheRegistryNoLongerListsButKeepsGrants) {
  test_support::TempHome home;
  auto dir = home.path() / "apps";
  auto gw = make(dir);
  auto file = signed_file(payload("u", {app("kept")}));
  {
    auto l = gw->lock();
    l->account = "u";
    l->registry_error = "old failure";
    for (const char* client : {"kept", "dropped"}) {
      l->grants["u"][client].scopes = {"chat"};
      l->tokens[token_hash(client)] = AccessEntry{client, "u", {"chat"}, now() + 1000};
      l->requests[client] = PendingRequest{client, {"chat"}, "c", "ABC-DEF", std::nullopt, std::nullopt, now()};
    }
  }
  // A ticket taken before the install, to show the waiters are woken afterwards.
  auto armed = gw->registry_refreshed().ticket();
  ASSERT_TRUE(install_registry(*gw, file, parse_registry(file.payload).value()));
  {
    auto l = gw->lock();
    EXPECT_EQ(l->tokens.size(), 1u);
    EXPECT_TRUE(l->tokens.contains(token_hash("kept")));
    EXPECT_EQ(l->requests.size(), 1u);
    EXPECT_TRUE(l->requests.contains("kept"));
    EXPECT_EQ(l->grants["u"].size(), 2u);
    EXPECT_FALSE(l->registry_error);
  }
  EXPECT_EQ(gw->view().public_client_ids, (std::vector<std::string>{"dropped", "kept"}));
  // registry.json holds the payload as a JSON string, the exact signed text, next to the sig, with
  // no registry.tmp left behind.
  EXPECT_EQ(engine_core::files::read_regular(dir / "registry.json", 1 << 20),
            "{\n  \"payload\": " + json(file.payload).dump() + ",\n  \"sig\": " + json(*file.sig).dump() + "\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.tmp"));
  // One gateway.changed event for the install.
  EXPECT_EQ(events, std::vector<std::string>{"gateway.changed"});
  EXPECT_NE(gw->registry_refreshed().ticket(), armed) << "the waiters were woken";

  // Another account's registry changes nothing.
  auto foreign = signed_file(payload("v", {}));
  // A registry of another account is refused: the old registry stays and no event is emitted.
  auto refused = install_registry(*gw, foreign, parse_registry(foreign.payload).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The app registry belongs to another account.");
  EXPECT_EQ(gw->lock()->registry->user_id, "u");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(GatewayView, AFolderThatCannotBeWrittenStillInstalls) {
  test_support::TempHome home;
  // A file where the folder's parent should be: no write can succeed, not even as root.
  std::filesystem::create_directories(home.path());
  test_support::write_file(home.path() / "blocked", "x");
  // The apps folder sits under a regular file, so no write can succeed.
  auto gw = make(home.path() / "blocked" / "apps");
  gw->lock()->account = "u";
  auto file = signed_file(payload("u", {app("a")}));
  // The install still succeeds in memory and still emits gateway.changed.
  EXPECT_TRUE(install_registry(*gw, file, parse_registry(file.payload).value()));
  EXPECT_TRUE(gw->lock()->registry);
  EXPECT_EQ(events, std::vector<std::string>{"gateway.changed"});
}

}  // namespace
