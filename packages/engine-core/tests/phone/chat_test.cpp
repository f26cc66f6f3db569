// A phone's chat turn, its pure pieces: what the proxy is handed, the UTF-8 carry over
// pieces cut anywhere, the usage chunk and the refusal table.
#include <engine_core/phone/chat.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace engine_core::phone_link;
using nlohmann::json;

// The UTF-8 bytes the carry emits for each bad or cut sequence, called U+FFFD in the case names.
const std::string R = "\xEF\xBF\xBD";

// A generated run id: "phone-" followed by 32 lowercase hex characters, 38 in all.
bool fallback(const std::string& run) {
  return run.size() == 38 && run.starts_with("phone-") &&
         run.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

// An empty body object, so only the conversation varies.
json with_conversation(json conversation) {
  return {{"body", json::object()}, {"conversation", std::move(conversation)}};
}

TEST(PhoneChatRequest, TheConversationIsTheRunWhenItIsOneToEightyBytes) {
  const std::string eighty(80, 'c');
  EXPECT_EQ(chat_request(with_conversation(eighty), "Phone")->run, eighty);
  EXPECT_EQ(chat_request(with_conversation("conv-1"), "Phone")->run, "conv-1");
  // 81 bytes, an empty string, a number and null each fall back to a generated run.
  for (const json& other : {json(eighty + "c"), json(""), json(7), json(nullptr)}) {
    auto run = chat_request(with_conversation(other), "Phone")->run;
    EXPECT_TRUE(fallback(run)) << other << ": " << run;
  }
  // Each call generates a new id.
  EXPECT_NE(fallback_run_id(), fallback_run_id());

  // A control character keeps the run but loses the header, so no usage can name it.
  auto req = chat_request(with_conversation("conv\n1"), "Phone");
  EXPECT_EQ(req->run, "conv\n1");
  EXPECT_FALSE(req->headers.has("x-engine-run"));
  EXPECT_EQ(req->headers.get("x-engine-label"), "Phone");
}

TEST(PhoneChatRequest, StreamIsForcedAndOnlyTheFourHeadersAreSet) {
  json params = {{"body", {{"messages", json::array()}, {"stream", false}}},
                 {"conversation", "c1"},
                 {"model", "local:qwen"},
                 {"effort", ""},
                 {"device", {{"id", "phone-123"}}}};
  auto req = chat_request(params, "Pixel 9");
  ASSERT_TRUE(req);
  // stream is forced to true even when the body sent false. The dump lists keys in sorted order.
  EXPECT_EQ(req->body, R"({"messages":[],"stream":true})");
  std::vector<std::pair<std::string, std::string>> headers = req->headers.items();
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"x-engine-run", "c1"}, {"x-engine-label", "Pixel 9"}, {"x-engine-model", "local:qwen"}}));
  params["effort"] = "high";
  params["model"] = "";
  EXPECT_EQ(chat_request(params, "Pixel 9")->headers.get("x-engine-effort"), "high");
  // An empty model drops its header, just as an empty effort did.
  EXPECT_FALSE(chat_request(params, "Pixel 9")->headers.has("x-engine-model"));
  params.erase("body");
  params["body"] = json::object();
  // A body with no fields still gains stream.
  EXPECT_EQ(chat_request(params, "x")->body, R"({"stream":true})");
}

TEST(PhoneChatRequest, TheBodyMustBeAnObjectOfAtMostTwelveMebibytesAsItCame) {
  // {"m":"…"} is 8 bytes around the text.
  auto sized = [](std::size_t n) { return json{{"body", {{"m", std::string(n - 8, 'x')}}}}; };
  ASSERT_EQ(sized(kMaxChatBody)["body"].dump().size(), kMaxChatBody);
  EXPECT_TRUE(chat_request(sized(kMaxChatBody), "Phone"));
  EXPECT_FALSE(chat_request(sized(kMaxChatBody + 1), "Phone"));
  // A missing body, a non-object body and params that are not an object all yield no request.
  for (const json& params : {json::object(), json{{"body", json::array()}}, json{{"body", "hi"}},
                             json{{"body", nullptr}}, json(nullptr), json::array()})
    EXPECT_FALSE(chat_request(params, "Phone")) << params;
}

