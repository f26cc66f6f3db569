// The account's records: ID tokens, account.json, token lifetimes, PKCE.
#include <engine_core/host/account.hpp>

#include <fake_sign_in.hpp>

#include <gtest/gtest.h>

namespace {

using namespace engine_core::account;
using nlohmann::json;
using test_support::b64url;

// Builds a three-segment token around the given payload with a fixed header and a dummy signature,
// so each case varies only the middle segment.
std::string jwt(std::string_view payload_b64) {
  return "eyJhbGciOiJSUzI1NiJ9." + std::string(payload_b64) + ".sig";
}

TEST(IdToken, ReadsTheProfileFromThePayload) {
  const std::string full =
      b64url(R"({"sub":"auth0|1","name":"Ada","email":"a@x.test","picture":"https://p/a.png","iss":"x"})");
  // Cutting this to 17 characters leaves a length of 1 modulo 4, which no byte count can produce,
  // and putting "=" at offset 10 places padding before data; both must be refused rather than
  // partly decoded.
  const std::string padded = b64url(R"({"sub":"s12"})");  // 13 bytes: 18 characters, padded with "=="
  // A numeric name or null email becomes an empty field rather than a refusal, but a missing or
  // non-string sub refuses the whole token.
  struct Case {
    std::string name, token;
    std::optional<Profile> want;
  } cases[] = {
      {"all texts", jwt(full), Profile{"auth0|1", "Ada", "a@x.test", "https://p/a.png"}},
      {"numeric name dropped", jwt(b64url(R"({"sub":"s","name":42,"email":null})")),
       Profile{"s", {}, {}, {}}},
      {"padding removed", jwt(padded + "=="), Profile{"s12", {}, {}, {}}},
      {"no signature segment", "h." + padded, Profile{"s12", {}, {}, {}}},
      {"no sub", jwt(b64url(R"({"name":"Ada"})")), std::nullopt},
      {"numeric sub", jwt(b64url(R"({"sub":7})")), std::nullopt},
      {"standard alphabet", jwt(b64url(R"({"sub":"s?>"})") + "+/"), std::nullopt},
      {"bad length", jwt(padded.substr(0, 17)), std::nullopt},
      {"padding inside", jwt(padded.substr(0, 10) + "=" + padded.substr(10)), std::nullopt},
      {"not JSON", jwt(b64url("sub=s")), std::nullopt},
      {"payload an array", jwt(b64url(R"(["sub"])")), std::nullopt},
      {"no dot", padded, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the second dot-separated segment is read: one dot is enough, no dot is refused, and the
    // standard alphabet's + and / are refused.
    EXPECT_EQ(profile_from_id_token(c.token), c.want);
  }
}

// Every member is written in fixed order with two-space indentation, null standing in for an
// absent value, so a default Stored gives three nulls.
TEST(StoredFile, WritesEveryKeyInOrderWithNulls) {
  Stored s{Profile{"auth0|1", "Ada", std::nullopt, std::nullopt}, std::nullopt,
           json{{"connections", nullptr}}};
  EXPECT_EQ(stored_text(s),
            "{\n  \"profile\": {\n    \"sub\": \"auth0|1\",\n    \"name\": \"Ada\",\n    \"email\": null,\n"
            "    \"picture\": null\n  },\n  \"products\": null,\n  \"linkRequired\": {\n    \"connections\": "
            "null\n  }\n}");
  EXPECT_EQ(stored_text(Stored{}),
            "{\n  \"profile\": null,\n  \"products\": null,\n  \"linkRequired\": null\n}");
}

// Missing or unknown keys still read, but a profile whose sub or email is not a string makes the
// whole file unreadable, as does a non-object or broken JSON.
TEST(StoredFile, ReadsOptionalKeysAndRefusesAProfileWithoutSub) {
  struct Case {
    std::string text;
    bool readable;
    std::optional<std::string> sub;
    bool products;
  } cases[] = {
      {"{}", true, {}, false},
      {R"({"profile":null,"products":null,"extra":1})", true, {}, false},
      {R"({"profile":{"sub":"s","name":"Ada"},"products":["p"]})", true, "s", true},
      {R"({"profile":{"name":"Ada"},"products":["p"]})", false, {}, false},
      {R"({"profile":{"sub":5}})", false, {}, false},
      {R"({"profile":{"sub":"s","email":3}})", false, {}, false},
      {"[]", false, {}, false},
      {"{", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_stored(c.text);
    ASSERT_EQ(s.has_value(), c.readable);
    if (!s) continue;
    EXPECT_EQ(s->profile ? std::optional(s->profile->sub) : std::nullopt, c.sub);
    EXPECT_EQ(s->products.has_value(), c.products);
  }
  // What is written reads back the same.
  Stored full{Profile{"s", "Ada", "a@x", "p"}, json{{"b", 1}}, json{{"connections", {"google"}}}};
  // The round trip compares all three members, so writer and reader must agree on every key name,
  // linkRequired included.
  auto back = parse_stored(stored_text(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profile, full.profile);
  EXPECT_EQ(back->products, full.products);
  EXPECT_EQ(back->link_required, full.link_required);
}

// 30 seconds come off and the result clamps at zero, so 31 gives 1 and both 30 and 20 give 0. A
// negative, missing or null value gives 3570, the same as 3600. A value past the signed 64-bit
// range saturates before the 30 are subtracted.
TEST(TokenLifetime, ThirtySecondsShortOfWhatTheServiceStates) {
  struct Case {
    std::string expires_in;  // JSON text, empty for a missing member
    std::int64_t want;
  } cases[] = {
      {"3600", 3570},     {"20", 0},
      {"30", 0},          {"31", 1},
      {"\"3600\"", 3570}, {"-1", 3570},
      {"3600.0", 3570},   {"", 3570},
      {"null", 3570},     {"18446744073709551615", std::numeric_limits<std::int64_t>::max() - 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    json v = c.expires_in.empty() ? json() : json::parse(c.expires_in);
    EXPECT_EQ(token_lifetime(c.expires_in.empty() ? nullptr : &v).count(), c.want);
  }
  auto now = platform::Clock::Steady(std::chrono::seconds(1'000));
  EXPECT_EQ(expiry_after(now, std::chrono::seconds(3570)), now + std::chrono::seconds(3570));
  // A lifetime as large as int64 max saturates at the clock's maximum instead of overflowing.
  EXPECT_EQ(expiry_after(now, std::chrono::seconds(std::numeric_limits<std::int64_t>::max())),
            platform::Clock::Steady::max());
}

// The 32-byte SHA-256 digest encodes to 43 base64url characters without padding.
TEST(Pkce, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
