/*
 * Checks how a whole Messages API reply becomes a chat completion object, how reply usage becomes
 * token counts, how the app's stop list sets the restore flag, and how failed HTTP answers become
 * an error object. Each case table runs in a loop, and the case name is attached to every failure.
 */
#include <engine_core/anthropic/anthropic.hpp>

#include <gtest/gtest.h>

namespace {

namespace anthropic = engine_core::anthropic;
using json = nlohmann::json;

json message_of(const json& completion) { return completion["choices"][0]["message"]; }

// Text blocks are joined and every other entry, such as thinking blocks or bare numbers, is
// skipped. tool_use blocks become tool_calls with content null and their input serialized as
// arguments. The finish reason follows stop_reason alone: the third case has tool calls but
// finishes with stop, because its reply has no stop_reason.
TEST(AnthropicReply, WholeAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    bool restore;
    json message;
    const char* finish;
  } cases[] = {
      {"texts join with nothing between",
       R"({"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"x"},
         {"type":"text","text":"b"},7]})",
       true,
       {{"role", "assistant"}, {"content", "ab"}},
       "stop"},
      {"only a tool use",
       R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]})",
       true,
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         {{{"id", "t1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}}}},
       "tool_calls"},
      {"empty, missing and null inputs give {}",
       R"({"content":[{"type":"tool_use","id":"a","name":"f","input":{}},{"type":"tool_use","id":"b","name":"f"},
          {"type":"tool_use","input":null}]})",
       true,
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         {{{"id", "a"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}},
          {{"id", "b"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}},
          {{"id", nullptr}, {"type", "function"}, {"function", {{"name", nullptr}, {"arguments", "{}"}}}}}}},
       "stop"},
      {"no text and no tools", R"({"content":[]})", true, {{"role", "assistant"}, {"content", ""}}, "stop"},
      {"tool stop restored",
       R"({"content":[{"type":"text","text":"x"}],"stop_reason":"stop_sequence","stop_sequence":"</invoke>"})",
       true,
       {{"role", "assistant"}, {"content", "x</invoke>"}},
       "stop"},
      {"tool stop the app asked for",
       R"({"content":[{"type":"text","text":"x"}],"stop_reason":"stop_sequence","stop_sequence":"</invoke>"})",
       false,
       {{"role", "assistant"}, {"content", "x"}},
       "stop"},
      {"restored even into an empty text",
       R"({"stop_reason":"stop_sequence","stop_sequence":"</invoke>"})",
       true,
       {{"role", "assistant"}, {"content", "</invoke>"}},
       "stop"},
      {"max tokens",
       R"({"stop_reason":"max_tokens"})",
       true,
       {{"role", "assistant"}, {"content", ""}},
       "length"},
      {"context window",
       R"({"stop_reason":"model_context_window_exceeded"})",
       true,
       {{"role", "assistant"}, {"content", ""}},
       "length"},
      {"refusal",
       R"({"stop_reason":"refusal"})",
       true,
       {{"role", "assistant"}, {"content", ""}},
       "content_filter"},
      {"not an object", R"("oops")", true, {{"role", "assistant"}, {"content", ""}}, "stop"},
  };
  // Every case, including a reply that is not an object, must still give exactly one choice and
  // the chat.completion object type.
  for (const auto& c : cases) {
    auto out = anthropic::to_completion(json::parse(c.answer), "claude-x", c.restore);
    EXPECT_EQ(message_of(out), c.message) << c.name;
    EXPECT_EQ(out["choices"][0]["finish_reason"], c.finish) << c.name;
    EXPECT_EQ(out["choices"].size(), 1u);
    EXPECT_EQ(out["object"], "chat.completion");
  }
}

// prompt_tokens adds cache reads and writes to input, 10 + 100 + 20 = 130, and the total is 130 +
// 5 = 135. cached_tokens repeats the cache read count. An empty string id is kept as given, and
// the reply's own model wins over the requested one.
TEST(AnthropicReply, IdModelAndUsage) {
  auto out = anthropic::to_completion(
      json::parse(R"({"id":"","model":"claude-real","usage":{"input_tokens":10,"output_tokens":5,
        "cache_read_input_tokens":100,"cache_creation_input_tokens":20}})"),
      "claude-x", true);
  EXPECT_EQ(out["id"], "");
  EXPECT_EQ(out["model"], "claude-real");
  EXPECT_EQ(out["usage"], json::parse(R"({"prompt_tokens":130,"completion_tokens":5,"total_tokens":135,
      "prompt_tokens_details":{"cached_tokens":100},"cache_read_input_tokens":100,"cache_creation_input_tokens":20})"));
  EXPECT_GT(out["created"].get<std::uint64_t>(), 1'600'000'000u);

  // A non-string id falls back to msg and a missing model to the requested name. The negative and
  // fractional counts are not counted, so the total is 0.
  auto bare = anthropic::to_completion(
      json::parse(R"({"id":5,"usage":{"input_tokens":-3,"output_tokens":2.5}})"), "claude-x", true);
  EXPECT_EQ(bare["id"], "msg");
  EXPECT_EQ(bare["model"], "claude-x");
  EXPECT_EQ(bare["usage"]["total_tokens"], 0);

  // Reported counts near the top of the range do not wrap around.
  auto huge = anthropic::usage(json::parse(R"({"input_tokens":18446744073709551615,"output_tokens":1})"));
  // 18446744073709551615 + 1 would wrap to 0, so the total is held at the uint64 maximum instead.
  EXPECT_EQ(huge["total_tokens"], std::numeric_limits<std::uint64_t>::max());
}

TEST(AnthropicReply, RestoreFlag) {
  EXPECT_TRUE(anthropic::restores_tool_stop(json::parse(R"({"stop":["END"]})")));
  EXPECT_TRUE(anthropic::restores_tool_stop(json::parse(R"({"stop":" </invoke>"})")));
  EXPECT_FALSE(anthropic::restores_tool_stop(json::parse(R"({"stop":"</invoke>"})")));
  EXPECT_FALSE(anthropic::restores_tool_stop(json::parse(R"({"stop":[1,"</invoke>"]})")));
}

// The message is taken from error.message, then a top-level message or Message, then the raw body
// cut to 500 characters, and last a sentence naming the status. type falls back to api_error, and
// code repeats type. The cut counts characters: 300 a plus 500 b keeps 300 a and 200 b, and a
// leading two-byte é still leaves 499 x after it.
TEST(AnthropicReply, Errors) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string message, type;
  } cases[] = {
      {"typed error", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "invalid x-api-key", "authentication_error"},
      {"top-level message", 400, R"({"message":"bad","error":"nope"})", "bad", "api_error"},
      {"capital Message", 403, R"({"Message":"denied"})", "denied", "api_error"},
      {"plain text is cut to 500 characters", 502, std::string(300, 'a') + std::string(500, 'b'),
       std::string(300, 'a') + std::string(200, 'b'), "api_error"},
      {"characters, not bytes", 500, std::string(600, 'x').replace(0, 1, "\u00e9"),
       "\u00e9" + std::string(499, 'x'), "api_error"},
      {"empty body", 529, "", "The endpoint answered HTTP 529.", "api_error"},
      {"blank body", 503, " \n ", "The endpoint answered HTTP 503.", "api_error"},
  };
  for (const auto& c : cases) {
    auto out = anthropic::to_error(c.status, c.body);
    EXPECT_EQ(out, json({{"error", {{"message", c.message}, {"type", c.type}, {"code", c.type}}}})) << c.name;
  }
}

}  // namespace
