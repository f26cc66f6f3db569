// A paired phone's chat black-box: the real binary linked to a scripted relay, the fake
// runtime with a catalog model, the phone paired through the Hub's route.
#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_relay.hpp>
#include <fake_runtime.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

const std::string kModel = "qwen3.5:0.8b";  // in the built-in catalog
const std::string kDevice = "phone-123";
const std::string kReply = "Hello \xE2\x82\xAC world";
const json kBody = {{"model", "x"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

json tags() { return {{"models", {{{"name", kModel}, {"size", 1'000'000'000}}}}}; }

json params(json extra = json::object()) {
  json p = {
      {"device", {{"id", kDevice}, {"name", "Pixel\t 9 "}}}, {"conversation", "conv-1"}, {"body", kBody}};
  p.update(extra);
  return p;
}

std::string request(std::string_view id, std::string_view method, const json& p) {
  return json({{"type", "rpc:request"}, {"id", id}, {"method", method}, {"params", p}}).dump();
}

std::vector<json> sent_for(const FakeRelay& relay, std::string_view id) {
  std::vector<json> out;
  for (const auto& text : relay.received()) {
    auto m = json::parse(text);
    if (m.value("id", "") == id) out.push_back(std::move(m));
  }
  return out;
}

bool over(const std::vector<json>& sent) {
  return !sent.empty() && (sent.back()["type"] == "rpc:end" || sent.back()["type"] == "rpc:response");
}

// One "home.chat" to its end: everything the engine sent for it.
std::vector<json> turn(FakeRelay& relay, std::string_view id, const json& p) {
  relay.act(RelayAction::text(request(id, "home.chat", p)));
  EXPECT_TRUE(relay.wait([&] { return over(sent_for(relay, id)); })) << id;
  return sent_for(relay, id);
}

json refused(std::string_view id, std::string_view code, std::string_view message) {
  return {
      {"error", {{"code", code}, {"message", message}}}, {"id", id}, {"ok", false}, {"type", "rpc:response"}};
}

// The answer of a streamed desktop chat, read whole.
std::string desktop_stream(const RunningEngine& e) {
  auto body = kBody;
  body["stream"] = true;
  auto h = e.hub();
  h.emplace_back("content-type", "application/json");
  HttpConn c(e.port());
  c.send(request_text("POST", "/v1/chat/completions", h, body.dump()));
  EXPECT_EQ(c.read_head().status, 200);
  return c.read_rest();
}

class PhoneChatE2E : public ::testing::Test {
 protected:
  PhoneChatE2E() { EXPECT_TRUE(runtime_port_free()) << "something else holds the runtime port"; }
  TempHome home_;
};

TEST_F(PhoneChatE2E, APairedPhoneStreamsATurnWithItsUsageAndCancelsTheOneFiledUnderItsId) {
  FakeSignIn fake;
  FakeRelay relay(fake.ca().issue({"127.0.0.1"}));
  relay.script_link_ok();
  json scenario = {
      {"tags", tags()}, {"live", true}, {"reply", kReply}, {"split_characters", true}, {"chunk_delay_ms", 2}};
  FakeRuntime runtime(home_.data_root() / "engine" / "runtime" / "ollama-v0.35.1", scenario);
  auto env = fake.engine_env();
  env["ZORVELLE_BACKEND_URL"] = relay.base();
  RunningEngine e(home_.path(), env);
  ASSERT_TRUE(sign_in(e));
  EventReader events(e);
  ASSERT_EQ(e.call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})").status, 200);
  ASSERT_TRUE(relay.wait([&] { return relay.received().size() >= 2; }));

  // Unpaired, then paired through the Hub.
  EXPECT_EQ(turn(relay, "p1", params()), std::vector<json>{refused("p1", "E_DENIED", "awaiting_approval")});
  auto consent = events.next_of({"phone.consent"}).data;
  ASSERT_EQ(e.call("POST", "/engine/v1/phone/requests/" + consent["requestId"].get<std::string>(),
                   R"({"allow":true})")
                .status,
            200);

  // Refused before any model is picked; the bounds of the body.
  const std::string too_large = "The message is too large.";
  EXPECT_EQ(turn(relay, "r1", params()), std::vector<json>{refused("r1", "E_DENIED", "no_model")});
  auto bodiless = params();
  bodiless.erase("body");
  EXPECT_EQ(turn(relay, "r2", bodiless), std::vector<json>{refused("r2", "E_TOO_LARGE", too_large)});
  EXPECT_EQ(turn(relay, "r3", params({{"body", json::array()}})),
            std::vector<json>{refused("r3", "E_TOO_LARGE", too_large)});
  // {"m":"…"} is 8 bytes around the text. The largest passes on to the model road, which
  // refuses the model choice.
  auto sized = [](std::size_t n) { return json{{"m", std::string(n - 8, 'x')}}; };
  EXPECT_EQ(turn(relay, "r4", params({{"body", sized(12'582'913)}})),
            std::vector<json>{refused("r4", "E_TOO_LARGE", too_large)});
  auto largest = turn(relay, "r5", params({{"body", sized(12'582'912)}, {"model", "nonsense"}}));
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0]["error"]["code"], "E_DENIED") << largest[0];
  EXPECT_NE(largest[0]["error"]["message"], too_large);

  ASSERT_EQ(e.call("POST", "/engine/v1/llm/active", json{{"model", kModel}}.dump()).status, 200);

  // A streamed turn: "stream" false goes out as true, the label is the cleaned name.
  auto unstreamed = kBody;
  unstreamed["stream"] = false;
  auto sent = turn(relay, "c1", params({{"body", unstreamed}}));
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), (json{{"headers", {{"content-type", "text/event-stream"}}},
                                {"id", "c1"},
                                {"status", 200},
                                {"type", "rpc:head"}}));
  EXPECT_EQ(sent.back(), (json{{"id", "c1"}, {"type", "rpc:end"}}));
  std::string streamed;
  for (std::size_t i = 1; i + 2 < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["seq"], i - 1);
    streamed += sent[i]["data"].get<std::string>();
  }
  const auto& usage_chunk = sent[sent.size() - 2];
  const auto usage_data = usage_chunk["data"].get<std::string>();
  ASSERT_TRUE(usage_data.starts_with("data: {\"object\":\"zorvelle.usage\"")) << usage_data;
  EXPECT_TRUE(usage_data.ends_with("\n\n"));
  EXPECT_EQ(usage_chunk["seq"], sent.size() - 3);
  auto usage = json::parse(usage_data.substr(6))["usage"];
  EXPECT_EQ(usage["app"], "mobile");
  EXPECT_EQ(usage["run"], "conv-1");
  EXPECT_NE(streamed.find("\"content\":\" \xE2\x82\xAC\""), std::string::npos)
      << "the cut character arrives whole";
  EXPECT_EQ(streamed.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(streamed, desktop_stream(e)) << "the phone reads what a desktop app reads";
  auto chats = runtime.requests();
  std::erase_if(chats, [](const json& r) { return r["target"] != "/v1/chat/completions"; });
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(json::parse(chats[0]["body"].get<std::string>())["stream"], true);
  auto session = events.next_of({"llm.session"}).data;
  EXPECT_EQ(session["app"], "mobile") << session;
  EXPECT_EQ(session["run"], "conv-1") << session;
  EXPECT_EQ(session["label"], "Pixel 9") << session;
  ASSERT_TRUE(eventually([&] {
    const auto view = json::parse(e.call("GET", "/engine/v1/usage").body);
    return std::any_of(view["rows"].begin(), view["rows"].end(),
                       [](const json& r) { return r["app"] == "mobile"; });
  }));

  // Stopped while the fake holds the last piece: nothing more for it, and its job settles once.
  scenario["hold_last"] = true;
  runtime.set_scenario(scenario);
  relay.act(RelayAction::text(request("c2", "home.chat", params({{"conversation", "conv-2"}}))));
  ASSERT_TRUE(relay.wait([&] { return sent_for(relay, "c2").size() >= 2; }));
  relay.act(RelayAction::text(R"({"type":"rpc:cancel","id":"c2"})"));
  ASSERT_TRUE(eventually([&] { return e.status()["jobs"] == 0; }));
  const auto at_cancel = sent_for(relay, "c2");

  // A second chat under a running one's id takes its place: a cancel then misses the first,
  // which runs on to its end.
  relay.act(RelayAction::text(request("d1", "home.chat", params({{"conversation", "conv-d"}}))));
  ASSERT_TRUE(relay.wait([&] { return sent_for(relay, "d1").size() >= 2; }));
  auto no_body = params();
  no_body.erase("body");
  relay.act(RelayAction::text(request("d1", "home.chat", no_body)));
  // The first may stream on meanwhile: its pieces can follow the refusal.
  ASSERT_TRUE(relay.wait([&] {
    const auto d1 = sent_for(relay, "d1");
    return std::any_of(d1.begin(), d1.end(), [](const json& m) { return m["type"] == "rpc:response"; });
  }));
  relay.act(RelayAction::text(R"({"type":"rpc:cancel","id":"d1"})"));
  release_fake();
  ASSERT_TRUE(relay.wait([&] { return sent_for(relay, "d1").back()["type"] == "rpc:end"; }));

  // A conversation with a control character: no usage can name it, so the turn ends without.
  auto control = turn(relay, "c3",
                      params({{"conversation",
                               "conv\x01"
                               "3"}}));
  ASSERT_GE(control.size(), 2u);
  EXPECT_EQ(control.back(), (json{{"id", "c3"}, {"type", "rpc:end"}}));
  for (const auto& m : control)
    if (m["type"] == "rpc:chunk") {
      EXPECT_FALSE(m["data"].get<std::string>().starts_with("data: {\"object\":\"zorvelle.usage\""));
    }
  EXPECT_EQ(sent_for(relay, "c2"), at_cancel) << "nothing after the cancel";
  for (const auto& m : at_cancel)
    EXPECT_EQ(m["type"] == "rpc:end" || m["type"] == "rpc:response", false) << m;

  // Usage in order: the phone's turn, the desktop's, the stopped turn exactly once, the one
  // that ran on, the control turn's without a run.
  std::vector<json> runs;
  while (std::count(runs.begin(), runs.end(), nullptr) < 2)
    runs.push_back(events.next_of({"usage.request"}).data["run"]);
  EXPECT_EQ(runs, (std::vector<json>{"conv-1", nullptr, "conv-2", "conv-d", nullptr}));
  const auto log = engine_log(home_.path());
  EXPECT_EQ(log.find("phone"), std::string::npos) << "a chat writes nothing to the log: " << log;
}

}  // namespace
