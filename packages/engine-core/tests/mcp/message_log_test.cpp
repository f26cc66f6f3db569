// The "server" line of a log notification read from its text, as a message too big to build
// is logged, against the line of the built message.
#include <engine_core/common/text.hpp>
#include <engine_core/mcp/logs.hpp>
#include <engine_core/mcp/message_log.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace mcp = engine_core::mcp;
using nlohmann::json;

std::string shown(const mcp::LogText& t) { return mcp::truncate(t.text, t.dropped); }

std::string notification(std::string_view params) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":)" + std::string(params) + "}";
}

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += part;
  return out;
}

// The line as the built message gives it, and as its text gives it.
std::string from_built(std::string_view line) { return shown(mcp::message_log(json::parse(line))); }
std::optional<std::string> from_text(std::string_view line) {
  auto t = mcp::message_log_of_text(line);
  if (!t) return std::nullopt;
  return shown(*t);
}

std::string head_of(const std::string& line) { return line.substr(0, line.find(" \u2026 [")); }

// Equal, or where they part (the lines are long).
::testing::AssertionResult same(std::string_view a, std::string_view b) {
  if (a == b) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return ::testing::AssertionFailure()
         << "they part at byte " << at << " of " << a.size() << " and " << b.size() << ": \""
         << a.substr(at, 60) << "\" / \"" << b.substr(at, 60) << "\"";
}

TEST(McpMessageLog, ASmallMessageReadFromItsTextIsLoggedAsBuilt) {
  std::vector<std::string> lines = {
      notification(R"({"level":"warning","data":{"b":1,"a":"x"}})"),
      notification(R"({"data":"plain \u00e9 \"q\" \/"})"),
      notification(
          R"( { "level" : "error" , "data" : [ 1e2 , -0 , 1.50 , true , null , "a\/b" , { } , [ ] ] } )"),
      notification(R"({"data":{"a":1,"a":{"z":2,"y":[3]}},"data":{"c":[]}})"),
      notification(R"({"level":5,"data":null})"),
      notification(R"({"level":"info"})"),
      notification(R"("not an object")"),
      notification(R"({"l\u0065vel":"debug","d\u0061ta":{"\u0062":1,"a":2}})"),
      notification(R"({"data":["tab\there\u0001","\ud83d\ude00"]})"),
      R"({"jsonrpc":"2.0","method":"notifications/message"})",
      R"({"m\u0065thod":"notifications\/message","params":{"data":7}})",
      R"({"method":"other","method":"notifications/message","params":{"data":"last method"}})",
  };
  for (const auto& line : lines) {
    auto read = from_text(line);
    ASSERT_TRUE(read) << line;
    EXPECT_TRUE(same(*read, from_built(line))) << line;
  }
  EXPECT_EQ(from_text(lines[0]), R"([warning] {"a":"x","b":1})");
}

TEST(McpMessageLog, OnlyLogNotificationsGiveALine) {
  for (std::string line : {R"({"id":1,"jsonrpc":"2.0","method":"notifications/message","params":{}})",
                           R"({"method":"notifications/message","id":null})",
                           R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"data":1}})",
                           R"({"method":["notifications/message"]})", R"({"id":1,"result":{}})", "[1]", ""})
    EXPECT_EQ(from_text(line), std::nullopt) << line;
}

// A head cut inside a string, inside a character or inside an escape is the built line's
// head, never broken UTF-8. The bytes left out are counted exactly where the text is what the
// built message is written as (compact, plain strings); elsewhere they count the text's.
TEST(McpMessageLog, ABigMessagesHeadIsTheBuiltOnesAndWholeCharacters) {
  const std::string e_acute = "\u00e9";
  const std::string ones = "[" + repeat("1,", 5000) + "1]";
  json unsorted = {{"z", json::parse(ones)}, {"a", "x"}, {"m", {{"k", repeat(e_acute, 3000)}}}};
  std::string many_reversed = "{";
  for (int k = 19999; k >= 0; --k) many_reversed += fmt::format(R"({}"k{}":{})", k == 19999 ? "" : ",", k, k);
  many_reversed += "}";
  struct Case {
    std::string params;
    bool exact;
  };
  std::vector<Case> cases = {
      {R"({"data":")" + std::string(10'000, 'a') + R"("})", true},
      // "[info] " is 7 bytes: the 4001st byte of the line is inside an é.
      {R"({"level":"info","data":")" + repeat(e_acute, 5000) + R"("})", true},
      {R"({"data":")" + repeat("\\u00e9", 5000) + R"("})", false},
      {R"({"data":")" + repeat("\\ud83d\\ude00", 3000) + R"("})", false},
      {R"({"data":)" + ones + "}", true},
      {R"({"level":"notice","data":[")" + repeat(e_acute, 3000) + R"(",1,2]})", true},
      {R"({"data":{"z":)" + ones + R"(,"a":"x","m":{"k":")" + repeat(e_acute, 3000) + R"("}}})", true},
      {json{{"data", unsorted}}.dump(2), false},
      {R"({"data":)" + many_reversed + "}", true},
      {R"({"data":{"a":1,"b":)" + ones + R"(,"a":2}})", false},
      {R"({"level":")" + std::string(30'000, 'L') + R"(","data":"x"})", true},
  };
  for (const auto& c : cases) {
    auto line = notification(c.params);
    auto built = from_built(line);
    auto read = from_text(line);
    ASSERT_TRUE(read) << line.substr(0, 200);
    EXPECT_TRUE(engine_core::text::valid_utf8(*read)) << line.substr(0, 200);
    EXPECT_NE(read->find(" \u2026 ["), std::string::npos) << line.substr(0, 200);
    if (c.exact)
      EXPECT_TRUE(same(*read, built)) << line.substr(0, 200);
    else
      EXPECT_TRUE(same(head_of(*read), head_of(built))) << line.substr(0, 200);
  }
  // The cut inside é keeps whole characters: 3999 bytes.
  auto cut = *from_text(notification(cases[1].params));
  EXPECT_EQ(cut, "[info] " + repeat(e_acute, 1996) + " \u2026 [6008 bytes omitted]");
}

}  // namespace
