/*
 * Checks to_request, which turns a chat completions request body into a Messages API request, and
 * the builders for the endpoint addresses. The tests cover how roles are regrouped into
 * alternating user and assistant turns, and how system text is split between the system member and
 * wrapped user text. They also cover how tool calls and results are paired or flattened to text,
 * where cache_control breakpoints land, and how scalar options and tool_choice are mapped. The
 * small builders below produce the expected blocks, so the case tables read like the output.
 */
#include <engine_core/anthropic/anthropic.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace anthropic = engine_core::anthropic;
using json = nlohmann::json;

// Translates with the model claude-x. On failure it records the body and returns an empty json, so
// later checks in the test fail instead of dereferencing an empty optional.
json translate(const char* body, std::optional<std::string_view> effort = std::nullopt) {
  auto out = anthropic::to_request(json::parse(body), "claude-x", effort);
  EXPECT_TRUE(out.has_value()) << body;
  return out ? *out : json();
}

json text(const char* t) { return {{"type", "text"}, {"text", t}}; }
// Adds the ephemeral cache_control marker that the translator puts on breakpoint blocks.
json cached(json block) {
  block["cache_control"] = {{"type", "ephemeral"}};
  return block;
}
// A list, not a json: compilers disagree on whether `{block}` makes a json array of one.
json user(std::vector<json> blocks) { return {{"role", "user"}, {"content", json(std::move(blocks))}}; }
json assistant(std::vector<json> blocks) {
  return {{"role", "assistant"}, {"content", json(std::move(blocks))}};
}
// The expected tool_use block, with input given as parsed JSON rather than as an argument string.
json use(const char* id, const char* name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
json result(const char* id, const char* content) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
}

// A minimal valid tool, used whenever a case needs tools present so that tool calls stay tool_use
// blocks.
constexpr const char* kTool = R"({"type":"function","function":{"name":"f","parameters":{"type":"object"}}})";

// Each of these bodies is refused with the same message. The last one fails because its only texts
// are blank, even though it has two messages.
TEST(AnthropicRequest, WithoutMessagesFails) {
  for (const char* body :
       {"[]", "{}", R"({"messages":{}})", R"({"messages":[]})",
        R"({"messages":[{"role":"user","content":"  "},{"role":"system","content":" "}]})"}) {
    auto out = anthropic::to_request(json::parse(body), "m", std::nullopt);
    ASSERT_FALSE(out.has_value()) << body;
    EXPECT_EQ(out.error(), "The request has no messages.");
  }
}