TEST(PhoneChatCarry, HoldsBackOnlyACharacterBegunAtTheEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> sent;  // per piece, then the finish
  };
  // The euro case traced: the first piece sends "a" and holds \xE2, and the second piece completes
  // the character, so it goes out with "b".
  const std::vector<Case> cases = {
      {"a euro sign cut after its first byte",
       {"a\xE2",
        "\x82\xAC"
        "b"},
       {"a",
        "\xE2\x82\xAC"
        "b",
        ""}},
      {"a lone first byte sends nothing", {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC", ""}},
      {"an invalid byte mid-piece does not hold the rest",
       {"a\xFF"
        "b"},
       {"a" + R + "b", ""}},
      {"a cut character mid-piece is one U+FFFD", {"\xE2\x82x"}, {R + "x", ""}},
      {"an invalid byte before a character begun at the end",
       {"\xC0"
        "a\xF0\x9F",
        "\x98\x80"},
       {R + "a", "\xF0\x9F\x98\x80", ""}},
      {"bytes that can never finish are not held", {"a\xE0\x80"}, {"a" + R + R, ""}},
      {"what is left at the end", {"ok\xF0\x9F\x98"}, {"ok", R}},
      {"a character begun after a cut one", {"\xE2\x82\xE2", "\x82\xAC"}, {R, "\xE2\x82\xAC", ""}},
  };
  // Each case gets a new carry. finish() flushes what is held, so a character left unfinished at
  // the end becomes one replacement, as in "ok\xF0\x9F\x98".
  for (const auto& c : cases) {
    Utf8Carry carry;
    std::vector<std::string> sent;
    for (const auto& p : c.pieces) sent.push_back(carry.take(p));
    sent.push_back(carry.finish());
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(PhoneChatUsage, IsOneMoreServerSentEventWithTheDataUnchanged) {
  json usage = {{"run", "conv-1"}, {"app", "mobile"}, {"input", 7}, {"costUsd", nullptr}};
  // The usage is wrapped under "usage" beside an "object" tag and framed as one event line ending
  // in a blank line. Its fields keep their values, in sorted key order.
  EXPECT_EQ(usage_chunk(usage),
            "data: {\"object\":\"zorvelle.usage\",\"usage\":{\"app\":\"mobile\",\"costUsd\":null,"
            "\"input\":7,\"run\":\"conv-1\"}}\n\n");
}

TEST(PhoneChatRefusal, TheProxyCodeChoosesThePhoneCodeWholeAndCaseSensitive) {
  auto body = [](std::string_view code) {
    return json{{"error", {{"code", code}, {"message", "Why it failed."}}}}.dump();
  };
  using Answer = std::pair<std::string, std::string>;
  // These two codes map to the fixed "no_model" answer rather than the server's message.
  for (auto code : {"no_active_model", "runtime_not_installed"})
    EXPECT_EQ(refusal(body(code), false), Answer("E_DENIED", "no_model")) << code;
  for (auto code :
       {"custom_endpoint_not_approved", "invalid_model_choice", "invalid_effort", "insufficient_credits",
        "sign_in_required", "models_not_open", "model_unavailable", "usage_limit", "not_supported"})
    EXPECT_EQ(refusal(body(code), false), Answer("E_DENIED", "Why it failed.")) << code;
  // Near misses, including a case change, a trailing space and a prefix, fall through to E_IO,
  // still keeping the message.
  for (auto code : {"No_active_model", "usage_limit ", "model", "runtime_failed", ""})
    EXPECT_EQ(refusal(body(code), false), Answer("E_IO", "Why it failed.")) << code;

  const std::string no_answer = "The model did not answer.";
  EXPECT_EQ(refusal(R"({"error":{"code":"no_active_model"}})", false), Answer("E_DENIED", "no_model"));
  // A message that is not a string gives the default text, while the code still chooses E_DENIED.
  EXPECT_EQ(refusal(R"({"error":{"code":"usage_limit","message":7}})", false), Answer("E_DENIED", no_answer));
  EXPECT_EQ(refusal(R"({"error":{"code":5,"message":"m"}})", false), Answer("E_IO", "m"));
  // An error that is not an object, a body that is not JSON and an empty body all give E_IO with
  // the default text.
  EXPECT_EQ(refusal(R"({"error":"usage_limit"})", false), Answer("E_IO", no_answer));
  EXPECT_EQ(refusal("upstream exploded", false), Answer("E_IO", no_answer));
  EXPECT_EQ(refusal("", false), Answer("E_IO", no_answer));
  // Arrays nested a thousand deep give the default answer too.
  EXPECT_EQ(refusal(std::string(1000, '[') + std::string(1000, ']'), false), Answer("E_IO", no_answer));
  // A body longer than what was read is not trusted, even when its start parses.
  EXPECT_EQ(refusal(body("usage_limit"), true), Answer("E_IO", no_answer));
}

}  // namespace
