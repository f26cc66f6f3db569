/*
 * Drives StreamTranslator, which reads Messages API server-sent events and writes chat completion
 * chunks as data: lines, ending with a [DONE] line. Input goes to feed in arbitrary pieces, and
 * finish flushes whatever is left. For that reason most tests translate each input both whole and
 * one byte at a time and require identical bytes. payloads and collect parse the output back into
 * JSON and gather text, tool call arguments, ids and finish reasons per tool_calls index. Other
 * tests cover event framing, the event size cap, stop reason mapping, error chunks and the
 * diagnostic summary.
 */
#include <engine_core/anthropic/anthropic.hpp>

#include <anthropic_transcripts.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace {

using engine_core::anthropic::StreamTranslator;
using json = nlohmann::json;

// Loads a recorded stream by name through the shared test support helper.
std::string transcript(const std::string& name) {
  return test_support::anthropic_transcript(ZORVELLE_ANTHROPIC_TRANSCRIPTS, name);
}

// The creation second is the only thing two runs may differ in.
std::string without_created(const std::string& s) {
  // Static, so the pattern is compiled once rather than on every call.
  static const std::regex created("\"created\":[0-9]+");
  return std::regex_replace(s, created, "\"created\":0");
}

// Feeds input in slices of piece bytes, where the last slice may be shorter, then calls finish.
// restore_tool_stop is set before the first feed. keep lets a caller read the translator
// afterwards, for example its summary.
std::string translate(std::string_view input, std::size_t piece, bool restore,
                      StreamTranslator* keep = nullptr) {
  StreamTranslator local("claude-req");
  StreamTranslator& t = keep ? *keep : local;
  t.restore_tool_stop = restore;
  std::string out;
  for (std::size_t i = 0; i < input.size(); i += piece) out += t.feed(input.substr(i, piece));
  out += t.finish();
  return without_created(out);
}

// Whole and byte by byte must give the same bytes.
std::string translate_both(std::string_view input, bool restore = true) {
  auto whole = translate(input, input.size() ? input.size() : 1, restore);
  auto bytes = translate(input, 1, restore);
  EXPECT_EQ(whole, bytes);
  return whole;
}

// The payloads of the output's events; "[DONE]" stays a string.
std::vector<json> payloads(const std::string& out) {
  // Events are split on blank lines only. Each must start with data:, and the text after that
  // six-character prefix is parsed. Any payload other than [DONE] that is not JSON makes
  // json::parse throw, which fails the test.
  std::vector<json> events;
  std::size_t start = 0;
  for (auto end = out.find("\n\n"); end != std::string::npos;
       start = end + 2, end = out.find("\n\n", start)) {
    auto event = out.substr(start, end - start);
    EXPECT_TRUE(event.starts_with("data: ")) << event;
    auto data = event.substr(6);
    events.push_back(data == "[DONE]" ? json("[DONE]") : json::parse(data));
  }
  // start reaches out.size() only if the output ends exactly on a blank line.
  EXPECT_EQ(start, out.size()) << "output ends inside an event";
  return events;
}

// Tool call arguments joined per tool_calls index, and the finish reasons seen.
struct Calls {
  std::map<std::uint64_t, std::string> arguments;
  std::map<std::uint64_t, std::string> ids;
  // The number of non-empty argument pieces per index, used to show that no extra {} was written.
  std::map<std::uint64_t, int> fragments;
  std::vector<std::string> finishes;
  std::string content;
};

// Skips anything without choices: the usage chunk with its empty choices array, error chunks and
// the [DONE] string.
Calls collect(const std::vector<json>& events) {
  Calls c;
  for (const auto& e : events) {
    if (!e.is_object() || !e.contains("choices") || e["choices"].empty()) continue;
    const auto& choice = e["choices"][0];
    if (choice["finish_reason"].is_string()) c.finishes.push_back(choice["finish_reason"]);
    const auto& delta = choice["delta"];
    if (delta.contains("content") && delta["content"].is_string())
      c.content += delta["content"].get<std::string>();
    if (!delta.contains("tool_calls")) continue;
    for (const auto& call : delta["tool_calls"]) {
      auto index = call["index"].get<std::uint64_t>();
      if (call.contains("id")) c.ids[index] = call["id"];
      auto args = call["function"]["arguments"].get<std::string>();
      c.arguments[index] += args;
      if (!args.empty()) ++c.fragments[index];
    }
  }
  return c;
}

