// The relay protocol's pure pieces: the socket address, message reading and writing, the
// device id rule, header values and the "home.wait" answer over crafted GPU states.
#include <engine_core/phone/protocol.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace engine_core::phone_link;
using nlohmann::json;

TEST(PhoneProtocol, RelayUrlStripsSlashesAndSwapsTheSchemeOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.zorvelle.test", "wss://api.zorvelle.test/ws"},
      {"https://api.zorvelle.test/", "wss://api.zorvelle.test/ws"},
      {"https://api.zorvelle.test//", "wss://api.zorvelle.test/ws"},
      {"http://127.0.0.1:9000/base/", "ws://127.0.0.1:9000/base/ws"},
      {"https://a.test/x?u=http://b", "wss://a.test/x?u=ws://b/ws"},
      {"ftp://a.test", "ftp://a.test/ws"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(relay_url(base), url) << base;
}

TEST(PhoneProtocol, OnlyObjectsWithAStringTypeWithinTheDepthAreRead) {
  // read_message gives a result that tests true only for an object whose "type" is a string. Other
  // members may hold anything.
  EXPECT_TRUE(read_message(R"({"type":"auth:ok","x":[1]})"));
  // Two hundred nested arrays under "v": well-formed JSON that is still refused for its depth.
  std::string deep = R"({"type":"x","v":)" + std::string(200, '[') + std::string(200, ']') + "}";
  for (const std::string& text :
       std::vector<std::string>{"[1]", "\"auth:ok\"", "{\"type\":1}", "{}", "not json", "", deep})
    EXPECT_FALSE(read_message(text)) << text.substr(0, 40);
}

TEST(PhoneProtocol, MessagesAreCompactWithSortedKeysAtEveryDepth) {
  // unsupported carries only an error code, response_error adds the message, and response_ok puts
  // its value under "result". Keys are sorted inside nested objects too, with no spaces.
  EXPECT_EQ(to_message(unsupported("r1")),
            R"({"error":{"code":"E_UNSUPPORTED"},"id":"r1","ok":false,"type":"rpc:response"})");
  EXPECT_EQ(
      to_message(response_error("r2", "E_DENIED", "phone_denied")),
      R"({"error":{"code":"E_DENIED","message":"phone_denied"},"id":"r2","ok":false,"type":"rpc:response"})");
  EXPECT_EQ(to_message(response_ok("r3", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}})),
            R"({"id":"r3","ok":true,"result":{"a":{"b":3,"y":2},"z":1},"type":"rpc:response"})");
  // The lone 0xff byte is not copied into the output; three other bytes stand in its place, so a
  // string with an invalid byte still yields a message.
  EXPECT_EQ(to_message(json{{"type", "auth"}, {"token", std::string("t\xff")}}),
            "{\"token\":\"t\xEF\xBF\xBD\",\"type\":\"auth\"}");
}

TEST(PhoneProtocol, DeviceIdsAreEightToSixtyFourLettersDigitsOrHyphens) {
  // Eight characters is the shortest accepted and 64 the longest. Seven, 65, an underscore, a
  // space and a non-ASCII letter are refused.
  EXPECT_TRUE(valid_device_id("abcd-123"));
  EXPECT_TRUE(valid_device_id(std::string(64, 'Z')));
  for (const std::string& id :
       std::vector<std::string>{"abcd123", std::string(65, 'a'), std::string("abcd_1234"),
                                std::string("abcd 1234"), std::string("abcd\xc3\xa9" "1234")})
    EXPECT_FALSE(valid_device_id(id)) << id;
}

TEST(PhoneProtocol, HeaderValuesWithControlBytesAreSkipped) {
  http::Headers h;
  set_header(h, "x-engine-run", "a\tb");
  EXPECT_EQ(h.get("x-engine-run"), "a\tb");
  // The length argument keeps the NUL inside the string. Each refused value leaves the earlier tab
  // value in place rather than clearing the header.
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    set_header(h, "x-engine-run", bad);
    EXPECT_EQ(h.get("x-engine-run"), "a\tb");
  }
}

// A fixed "now" in milliseconds, so leftMs can be worked out exactly.
constexpr std::uint64_t kNow = 1'000'000;

// Every job has an app, an empty label and a null position. update then overwrites or adds the
// given members.
json job(std::string app, json extra = json::object()) {
  json j = {{"app", app}, {"label", ""}, {"position", nullptr}};
  j.update(extra);
  return j;
}