// Leading system and developer texts go to the system member with a cache mark, unless no other
// turn follows; then they become the user turn. A system message after the conversation starts is
// appended to the user turn inside <system> tags. Consecutive user messages merge, and a missing
// or non-string role counts as user. Continue. is added before and after a lone assistant message.
// Only base64 data URLs and https URLs in user turns survive as images.
TEST(AnthropicRequest, ConversationShapes) {
  struct Case {
    const char* name;
    const char* body;
    json messages;
    json system;  // null: no "system" member
  } cases[] = {
      {"only system texts become the user turn",
       R"({"messages":[{"role":"system","content":"a"},{"role":"developer","content":[{"text":"b"}]}]})",
       json::array({user({text("a"), text("b")})}), nullptr},
      {"a later system message is a wrapped user turn, a blank one changes nothing",
       R"({"messages":[{"role":"system","content":" "},{"role":"system","content":"lead"},
           {"role":"user","content":"hi"},{"role":"system","content":"late"}]})",
       json::array({user({text("hi"), text("<system>\nlate\n</system>")})}),
       json::array({cached(text("lead"))})},
      {"assistant first gets Continue in front, assistant last gets one after",
       R"({"messages":[{"role":"assistant","content":"a"}]})",
       json::array(
           {user({cached(text("Continue."))}), assistant({text("a")}), user({cached(text("Continue."))})}),
       nullptr},
      {"two user turns merge, an empty one disappears",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[]},{"content":"b"},{"role":7,"content":"c"}]})",
       json::array({user({text("a"), text("b"), text("c")})}), nullptr},
      {"images only in user turns; data, https and plain-string addresses",
       R"({"messages":[{"role":"system","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}},{"text":"s"}]},
         {"role":"user","content":[
           {"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},
           {"type":"image_url","image_url":{"url":"data:image/png,QUJD"}},
           {"type":"image_url","image_url":{"url":"http://x/a.png"}},
           {"type":"image_url","image_url":"https://x/b.png"},
           {"type":"text","text":" "},{"type":"audio"},"loose"]}]})",
       json::array({user({{{"type", "image"},
                           {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}},
                          {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x/b.png"}}}}})}),
       json::array({cached(text("s"))})},
  };
  // A null system in the table means the member must be absent, not present as null.
  for (const auto& c : cases) {
    auto out = translate(c.body);
    EXPECT_EQ(out["messages"], c.messages) << c.name;
    if (c.system.is_null())
      EXPECT_FALSE(out.contains("system")) << c.name;
    else
      EXPECT_EQ(out["system"], c.system) << c.name;
  }
}

// Ids are rewritten: a:b/c becomes a_b_c and é1 becomes _1. A missing id becomes tool and a
// missing name tool, while an empty name stays empty. Arguments that are not an object become {}.
// Results follow their calls in call order in one user turn: an unanswered call gets (no result),
// blank content becomes (no output), and stray results become text after them. Without tools,
// calls and results become text.
TEST(AnthropicRequest, ToolCallsAndResults) {
  struct Case {
    const char* name;
    const char* messages;
    bool tools;
    json expected;
  } cases[] = {
      {"odd arguments give {}, odd ids are made safe",
       R"([{"role":"user","content":"q"},{"role":"assistant","tool_calls":[
           {"id":"a:b/c","function":{"name":"f","arguments":"[1]"}},
           {"function":{"name":"f","arguments":"nope"}},
           {"id":"é1","function":{"arguments":"null"}},
           {"id":"d","function":{"name":"","arguments":"{\"k\":1}"}}]},
          {"role":"tool","tool_call_id":"a:b/c","content":"r1"},
          {"role":"tool","content":" "},
          {"role":"tool","tool_call_id":"é1","content":[{"type":"text","text":"r3"}]},
          {"role":"tool","tool_call_id":"d","content":"r4"}])",
       true,
       json::array({user({cached(text("q"))}),
                    assistant({use("a_b_c", "f", json::object()), use("tool", "f", json::object()),
                               use("_1", "tool", json::object()), use("d", "", {{"k", 1}})}),
                    user({result("a_b_c", "r1"), result("tool", "(no output)"), result("_1", "r3"),
                          cached(result("d", "r4"))})})},
      {"an unanswered call gets a placeholder in front, a stray result turns to text after the results",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"t","tool_calls":[
           {"id":"1","function":{"name":"f"}},{"id":"2","function":{"name":"f"}}]},
          {"role":"tool","tool_call_id":"9","content":"stray"},
          {"role":"tool","tool_call_id":"2","content":"two"}])",
       true,
       json::array(
           {user({cached(text("q"))}),
            assistant({text("t"), use("1", "f", json::object()), use("2", "f", json::object())}),
            user({result("1", "(no result)"), result("2", "two"), cached(text("Tool result: stray"))})})},
      {"calls at the very end get a turn of placeholders and no Continue",
       R"([{"role":"user","content":"q"},{"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f"}}]}])",
       true,
       json::array({cached(user({text("q")})), assistant({use("1", "f", json::object())}),
                    user({cached(result("1", "(no result)"))})})},
      {"without tools, calls and results become text",
       R"([{"role":"user","content":"q"},{"role":"assistant","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{\"a\":1}"}}]},
          {"role":"tool","tool_call_id":"1","content":"r"}])",
       false,
       json::array({user({cached(text("q"))}), assistant({text("Called tool f with {\"a\":1}")}),
                    user({cached(text("Tool result: r"))})})},
  };
  for (const auto& c : cases) {
    auto body = json{{"messages", json::parse(c.messages)}};
    if (c.tools) body["tools"] = json::array({json::parse(kTool)});
    auto out = anthropic::to_request(body, "m", std::nullopt);
    ASSERT_TRUE(out.has_value()) << c.name;
    auto expected = c.expected;
    // The case tables mark blocks with cached(); a whole message wrapped by it marks its last block.
    for (auto& m : expected)
      if (m.contains("cache_control")) {
        m.erase("cache_control");
        m["content"].back()["cache_control"] = {{"type", "ephemeral"}};
      }
    // The actual messages are dumped on failure, because nested block arrays are hard to compare
    // by eye.
    EXPECT_EQ((*out)["messages"], expected) << c.name << "\n" << (*out)["messages"].dump();
  }
}

// Breakpoints go on the system text, on the last tool, and on at most the last two user turns.
TEST(AnthropicRequest, CacheBreakpoints) {
  // No assistant turn: no user turn is marked; tools and system are.
  auto out = translate(R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}],
      "tools":[{"function":{"name":"a"}},{"function":{"name":"b"}}]})");
  EXPECT_EQ(out["messages"], json::array({user({text("q")})}));
  EXPECT_EQ(out["system"], json::array({cached(text("s"))}));
  // A tool without parameters gets an empty object schema, and only the last tool, b, is marked.
  EXPECT_EQ(out["tools"], json::parse(R"([{"name":"a","input_schema":{"properties":{},"type":"object"}},
                {"name":"b","input_schema":{"properties":{},"type":"object"},"cache_control":{"type":"ephemeral"}}])"));

  // At most the last two user turns, each on its last block.
  out = translate(R"({"messages":[{"role":"user","content":"1"},{"role":"assistant","content":"a"},
      {"role":"user","content":"2"},{"role":"assistant","content":"b"},{"role":"user","content":[{"type":"text","text":"3"}]}]})");
  // The five messages alternate, so user turns sit at 0, 2 and 4. Only 2 and 4 are marked, each on
  // its single block, which gives two marks.
  int marks = 0;
  for (const auto& m : out["messages"])
    for (const auto& b : m["content"]) marks += b.contains("cache_control");
  EXPECT_EQ(marks, 2);
  EXPECT_TRUE(out["messages"][4]["content"][0].contains("cache_control"));
  EXPECT_TRUE(out["messages"][2]["content"][0].contains("cache_control"));
}

