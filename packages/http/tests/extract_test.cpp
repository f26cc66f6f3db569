// The JSON body reader: which declared types it takes, and how it words a body it refuses.
#include <http/extract.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Builds a POST carrying the body. The content-type header is set only when a type is given, so
// nullopt tests a request without one.
http::Request request(std::optional<std::string> type, std::string body) {
  http::Request req;
  req.method = "POST";
  if (type) req.headers.set("content-type", *type);
  req.body = std::move(body);
  return req;
}

TEST(JsonBody, TakesJsonTypesAndTheirSuffixForm) {
  // Accepted types are application/json or an application/...+json subtype. Matching ignores case,
  // surrounding spaces, and parameters after ';'.
  const char* const taken[] = {
      "application/json",
      "Application/JSON; charset=utf-8",
      " application/json ;charset=UTF-8",
      "application/vnd.zorvelle+json",
      "application/vnd.zorvelle+JSON; version=2",
      "APPLICATION/problem+json",
  };
  for (const char* type : taken) {
    auto got = http::json_body(request(type, R"({"a":1})"));
    ASSERT_TRUE(got) << type << ": " << got.error().body;
    EXPECT_EQ((*got)["a"], 1) << type;
  }
  // Refused types include a missing header, another top-level type, letters after json, an empty
  // name before +json, and -seq forms. All of them get 415 with the same fixed text.
  const std::optional<std::string> refused[] = {
      std::nullopt, "text/plain", "application/jsonx", "application/+json", "text/vnd.x+json",
      "application/json-seq", "application/vnd.x+json-seq", "application/x+jso", "multipart/form-data",
  };
  for (const auto& type : refused) {
    auto got = http::json_body(request(type, "{}"));
    ASSERT_FALSE(got) << type.value_or("(none)");
    EXPECT_EQ(got.error().status, 415u) << type.value_or("(none)");
    EXPECT_EQ(got.error().body, "Expected request with `Content-Type: application/json`");
  }
}

TEST(JsonBody, ABodyThatIsNotJsonIsRefusedWithTheReason) {
  // Each reason follows a fixed prefix, and columns count from 1. For example, {"a":1} x fails at
  // column 9, the 'x' after the space. 600 open brackets exceed the 512-level limit, and numbers
  // beyond double range are refused.
  const struct {
    std::string body, reason;
  } cases[] = {
      {"", "parse error at line 1, column 1: "},
      {"not json", "parse error at line 1, column 2: "},
      {R"({"a":1} x)", "parse error at line 1, column 9: "},
      {R"({"a":)", "parse error at line 1, column 6: "},
      {"\xff\xfe", "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {std::string(600, '[') + std::string(600, ']'), "syntax error: nested deeper than 512 levels"},
      {R"({"enabled":1e999})", "number overflow parsing '1e999'"},
      {"[1e400]", "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto got = http::json_body(request("application/json", c.body));
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().status, 400u) << c.body;
    EXPECT_TRUE(got.error().body.starts_with("Failed to parse the request body as JSON: " + c.reason))
        << c.body << " -> " << got.error().body;
    // Invalid input bytes must not be echoed into the message.
    EXPECT_EQ(got.error().body.find("\xff"), std::string::npos) << "the reason is UTF-8";
  }
}

}  // namespace