// Two tool_use blocks become tool_calls indexes 0 and 1, each with its own id, after the text. The
// stream ends with a single tool_calls finish.
TEST(AnthropicStream, ParallelToolCallsBecomeToolCallsZeroAndOne) {
  auto events = payloads(translate_both(transcript("parallel_tools.sse")));
  auto calls = collect(events);
  EXPECT_EQ(calls.content, "Checking both cities.");
  ASSERT_EQ(calls.arguments.size(), 2u);
  EXPECT_EQ(json::parse(calls.arguments[0]), json({{"city", "Paris"}}));
  EXPECT_EQ(json::parse(calls.arguments[1]), json({{"city", "Oslo"}}));
  EXPECT_EQ(calls.ids[0], "toolu_paris");
  EXPECT_EQ(calls.ids[1], "toolu_oslo");
  // The empty fragment wrote nothing, and no "{}" was added to calls that had arguments.
  EXPECT_EQ(calls.fragments[0], 2);
  EXPECT_EQ(calls.fragments[1], 2);
  EXPECT_EQ(calls.finishes, std::vector<std::string>{"tool_calls"});
  EXPECT_EQ(events.front()["id"], "msg_par");
  EXPECT_EQ(events.front()["model"], "claude-test");
  EXPECT_EQ(events.back(), "[DONE]");
}

// A tool call whose stream gives no arguments gets exactly one {} piece.
TEST(AnthropicStream, ToolCallWithoutArgumentsGetsAnEmptyObject) {
  auto calls = collect(payloads(translate_both(transcript("empty_arguments.sse"))));
  ASSERT_EQ(calls.arguments.size(), 1u);
  EXPECT_EQ(calls.arguments[0], "{}");
  EXPECT_EQ(calls.fragments[0], 1);
  EXPECT_EQ(calls.finishes, std::vector<std::string>{"tool_calls"});
}

// The block opened at index 3 is never stopped, yet events[1] must still carry {} as its arguments
// before the finish in events[2].
TEST(AnthropicStream, ToolBlockNeverClosedStillGetsArgumentsBeforeTheFinish) {
  std::string input =
      "data: "
      "{\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\","
      "\"name\":\"n\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n";
  auto events = payloads(translate_both(input));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(events[2]["choices"][0]["finish_reason"], "tool_calls");
}

TEST(AnthropicStream, CacheTokensAreMappedInTheUsageChunk) {
  // kept is the translator of the whole run, held so its summary can be read afterwards.
  StreamTranslator kept("claude-req");
  auto input = transcript("cache_usage.sse");
  auto whole = translate(input, input.size(), true, &kept);
  EXPECT_EQ(whole, translate(input, 1, true));
  auto events = payloads(whole);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "[DONE]");
  // The usage chunk comes just before [DONE] with an empty choices array. Its counts use the same
  // sum as whole replies.
  const auto& last = events[events.size() - 2];
  EXPECT_EQ(last["choices"], json::array());
  EXPECT_EQ(last["usage"], json::parse(R"({"prompt_tokens":130,"completion_tokens":5,"total_tokens":135,
      "prompt_tokens_details":{"cached_tokens":100},"cache_read_input_tokens":100,"cache_creation_input_tokens":20})"));
  EXPECT_EQ(collect(events).content, "Grüße aus Köln.");
  // Text length is counted in characters: Grüße aus Köln. is 15 characters but more bytes. usage
  // is printed with its keys sorted.
  EXPECT_EQ(kept.summary(false),
            "anthropic stream: stop=end_turn blocks[text=1,thinking=1] text=15 chars thinking=14 chars "
            "usage={\"cache_creation_input_tokens\":20,\"cache_read_input_tokens\":100,\"input_tokens\":10,"
            "\"output_tokens\":5}");
}

// After an error event the stream ends with one error chunk, which repeats the error type as code,
// followed by [DONE].
TEST(AnthropicStream, ErrorMidStreamEndsWithTheErrorChunkAndDone) {
  auto out = translate_both(transcript("midstream_error.sse"));
  const std::string tail =
      "data: "
      "{\"error\":{\"code\":\"overloaded_error\",\"message\":\"Overloaded\",\"type\":\"overloaded_error\"}}"
      "\n\n"
      "data: [DONE]\n\n";
  ASSERT_TRUE(out.ends_with(tail)) << out;
  // [DONE] plus its blank line is 8 bytes, and find returns the first match, so [DONE] appears
  // only at the very end.
  EXPECT_EQ(out.find("[DONE]"), out.size() - 8);
  EXPECT_EQ(out.find("wer\""), std::string::npos);
}