// tool_choice can relax but never force. required and a named function both become auto, none
// stays none, and any is dropped. parallel_tool_calls false adds disable_parallel_tool_use to auto
// but not to none.
TEST(AnthropicRequest, ToolChoiceNeverForces) {
  struct Choice {
    const char* extra;
    json choice;  // null: no tool_choice
  } choices[] = {
      {R"({"tool_choice":"required"})", {{"type", "auto"}}},
      {R"({"tool_choice":{"type":"function","function":{"name":"f"}}})", {{"type", "auto"}}},
      {R"({"tool_choice":"auto"})", {{"type", "auto"}}},
      {R"({"tool_choice":"none","parallel_tool_calls":false})", {{"type", "none"}}},
      {R"({"parallel_tool_calls":false})", {{"type", "auto"}, {"disable_parallel_tool_use", true}}},
      {R"({"tool_choice":"any"})", nullptr},
  };
  for (const auto& c : choices) {
    auto body = json::parse(c.extra);
    body["messages"] = json::array({{{"role", "user"}, {"content", "q"}}});
    body["tools"] = json::array({json::parse(kTool)});
    auto out = anthropic::to_request(body, "m", std::nullopt);
    ASSERT_TRUE(out.has_value());
    if (c.choice.is_null())
      EXPECT_FALSE(out->contains("tool_choice")) << c.extra;
    else
      EXPECT_EQ((*out)["tool_choice"], c.choice) << c.extra;
  }
  // A choice without any valid tool gives neither member.
  auto none = translate(
      R"({"messages":[{"role":"user","content":"q"}],"tools":[{"function":{}},7],"tool_choice":"auto"})");
  EXPECT_FALSE(none.contains("tools"));
  EXPECT_FALSE(none.contains("tool_choice"));
}

TEST(AnthropicRequest, ScalarMembers) {
  struct Case {
    const char* name;
    const char* extra;
    json expected;
    const char* absent;
  } cases[] = {
      {"max_completion_tokens wins",
       R"({"max_completion_tokens":100,"max_tokens":200})",
       {{"max_tokens", 100}},
       nullptr},
      {"zero counts", R"({"max_tokens":0})", {{"max_tokens", 0}}, "stream"},
      {"streamed default",
       R"({"stream":true,"max_tokens":-1})",
       {{"max_tokens", 32000}, {"stream", true}},
       nullptr},
      {"whole default",
       R"({"stream":"yes","max_tokens":"5","max_completion_tokens":1.5})",
       {{"max_tokens", 16384}},
       "stream"},
      {"stop of spaces", R"({"stop":"   "})", {{"stop_sequences", {"</invoke>"}}}, nullptr},
      {"stop array",
       R"({"stop":["END",3,"</invoke>"," "]})",
       {{"stop_sequences", {"END", "</invoke>"}}},
       nullptr},
      {"no effort", R"({"reasoning_effort":"low","model":"app"})", {{"model", "claude-x"}}, "output_config"},
  };
  // Only the listed members are compared, and absent names one member that must not appear.
  for (const auto& c : cases) {
    auto body = json::parse(c.extra);
    body["messages"] = json::array({{{"role", "user"}, {"content", "q"}}});
    auto out = anthropic::to_request(body, "claude-x", std::nullopt);
    ASSERT_TRUE(out.has_value());
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ((*out)[k], v) << c.name << " " << k;
    if (c.absent) EXPECT_FALSE(out->contains(c.absent)) << c.name;
  }
  // Effort comes only from this argument and is passed through as output_config.effort.
  auto with_effort = translate(R"({"messages":[{"role":"user","content":"q"}]})", "high");
  EXPECT_EQ(with_effort["output_config"], json({{"effort", "high"}}));
}

// Surrounding whitespace and trailing slashes are trimmed. /v1/messages is appended, or only
// /messages when the base already ends in /v1. Only one /v1 is recognized, so /v1/v1 keeps both,
// and an empty base gives a bare path.
TEST(AnthropicRequest, Addresses) {
  struct Case {
    const char* base;
    const char* messages;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/messages"},
      {"https://api.example.com/v1", "https://api.example.com/v1/messages"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/messages"},
      {"  https://api.example.com/v1/// \n", "https://api.example.com/v1/messages"},
      {"https://api.example.com/proxy/", "https://api.example.com/proxy/v1/messages"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1/v1/messages"},
      {"", "/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic::messages_url(c.base), c.messages) << c.base;
  // The models address follows the same /v1 rule.
  EXPECT_EQ(anthropic::models_url("https://api.example.com/v1/"), "https://api.example.com/v1/models");
}

}  // namespace
