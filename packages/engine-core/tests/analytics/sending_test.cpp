// What the sender makes of the queue and of the service's answers: the batch body, which
// 2xx answers refuse a batch, the user key and the form of an analytics id.
#include <engine_core/analytics/analytics.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace an = engine_core::analytics;
using nlohmann::json;

// Each event's properties gain the token and are written in byte order, $insert_id, Zed, time,
// token; an empty batch is [].
TEST(AnalyticsSending, TheBatchCarriesTheTokenWithKeysInByteOrder) {
  std::vector<an::Event> batch = {
      {"hub_opened", {{"time", 5}, {"$insert_id", "a"}, {"Zed", true}}},
      {"signed_in", json::object()},
  };
  EXPECT_EQ(an::batch_body(batch, "t0k"),
            R"([{"event":"hub_opened","properties":{"$insert_id":"a","Zed":true,"time":5,"token":"t0k"}},)"
            R"({"event":"signed_in","properties":{"token":"t0k"}}])");
  EXPECT_EQ(an::batch_body({}, "t0k"), "[]");
}

// A batch is refused only when the whole body parses as an object whose status is an integer in
// the signed 64-bit range other than 1. Numbers written 1.0 or 0e0, 2^63, strings, null, no status
// or trailing text do not refuse.
TEST(AnalyticsSending, OnlyAnIntegerStatusOtherThanOneRefuses) {
  struct Case {
    const char* body;
    bool refuses;
  };
  const Case cases[] = {
      {R"({"status":0})", true},
      {R"({"status":-3,"error":"x"})", true},
      {R"({"status":9223372036854775807})", true},
      {R"({"status":-9223372036854775808})", true},
      {R"({"status":1})", false},
      {R"({"status":1.0})", false},
      {R"({"status":0e0})", false},
      {R"({"status":9223372036854775808})", false},  // beyond the signed range
      {R"({"status":"0"})", false},
      {R"({"status":null})", false},
      {R"({})", false},
      {R"([{"status":0}])", false},
      {"", false},
      {"not json", false},
      {R"({"status":0} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(an::refuses_batch(c.body), c.refuses) << c.body;
}

// user_key gives 16 lowercase hex characters; an analytics id is exactly 32 lowercase hex
// characters.
TEST(AnalyticsSending, UserKeyAndIdForms) {
  EXPECT_EQ(an::user_key("auth0|ada"), "84047e8f9fb03cf8");
  EXPECT_EQ(an::user_key(""), "e3b0c44298fc1c14");
  EXPECT_TRUE(an::is_analytics_id("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdeg0123456789abcdef", ""})
    EXPECT_FALSE(an::is_analytics_id(bad)) << bad;
}

}  // namespace