// Builds a minimal stream: a message start, one text piece x, a message_delta with the given stop
// reason, and the stop. An empty sequence is sent as null.
std::string ending(std::string_view reason, std::string_view sequence) {
  json delta = {{"stop_reason", reason}, {"stop_sequence", sequence.empty() ? json() : json(sequence)}};
  return "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
         "data: "
         "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}"
         "\n\n"
         "data: " +
         json({{"type", "message_delta"}, {"delta", delta}}).dump() +
         "\n\n"
         "data: {\"type\":\"message_stop\"}\n\n";
}

TEST(AnthropicStream, StopReasons) {
  struct Case {
    std::string reason, sequence;
    bool restore;
    std::string finish, content;
  } cases[] = {
      {"tool_use", "", true, "tool_calls", "x"},
      {"max_tokens", "", true, "length", "x"},
      {"model_context_window_exceeded", "", true, "length", "x"},
      {"refusal", "", true, "content_filter", "x"},
      {"end_turn", "", true, "stop", "x"},
      {"stop_sequence", "</invoke>", true, "stop", "x</invoke>"},
      {"stop_sequence", "</invoke>", false, "stop", "x"},
      {"stop_sequence", "END", true, "stop", "x"},
  };
  for (const auto& c : cases) {
    auto calls = collect(payloads(translate_both(ending(c.reason, c.sequence), c.restore)));
    EXPECT_EQ(calls.finishes, std::vector<std::string>{c.finish}) << c.reason;
    EXPECT_EQ(calls.content, c.content) << c.reason << " restore " << c.restore;
  }
}

// An event: line and CRLF framing are accepted. Members come out sorted by key. The first chunk
// carries role assistant with empty content, before the block's initial text Hi.
TEST(AnthropicStream, ChunksAreWrittenWithMembersInByteOrder) {
  StreamTranslator t("m");
  auto out = without_created(t.feed(
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\r\n\r\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"Hi\"}}"
      "\n\n"));
  EXPECT_EQ(
      out,
      "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"role\":\"assistant\"},\"finish_reason\":null,"
      "\"index\":0}],\"created\":0,\"id\":\"msg_1\",\"model\":\"m\",\"object\":\"chat.completion.chunk\"}\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null,\"index\":0}],\"created\":0,"
      "\"id\":\"msg_1\",\"model\":\"m\",\"object\":\"chat.completion.chunk\"}\n\n");
}