// An own active job that is loading gives "loading", with leftMs = since + estimateMs - now. So
// 990,000 + 30,000 - 1,000,000 = 20,000, floored at 0 once past the estimate, null for a negative
// estimate, and since counts as now when it is not a number, giving 500. The model is modelName or
// model, else "the model". Null for an own job running without loading, an empty or unknown
// conversation, or a non-object state.
TEST(PhoneProtocol, WaitAnswersFollowTheGpuState) {
  // The phone's own queued job for conv1, third in line.
  json own_queued = job("mobile", {{"run", "conv1"}, {"position", 3}});
  struct Case {
    const char* name;
    json gpu;
    std::string conversation;
    json want;
  };
  // Otherwise an own queued job gives "waiting" with its position, or 1 when that is null. "who"
  // names the active job that is not own: a connected app by its label or "a connected app", hub
  // and studio by name, another mobile run as "another chat from your phone", any other string app
  // as itself, and a non-string app as empty. With nothing active, holding true names the first
  // recent job and holding false gives "another job".
  const Case cases[] = {
      {"no conversation", {{"queue", json::array({own_queued})}}, "", nullptr},
      {"unknown conversation", {{"queue", json::array({own_queued})}}, "other", nullptr},
      {"loading with an estimate",
       {{"active", json::array({job("mobile", {{"run", "conv1"},
                                               {"modelName", "Llama"},
                                               {"loading", {{"since", kNow - 10'000}, {"estimateMs", 30'000}}}})})}},
       "conv1",
       {{"state", "loading"}, {"model", "Llama"}, {"leftMs", 20'000}}},
      {"loading past the estimate",
       {{"active", json::array({job("mobile", {{"run", "conv1"},
                                               {"model", "m1"},
                                               {"loading", {{"since", kNow - 40'000}, {"estimateMs", 30'000}}}})})}},
       "conv1",
       {{"state", "loading"}, {"model", "m1"}, {"leftMs", 0}}},
      {"loading without estimate or model",
       {{"active", json::array({job("mobile", {{"run", "conv1"}, {"loading", {{"since", kNow}, {"estimateMs", -1}}}})})}},
       "conv1",
       {{"state", "loading"}, {"model", "the model"}, {"leftMs", nullptr}}},
      {"loading since now by default",
       {{"active", json::array({job("mobile", {{"run", "conv1"}, {"loading", {{"since", "x"}, {"estimateMs", 500}}}})})}},
       "conv1",
       {{"state", "loading"}, {"model", "the model"}, {"leftMs", 500}}},
      {"running, not loading", {{"active", json::array({job("mobile", {{"run", "conv1"}})})}}, "conv1", nullptr},
      {"behind a connected app without label",
       {{"owner", "llm"}, {"ownerModel", "m"}, {"active", json::array({job("app:web")})}, {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"}, {"position", 3}, {"who", "a connected app"}, {"doing", "is answering with m"}}},
      {"behind a labelled connected app",
       {{"owner", "llm"}, {"active", json::array({job("app:web", {{"label", "Notes"}})})}, {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"}, {"position", 3}, {"who", "Notes"}, {"doing", "is answering with its model"}}},
      {"behind the Hub's image",
       {{"owner", "image"}, {"active", json::array({job("hub")})}, {"queue", json::array({job("mobile", {{"run", "conv1"}})})}},
       "conv1",
       {{"state", "waiting"}, {"position", 1}, {"who", "Hub"}, {"doing", "is making an image"}}},
      {"behind another phone chat",
       {{"owner", "video"}, {"active", json::array({job("mobile", {{"run", "conv2"}})})}, {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"},
        {"position", 3},
        {"who", "another chat from your phone"},
        {"doing", "is making a video"}}},
      {"held for the Studio",
       {{"owner", "llm"},
        {"ownerModel", "qwen"},
        {"holding", true},
        {"recent", json::array({job("studio"), job("hub")})},
        {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"}, {"position", 3}, {"who", "Studio"}, {"doing", "may continue with qwen"}}},
      {"nothing active, not holding",
       {{"owner", nullptr},
        {"ownerModelName", "Q"},
        {"holding", false},
        {"recent", json::array({job("studio")})},
        {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"}, {"position", 3}, {"who", "another job"}, {"doing", "is answering with Q"}}},
      {"an unknown app and a mistyped holding",
       {{"holding", "yes"}, {"active", json::array({job("tool-x")})}, {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"}, {"position", 3}, {"who", "tool-x"}, {"doing", "is answering with its model"}}},
      {"a holder whose app is not a string",
       {{"active", json::array({json{{"app", 7}}})}, {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"}, {"position", 3}, {"who", ""}, {"doing", "is answering with its model"}}},
      {"every active job is own",
       {{"active", json::array({job("mobile", {{"run", "conv1"}})})}, {"queue", json::array({own_queued})}},
       "conv1",
       {{"state", "waiting"},
        {"position", 3},
        {"who", "another chat from your phone"},
        {"doing", "is answering with its model"}}},
      {"not an object at all", json::array(), "conv1", nullptr},
  };
  // "doing" follows the owner: image and video have their own words, and a true holding gives "may
  // continue with" the model. Anything else, a non-boolean holding included, gives "is answering
  // with" the owner's model or "its model". When every active job is own, "who" is still "another
  // chat from your phone".
  for (const auto& c : cases) EXPECT_EQ(wait_state(c.gpu, c.conversation, kNow), c.want) << c.name;
}

}  // namespace
