#include "store_fixture.hpp"

#include <engine_core/memory/scrub.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace scrub = engine_core::memory::scrub;

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

using memory_test::repeat;

}  // namespace

TEST(Scrub, RemovesSecretsAndKeepsTheRest) {
  const std::string key16 = "ABCDEFGHIJKLMNOP";
  const std::vector<Case> cases = {
      {"plain text", "Use tabs for indentation", "Use tabs for indentation"},
      {"marker after token", "token: [secret removed]", "token: [secret removed]"},
      {"marker after Bearer", "Bearer [secret removed] here", "Bearer [secret removed] here"},
      {"pem with end", "a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- b",
       "a [secret removed] b"},
      {"pem without end", "keep -----BEGIN PRIVATE KEY-----\nMIIE\nabc\n\nrest", "keep [secret removed]"},
      {"url password", "db at postgres://admin:hunter22@db.local/app",
       "db at postgres://admin:[secret removed]@db.local/app"},
      {"url without password", "see https://user@example.com/x", "see https://user@example.com/x"},
      {"assignment quoted", R"(API_KEY = "abcd1234" then)", R"(API_KEY = [secret removed] then)"},
      {"assignment colon", "my-Token:abcd", "my-Token:[secret removed]"},
      {"assignment quoted name", R"("password": 'hunter2')", R"("password": [secret removed])"},
      {"short value stays", "pwd=abc", "pwd=abc"},
      {"api-key any case", "X-Api-Key: zzzzzz", "X-Api-Key: [secret removed]"},
      {"bearer", "Authorization: Bearer\tabcdefghijkl0123", "Authorization: Bearer [secret removed]"},
      {"lower bearer", "bearer abcdefghijkl0123", "bearer abcdefghijkl0123"},
      {"sk key alone", "sk-ant-abcdefghijklmnop1234", "[secret removed]"},
      {"payment key", "use sk_live_abcdefghij1", "use [secret removed]"},
      {"gh token", "ghp_" + repeat("a", 20), "[secret removed]"},
      {"akia 16", "AKIA" + key16 + " is set", "[secret removed] is set"},
      {"akia 17", "AKIA" + key16 + "Q is set", "AKIA" + key16 + "Q is set"},
      {"jwt", "t eyJhbGciOiJ.eyJzdWIiOiJ.abcdefgh9 x", "t [secret removed] x"},
      {"jwt part too short", "t eyJhbGciO.eyJzdWIiOiJ.abcdefgh9 x", "t eyJhbGciO.eyJzdWIiOiJ.abcdefgh9 x"},
      {"no boundary before", "xsk-ant-abcdefghijklmnop1234", "xsk-ant-abcdefghijklmnop1234"},
      // A mark is a word character: no boundary between it and the key.
      {"mark before key", "e\xCC\x81sk-abcdefghijklmnopq", "e\xCC\x81sk-abcdefghijklmnopq"},
      {"private use input", "a \xEE\x80\x80 b", "a [secret removed] b"},
  };
  for (const auto& c : cases) {
    auto r = scrub::scrub(c.in);
    EXPECT_EQ(r.text, c.out) << c.name;
    EXPECT_EQ(r.changed, c.out != c.in) << c.name;
  }
}

TEST(Scrub, SubstanceCountsLettersAndDigitsOutsideMarkers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ok", false},     {"abc", true},    {"[secret removed] a1b", true}, {"[secret removed]", false},
      {"  !!  ", false}, {"日本語", true}, {"e\xCC\x81\xCC\x81", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scrub::has_substance(text), expected) << text;
}

TEST(Scrub, HostileTextComesBackScrubbedOrRefused) {
  // Runs that make backtracking patterns work hard, 256 KB each; `secret` says whether
  // "abcdef" at the end is a secret the patterns must find.
  const std::vector<std::pair<std::string, bool>> inputs = {
      {repeat("a.token.", 32 * 1024) + "=abcdef", true},
      {repeat("a.", 128 * 1024) + "=abcdef", false},
      {"-----BEGIN " + repeat("A ", 128 * 1024) + "PRIVATE KEY-----abcdef", true},
      {repeat("x://u:", 40 * 1024) + repeat("p", 20 * 1024) + "abcdef", false},
      {repeat("a.", 128 * 1024) + "://u:abcdef@host", true},
      {repeat("eyJ-", 64 * 1024) + ".abcdefgh.abcdefgh", true},
      {repeat("-----BEGIN PRIVATE KEY-----", 9 * 1024) + "secret=abcdef", true},
      {repeat("Bearer ", 36 * 1024) + "abcdef", false},
  };
  for (const auto& [in, secret] : inputs) {
    auto r = scrub::scrub(in);
    // Either the secret went, or the text was kept out whole.
    if (r.text == scrub::kMarker) continue;
    EXPECT_EQ(r.text.find("abcdef") == std::string::npos, secret) << in.substr(0, 16);
  }
}

TEST(Scrub, IllFormedTextIsKeptOut) {
  auto r = scrub::scrub("secret \xff\xfe value");
  EXPECT_EQ(r.text, scrub::kMarker);
  EXPECT_FALSE(scrub::has_substance(r.text));
}

TEST(Scrub, RunsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (std::size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] { out[i] = scrub::scrub("token=abcdefgh and ghp_" + repeat("b", 24)).text; });
  for (auto& t : threads) t.join();
  for (const auto& s : out) EXPECT_EQ(s, "token=[secret removed] and [secret removed]");
}
