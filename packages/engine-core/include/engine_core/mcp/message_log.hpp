#pragma once
// What the log keeps of a server's messages: the head of a long text, and the "server" line
// of a "notifications/message".
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::mcp {

// What the log keeps of a text too long to copy whole: its head (at least as long as the log
// keeps, when there is more), and how many bytes were left out after it.
struct LogText {
  std::string text;
  std::size_t dropped = 0;
};
LogText log_head(std::string_view text, std::string_view prefix = {});

// "[level] data" of a built "notifications/message": the level when it is a string, else
// "info"; the data a string as it is, any other value as compact JSON text, written no
// further than the log keeps.
LogText message_log(const nlohmann::json& msg);

// The same line from the text of a message too big to build, with bounded work: nothing
// when the text is no "notifications/message". Its head is the built message's as far as
// it goes (cut, like any log line, where a character starts); the bytes left out are counted
// as the message's text has them (its blanks and escapes too).
std::optional<LogText> message_log_of_text(std::string_view line);

}  // namespace engine_core::mcp
