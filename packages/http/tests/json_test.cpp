// Reading one member of a JSON text without building the rest: it must find what a whole
// parse finds, for every shape the text may take.
#include <http/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

json by_whole_parse(const std::string& text, const std::string& key) {
  auto doc = http::parse_json(text);
  if (!doc.is_object()) return json();
  auto it = doc.find(key);
  return it == doc.end() ? json() : *it;
}

TEST(JsonMember, FindsWhatAWholeParseFinds) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string at_limit = std::string(511, '[') + std::string(511, ']');
  const struct {
    std::string text;
    json expected;
    std::string key = "usage";
  } cases[] = {
      {R"({"choices":[{"message":{"content":"hi","usage":1}}],"usage":{"prompt_tokens":3,"x":[1,{"y":[]}]}})",
       json{{"prompt_tokens", 3}, {"x", json::array({1, json{{"y", json::array()}}})}}},
      {R"({"usage":7})", 7},
      {R"({"usage":"text","other":{"usage":1}})", "text"},
      {R"({"other":{"usage":1},"list":[{"usage":2}]})", json()},  // only the top level counts
      {R"({"usage":{"a":1},"usage":{"b":2}})", json{{"b", 2}}},   // named twice: the last
      {R"({"usage":{"a":1},"usage":3})", 3},                      // ... whatever its type
      {R"({"usage":{"a":{"x":1},"a":2}})", json{{"a", 2}}},       // inside it too
      {R"({"usage":[[1,2],[3,{"k":null}]],"after":true})",
       json::array({json::array({1, 2}), json::array({3, json{{"k", nullptr}}})})},
      {R"({"usage":{"f":1.5,"n":-2,"t":false}})", json{{"f", 1.5}, {"n", -2}, {"t", false}}},
      {R"({"usage":{},"e":[]})", json::object()},
      {R"({"usage":5})", 5},                                 // the key as decoded
      {R"({"usage":{"a":1},"zorvelle":{"credits":2}})", json{{"credits", 2}}, "zorvelle"},
      {"{\"usage\":" + at_limit + "}", json::parse(at_limit)},
      {R"([{"usage":1}])", json()},                  // not an object
      {R"("usage")", json()},
      {R"({"usage":{"a":1}} trailing)", json()},     // not JSON
      {R"({"usage":{"a":1},"x":1e999})", json()},    // a fault after the member
      {R"({"usage":{"a":1,})", json()},              // a fault inside it
      {R"({"usage":{"a":1})", json()},               // cut short
      {"{\"usage\":" + deep + "}", json()},          // too deep
      {"", json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto got = http::json_member(c.text, c.key);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got, by_whole_parse(c.text, c.key));
  }
}

}  // namespace