// Each input here is skipped with no output, with three exceptions. An error event still yields a
// default error chunk and [DONE], and anything after it is ignored. finish also translates a last
// event that lacks its blank line: with no message_start or usage seen, it gets id msg, the
// requested model and zero counts.
TEST(AnthropicStream, OddInputIsSkippedNotFatal) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // the output with "created" zeroed
  } cases[] = {
      {"data line that is not JSON", "data: {oops\n\n", ""},
      {"value without a type", "data: [1,2]\n\ndata: {\"type\":7}\n\n", ""},
      {"arguments for a block that never started",
       "data: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\"{}\"}}\n\n",
       ""},
      {"error without message or type", "data: {\"type\":\"error\"}\n\n",
       "data: {\"error\":{\"code\":\"api_error\",\"message\":\"The endpoint stopped with an error.\","
       "\"type\":\"api_error\"}}\n\ndata: [DONE]\n\n"},
      {"nothing after done", "data: {\"type\":\"error\"}\n\ndata: {\"type\":\"message_stop\"}\n\n",
       "data: {\"error\":{\"code\":\"api_error\",\"message\":\"The endpoint stopped with an error.\","
       "\"type\":\"api_error\"}}\n\ndata: [DONE]\n\n"},
      {"white space left at the end", "\n \t\r\n", ""},
      {"last event without its blank line", "data: {\"type\":\"message_stop\"}",
       "data: {\"choices\":[],\"created\":0,\"id\":\"msg\",\"model\":\"claude-req\",\"object\":"
       "\"chat.completion.chunk\",\"usage\":{\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
       "\"completion_tokens\":0,\"prompt_tokens\":0,\"prompt_tokens_details\":{\"cached_tokens\":0},"
       "\"total_tokens\":0}}\n\ndata: [DONE]\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_both(c.input), c.expected) << c.name;
}

// When both terminator kinds appear, the earliest one ends the event, so a CRLF event followed by
// an LF event splits into two.
TEST(AnthropicStream, EarlierTerminatorWinsAcrossKinds) {
  StreamTranslator t("m");
  // A CRLF-ended event before an LF-ended one: each is translated on its own.
  auto out = t.feed(
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"a\"}}\r\n\r\n"
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"b\"}}\n\n");
  auto events = payloads(out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], "a");
  EXPECT_EQ(events[1]["id"], "b");
  // An event without a terminator is held, and nothing is written yet.
  EXPECT_EQ(t.feed("data: {\"type\":\"message_st"), "");

  // Kinds alternating inside one piece: each event still ends at its own terminator.
  StreamTranslator mixed("m");
  std::string input;
  for (const char* id : {"a", "b", "c", "d"})
    input += std::string("data: {\"type\":\"message_start\",\"message\":{\"id\":\"") + id + "\"}}" +
             (*id == 'b' || *id == 'd' ? "\r\n\r\n" : "\n\n");
  std::vector<std::string> ids;
  for (const auto& e : payloads(mixed.feed(input))) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// An event that grows past kMaxEventBytes without a terminator is discarded. Once its terminator
// finally arrives, the next event is translated normally. Both a small and a large piece size are
// tried.
TEST(AnthropicStream, AnOverLongEventIsDroppedAndTheNextOneTranslated) {
  const std::string start = "data: {\"type\":\"message_start\",\"message\":{\"id\":\"";
  for (std::size_t piece : {std::size_t{4096}, std::size_t{1} << 20}) {
    StreamTranslator t("m");
    std::string out = t.feed(start + "a\"}}\n\n");
    // Never terminated within the cap: held no longer than that, and never translated.
    std::string endless = start + std::string(StreamTranslator::kMaxEventBytes + piece, 'x');
    for (std::size_t i = 0; i < endless.size(); i += piece) out += t.feed(endless.substr(i, piece));
    out += t.feed("\"}}\n\n" + start + "b\"}}\n\n");
    out += t.finish();
    std::vector<std::string> ids;
    for (const auto& e : payloads(out))
      if (e.is_object()) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"})) << piece;
  }
  // Cut off inside the over-long event: nothing of it comes out at the end.
  StreamTranslator cut("m");
  // finish must not emit a held event that was already over the cap.
  cut.feed(start + std::string(StreamTranslator::kMaxEventBytes + 1, 'x') + "\"}}");
  EXPECT_EQ(cut.finish(), "");
}

// summary(false) gives a one-line digest, and summary(true) adds head and tail lines that quote
// the start and end of the text.
TEST(AnthropicStream, Summaries) {
  StreamTranslator quiet("m");
  EXPECT_EQ(quiet.summary(false), "anthropic stream: stop=- blocks[] text=0 chars thinking=0 chars usage={}");
  EXPECT_EQ(
      quiet.summary(true),
      "anthropic stream: stop=- blocks[] text=0 chars thinking=0 chars usage={}\n  head: \"\"\n  tail: \"\"");

  StreamTranslator t("m");
  json delta = {{"type", "text_delta"}, {"text", std::string("a\"b\\c\td\ne\r\x7f") + "\u00a0\u00e9" + '\0'}};
  t.feed("data: " + json({{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}).dump() + "\n\n");
  auto full = t.summary(true);
  EXPECT_EQ(full.substr(full.find('\n')),
            "\n  head: \"a\\\"b\\\\c\\td\\ne\\r\\u{7f}\\u{a0}\u00e9\\0\"\n  tail: "
            "\"a\\\"b\\\\c\\td\\ne\\r\\u{7f}\\u{a0}"
            "\u00e9\\0\"");

  StreamTranslator long_text("m");
  std::string text(700, 'h');
  // The text is 700 characters with the last 50 as t. The head keeps the first 600, all h, and the
  // tail keeps the last 300, which is 250 h and then 50 t.
  text.replace(650, 50, std::string(50, 't'));
  long_text.feed(
      "data: " +
      json({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}).dump() +
      "\n\n");
  auto summary = long_text.summary(true);
  EXPECT_NE(summary.find("head: \"" + std::string(600, 'h') + "\"\n"), std::string::npos);
  EXPECT_TRUE(summary.ends_with("tail: \"" + std::string(250, 'h') + std::string(50, 't') + "\""));
}

}  // namespace
