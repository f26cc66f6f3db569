/*
 * Checks how gateway records turn millisecond timestamps into UTC day strings, count requests per
 * day on a grant, and move settings and grants between structs and JSON text. count_request stores
 * and compares the day string that utc_day produces, so utc_day's flooring decides when a counter
 * resets. Near-miss inputs show that only complete, strictly typed documents load. Written grant
 * text is compared byte for byte and read back.
 */
#include <engine_core/gateway/records.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace engine_core::gateway;

// A day is 86,400,000 ms, so 86,399,999 is the last millisecond of day zero, and -1 must floor to
// the day before the epoch rather than truncate toward zero.
TEST(GatewayUtcDay, FloorsToTheCivilDate) {
  struct Case {
    std::int64_t ms;
    const char* day;
  };
  // 951,782,400,000 is exactly 11,016 days, a midnight. The last case is 1 ms before a midnight
  // 719,162 days before the epoch, so it floors to the previous day.
  const Case cases[] = {
      {0, "1970-01-01"},
      {86'399'999, "1970-01-01"},
      {86'400'000, "1970-01-02"},
      {-1, "1969-12-31"},
      {951'782'400'000, "2000-02-29"},
      {-62'135'596'800'001, "0000-12-31"},  // the year keeps four digits
  };
  for (const auto& c : cases) EXPECT_EQ(utc_day(c.ms), c.day) << c.ms;
}

TEST(GatewayGrant, CountingStartsOverAtUtcMidnight) {
  Grant g;
  const std::int64_t last_ms_of_day = 951'782'400'000 - 1;  // 2000-02-28 23:59:59.999 UTC
  // Two calls in the same UTC day add to the counter and store that day's string.
  count_request(g, last_ms_of_day);
  count_request(g, last_ms_of_day);
  EXPECT_EQ(g.day, "2000-02-28");
  EXPECT_EQ(g.requests_today, 2u);
  // The next millisecond falls on a new day, so the stored day changes and the count restarts at 1
  // instead of reaching 3. last_used_at takes the time of the latest call.
  count_request(g, last_ms_of_day + 1);
  EXPECT_EQ(g.day, "2000-02-29");
  EXPECT_EQ(g.requests_today, 1u);
  EXPECT_EQ(g.last_used_at, last_ms_of_day + 1);
}

// Only a single JSON object whose enabled member is a boolean is read. Extra members and
// surrounding whitespace are accepted. An empty object, a string flag, trailing text, a second
// object or empty input give no value.
TEST(GatewaySettings, OnlyAWholeStrictFileSwitchesTheGatewayOn) {
  struct Case {
    const char* text;
    bool reads;
    bool enabled;
  };
  const Case cases[] = {
      {R"({"enabled":true})", true, true},      {R"({"enabled":true,"x":1})", true, true},
      {" {\"enabled\": false}\n", true, false}, {"{}", false, false},
      {R"({"enabled":"true"})", false, false},  {R"({"enabled":true} x)", false, false},
      {R"({"enabled":true}{})", false, false},  {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.enabled) << c.text;
    }
  }
  // Written settings use two-space indentation and end without a newline.
  EXPECT_EQ(settings_text(true), "{\n  \"enabled\": true\n}");
}

// One scope and one refresh entry exercise the nested array layout, while last use, day and count
// keep their defaults.
Grant sample_grant() {
  Grant g;
  g.scopes = {"chat"};
  g.allowed_at = 1'700'000'000'000;
  g.refresh = {{"ab12", 1'800'000'000'000}};
  return g;
}

TEST(GatewayGrants, WrittenPrettyInDeclaredOrderAndReadBack) {
  Grants users;
  users["user-1"]["app-a"] = sample_grant();
  // Reaching app-b through operator[] creates a default grant with only allowed_at set. This shows
  // how unset fields are written: [] for arrays, null for lastUsedAt, an empty day and a zero
  // count.
  users["user-1"]["app-b"].allowed_at = 5;
  auto text = grants_text(users);
  // Members follow the declared field order, not sorted order.
  EXPECT_EQ(text, R"({
  "users": {
    "user-1": {
      "app-a": {
        "scopes": [
          "chat"
        ],
        "allowedAt": 1700000000000,
        "lastUsedAt": null,
        "day": "",
        "requestsToday": 0,
        "refresh": [
          {
            "hash": "ab12",
            "exp": 1800000000000
          }
        ]
      },
      "app-b": {
        "scopes": [],
        "allowedAt": 5,
        "lastUsedAt": null,
        "day": "",
        "requestsToday": 0,
        "refresh": []
      }
    }
  }
})");
  // Writing the parsed grants again must reproduce the same text, so nothing is dropped or
  // reordered along the way.
  auto back = parse_grants(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(grants_text(*back), text);
}

TEST(GatewayGrants, OneBadGrantFailsTheWholeFile) {
  const std::string good = R"({"scopes":["chat"],"allowedAt":1,"day":"","requestsToday":0,"refresh":[]})";
  // Every file has one user with two apps: a is always the valid grant and b is the grant under
  // test.
  auto file = [&](const std::string& second) {
    return R"({"users":{"u":{"a":)" + good + R"(,"b":)" + second + "}}}";
  };
  // A grant without lastUsedAt (or with null) loads with no last use.
  auto ok = parse_grants(file(good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->at("u").at("b").last_used_at);

  // Each bad grant changes one thing from the good one: day is missing, requestsToday is -1 or
  // 4,294,967,296 (one past the unsigned 32-bit maximum), allowedAt is fractional, or a refresh
  // entry has no exp.
  const std::string bad[] = {
      R"({"scopes":["chat"],"allowedAt":1,"requestsToday":0,"refresh":[]})",            // no day
      R"({"scopes":["chat"],"allowedAt":1,"day":"","requestsToday":-1,"refresh":[]})",  // below u32
      R"({"scopes":["chat"],"allowedAt":1,"day":"","requestsToday":4294967296,"refresh":[]})",
      R"({"scopes":["chat"],"allowedAt":1.5,"day":"","requestsToday":0,"refresh":[]})",
      R"({"scopes":["chat"],"allowedAt":1,"day":"","requestsToday":0,"refresh":[{"hash":"x"}]})",
  };
  // Each bad grant sits beside a valid one, so failing here means parse_grants rejects the whole
  // file rather than skipping one entry.
  for (const auto& b : bad) EXPECT_FALSE(parse_grants(file(b))) << b;
  // Trailing text after the object fails, and so does an object with no users member.
  EXPECT_FALSE(parse_grants(R"({"users":{}} trailing)"));
  EXPECT_FALSE(parse_grants(R"({})"));
}

TEST(GatewayTokens, HashIsLowerHexSha256) {
  // The expected value is 64 lowercase hex characters, so token_hash returns the digest as hex
  // text, not raw bytes.
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
