// The log rings: the cut of long lines, the ring of 2000 and the "mcp.log" events.
#include <engine_core/mcp/logs.hpp>

#include <gtest/gtest.h>

#include <variant>

namespace {

namespace mcp = engine_core::mcp;

// truncate keeps at most 4000 bytes, moves the cut back to a character start, and reports the
// bytes cut plus dropped_before. With é at bytes 4000 and 4001 the cut falls after byte 3999 and 2
// bytes are counted. A short text with 7 bytes already dropped still gets the note. Text made only
// of 0x80 continuation bytes has no start, so nothing is kept and all 4001 are counted.
TEST(McpLogs, LongTextsAreCutWhereACharacterStarts) {
  const std::string note = " \u2026 [";
  struct Case {
    std::string text;
    std::size_t dropped_before;
    std::string expected;
  };
  std::string two_byte_at_4001 = std::string(3999, 'a') + "\u00e9";  // é is bytes 4000 and 4001
  std::vector<Case> cases = {
      {std::string(4000, 'a'), 0, std::string(4000, 'a')},
      {std::string(4001, 'a'), 0, std::string(4000, 'a') + note + "1 bytes omitted]"},
      {two_byte_at_4001, 0, std::string(3999, 'a') + note + "2 bytes omitted]"},
      {"short", 7, "short" + note + "7 bytes omitted]"},
      {std::string(4001, 'a'), 10, std::string(4000, 'a') + note + "11 bytes omitted]"},
      {std::string(4001, '\x80'), 0, note + "4001 bytes omitted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::truncate(c.text, c.dropped_before), c.expected);
}

// Each name has a ring of 2000 lines, so the 2001st append evicts "0". Every append also publishes
// an mcp.log event with the name and the line's JSON.
TEST(McpLogs, RingsKeepTheLast2000AndEveryAppendIsAnEvent) {
  engine_core::events::EventBus bus;
  auto rx = bus.subscribe();
  mcp::LogTable table;
  for (int i = 0; i < 2001; ++i) table.append(bus, "s", "system", std::to_string(i));
  auto lines = table.lines("s");
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front().text, "1");
  EXPECT_EQ(lines.back().text, "2000");
  EXPECT_EQ(lines.back().stream, "system");

  // The bus keeps 512: the newest events are the newest lines.
  std::vector<engine_core::events::Event> events;
  // Drains until the receiver has nothing queued or reports it is closed.
  while (auto item = rx.try_recv()) {
    if (auto* e = engine_core::events::event_of(*item)) events.push_back(*e);
    if (std::holds_alternative<io::Closed>(*item)) break;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "mcp.log");
  EXPECT_EQ(events.back().data, (nlohmann::json{{"name", "s"}, {"entry", mcp::to_json(lines.back())}}));

  // An unknown name reads as empty and clearing it does nothing; rename moves the whole ring to
  // the new name.
  EXPECT_TRUE(table.lines("never").empty());
  table.clear("never");
  table.rename("s", "t");
  EXPECT_TRUE(table.lines("s").empty());
  EXPECT_EQ(table.lines("t"), lines);
  table.clear("t");
  EXPECT_TRUE(table.lines("t").empty());
}

}  // namespace
