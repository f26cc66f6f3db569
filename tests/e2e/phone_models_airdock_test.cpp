// What a paired phone asks of the real engine besides chat: the model list (over the fake
// runtime and a saved endpoint) and the Airdock (flights of the scripted runner and laid-out
// records). The relay is a scripted WebSocket peer that also answers as the backend.
#include <engine_core/airdock/flights.hpp>
#include <engine_core/airdock/plan.hpp>
#include <engine_core/common/time.hpp>

#include <nlohmann/json.hpp>

#include <airdock_fixture.hpp>
#include <engine_process.hpp>
#include <fake_relay.hpp>
#include <fake_runtime.hpp>
#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace test_support;

const std::string kModel = "qwen3.5:0.8b";  // in the built-in catalog as "Qwen3.5 0.8B", vision
const std::string kDevice = "phone-123";

// The relay is built in the initializer list from fake_'s CA; this works because fake_ is declared
// before relay_ and is therefore constructed first.
class PhoneCallsE2e : public ::testing::Test {
 protected:
  PhoneCallsE2e() : relay_(fake_.ca().issue({"127.0.0.1"})) {
    relay_.script_link_ok();
  }
  ~PhoneCallsE2e() override {
    // The event reader was made from the engine, so it is released first, then the engine, and
    // only then is the home removed.
    events_.reset();
    engine_.reset();
    fs::remove_all(home_);
  }

  // Signed in, the link switched on and linked: the first "airdock:state" has arrived.
  void start(std::map<std::string, std::string> extra = {}) {
    auto env = fake_.engine_env();
    env["ZORVELLE_BACKEND_URL"] = relay_.base();
    // std::map::merge never overwrites: a key in extra that env already holds keeps env's value,
    // so extra can add variables but not replace the backend URL or the sign-in fake's settings.
    env.merge(extra);
    engine_ = std::make_unique<RunningEngine>(home_, env);
    ASSERT_TRUE(sign_in(*engine_));
    events_ = std::make_unique<EventReader>(*engine_);
    ASSERT_EQ(engine_->call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})").status, 200);
    // start returns only once one "airdock:state" has arrived, so states()[0] exists in the tests
    // that follow.
    ASSERT_TRUE(relay_.wait([&] { return !states().empty(); }));
  }

  // Parses every message received so far on each call and keeps those of the given type in arrival
  // order.
  std::vector<json> received_of(std::string_view type) const {
    std::vector<json> out;
    for (const auto& text : relay_.received()) {
      auto m = json::parse(text);
      if (m["type"] == type) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<json> states() const { return received_of("airdock:state"); }

  // One call from the phone; its one answer.
  json call(const std::string& id, const std::string& method, json params = json::object()) {
    // The device is stamped onto every call, replacing any the caller passed, so all calls come
    // from the one phone being paired.
    params["device"] = {{"id", kDevice}, {"name", "Pixel"}};
    relay_.act(RelayAction::text(
        json({{"type", "rpc:request"}, {"id", id}, {"method", method}, {"params", params}}).dump()));
    json answer;
    // Waits for the first rpc:response with this id; on timeout the answer stays null and the
    // EXPECT fails, so ids must not repeat within a test.
    EXPECT_TRUE(relay_.wait([&] {
      for (auto& r : received_of("rpc:response"))
        if (r["id"] == id) {
          answer = std::move(r);
          return true;
        }
      return false;
    })) << id;
    return answer;
  }

  // The phone's first call waits for the user, who allows it in the Hub.
  void pair_through_the_hub(const std::string& method) {
    // Whatever the method, the first call from an unknown device is refused with
    // awaiting_approval; it uses the id "pair", which the tests do not reuse.
    EXPECT_EQ(call("pair", method)["error"], (json{{"code", "E_DENIED"}, {"message", "awaiting_approval"}}));
    auto consent = events_->next_of({"phone.consent"}).data;
    auto allowed = engine_->call(
        "POST", "/engine/v1/phone/requests/" + consent["requestId"].get<std::string>(), R"({"allow":true})");
    ASSERT_EQ(allowed.status, 200) << allowed.body;
  }

  // The shape the phone's error objects are compared against.
  static json error(std::string_view code, std::string_view message) {
    return {{"code", code}, {"message", message}};
  }

  FakeSignIn fake_;
  FakeRelay relay_;
  fs::path home_ = make_temp_dir();
  std::unique_ptr<RunningEngine> engine_;
  std::unique_ptr<EventReader> events_;
};

TEST_F(PhoneCallsE2e, TheModelListShowsEndpointsOnlyWithApprovedAccessAndNeverTheirAddress) {
  ASSERT_TRUE(runtime_port_free()) << "something else holds the runtime port";
  const fs::path engine_dir = home_ / ".zorvelle" / "engine";
  fs::create_directories(engine_dir);
  // Written before the engine starts, so kModel is active and its 8192 context length shows up in
  // the phone's local entry.
  write_file(engine_dir / "llm.json",
             json({{"active", kModel}, {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", true}}}}}}).dump());
  FakeRuntime runtime(engine_dir / "runtime" / "ollama-v0.35.1",
                      {{"tags", {{"models", {{{"name", kModel}, {"size", 1'000'000'000}}}}}}});
  // mu guards access, which the relay's HTTP callback reads and the test later changes.
  std::mutex mu;
  std::string access = "approved";
  // The relay doubles as the backend: only GET /custom-endpoint/access has an answer, reporting
  // the current access value; anything else gets 404.
  relay_.answer_http([&](const std::string& method, const std::string& target) {
    std::lock_guard g(mu);
    if (method == "GET" && target == "/custom-endpoint/access")
      return std::pair{200u, json({{"status", access}, {"anyEndpoint", true}}).dump()};
    return std::pair{404u, std::string(R"({"error":"not_found"})")};
  });
  start({{"ZORVELLE_TEST_HOSTS", "api.example.com=93.184.216.34"}});
  pair_through_the_hub("home.models");

  // The Hub on its local model.
  const auto first = call("m1", "home.models");
  ASSERT_EQ(first["ok"], true) << first;
  // hubDefault is true because llm.json made kModel the active model; the name and vision come
  // from the built-in catalog.
  const json local = {{"choice", "local:" + kModel}, {"contextLength", 8192}, {"hubDefault", true},
                      {"loaded", false},             {"name", "Qwen3.5 0.8B"}, {"vision", true}};
  EXPECT_EQ(first["result"]["local"], json::array({local}));
  EXPECT_EQ(first["result"]["custom"], json::array());
  EXPECT_EQ(first["result"]["hub"], (json{{"name", "Qwen3.5 0.8B"}, {"source", "local"}}));
  EXPECT_EQ(first["result"]["appDefault"], nullptr);
  EXPECT_EQ(first["result"]["efforts"], (json{"off", "low", "medium", "high", "xhigh", "max"}));

  // The Hub on a saved endpoint, with approved access.
  auto saved = engine_->call("POST", "/engine/v1/llm/custom",
                             R"({"baseUrl":"https://api.example.com/v1","model":"gpt-x"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = json::parse(saved.body)["customs"][0]["id"];
  auto used = engine_->call("POST", "/engine/v1/llm/custom/" + id + "/use");
  ASSERT_EQ(used.status, 200) << used.body;
  // The context length is taken from the Hub's own view, so the phone's entry must match it
  // without the test fixing a number.
  const auto hub_view = json::parse(engine_->call("GET", "/engine/v1/llm/choices").body)["custom"][0];
  const auto second = call("m2", "home.models")["result"];
  EXPECT_EQ(second["custom"], (json::array({{{"choice", "custom:" + id},
                                             {"contextLength", hub_view["contextLength"]},
                                             {"hubDefault", true},
                                             {"model", "gpt-x"}}})));
  // Once the Hub uses the endpoint, the local entry stays but loses hubDefault.
  json local_after = local;
  local_after["hubDefault"] = false;
  EXPECT_EQ(second["local"], json::array({local_after}));
  EXPECT_EQ(second["hub"], (json{{"name", "gpt-x"}, {"source", "custom"}}));
  const std::string entries = second["local"].dump() + second["custom"].dump();
  // Neither list may carry the endpoint's host, URL or protocol keys, or a bare "id"; the endpoint
  // is only named through its "custom:" choice.
  for (const char* hidden : {"api.example.com", "baseUrl", "protocol", "\"id\""})
    EXPECT_EQ(entries.find(hidden), std::string::npos) << hidden;

  // The account's access no longer approved: the saved endpoint is not offered.
  {
    std::lock_guard g(mu);
    access = "pending";
  }
  // The Hub's access call is made so the engine reads the relay's new "pending" value before the
  // phone asks again.
  ASSERT_EQ(engine_->call("GET", "/engine/v1/custom-endpoint/access").status, 200);
  EXPECT_EQ(call("m3", "home.models")["result"]["custom"], json::array());
}

// One agent step per script of the scripted runner.
ad::plan::FlightPlan plan_of(const std::string& id, const std::vector<json>& scripts) {
  // Steps are named s0, s1, … in order, each an agent step handing its script to the scripted
  // runner under "fake".
  json steps = json::array();
  for (std::size_t i = 0; i < scripts.size(); ++i)
    steps.push_back({{"id", "s" + std::to_string(i)}, {"type", "agent"}, {"fake", scripts[i]}});
  auto p = ad::plan::FlightPlan::from_value({{"id", id}, {"name", id}, {"steps", steps}, {"triggers", json::array()}});
  if (!p) throw std::runtime_error(p.error());
  // Set after parsing, on the plan returned.
  p->version = 1;
  return *p;
}

TEST_F(PhoneCallsE2e, AirdockStateShowsLiveFlightsAndTheOpenQuestionAndThePhoneAnswersAndGrounds) {
  const fs::path airdock = home_ / ".zorvelle" / "airdock";
  // The path the scripted runner writes the answer to, given to step s0 as answerTo.
  const fs::path got = home_ / "answer.txt";
  // Step s0 raises the question "Go?" and waits for an answer; step s1 then lands the flight.
  lay_out_bot(airdock,
              plan_of("ask", {{{"lines", {{{"type", "needs_you"}, {"stepId", "s0"}, {"question", "Go?"}}}},
                               {"waitAnswer", true},
                               {"answerTo", got.string()}},
                              {{"lines", {{{"type", "land"}, {"status", "landed"}}}}}}));
  // Laid out as launched, which later gives "launched": 1 in the state.
  lay_out_bot(airdock, sample_plan("idle"), R"({"launched":true,"launchedAt":1})");
  // A bot whose state cannot be written: a folder stands at state.json and cannot be set
  // aside either, since every name it could take is held; grounding it fails.
  lay_out_bot(airdock, sample_plan("stuck"));
  fs::create_directories(airdock / "bots" / "stuck" / "state.json" / "in-the-way");
  take_every_set_aside_name(airdock / "bots" / "stuck" / "state.json");
  // Flights are placed relative to now: one landed an hour ago, a test-mode one half an hour ago.
  const std::uint64_t t = engine_core::now_ms();
  auto landed = sample_flight("idle", t - 3'600'000, FlightStatus::landed);
  landed.summary = "Done.";
  lay_out_flight(airdock, landed);
  auto tried = sample_flight("idle", t - 1'800'000, FlightStatus::landed);
  tried.mode = ad::flights::FlightMode::test;
  // The test-mode flight is laid out but the state below lists only two flights, the live one and
  // the landed manual one.
  lay_out_flight(airdock, tried);
  start({{"ZORVELLE_AIRDOCK_RUNNER", FAKE_AIRDOCK_RUNNER_BIN}});
  // Nobody's phone is paired with this account yet: nothing, though a bot is launched.
  EXPECT_EQ(states()[0]["state"], (json{{"flights", json::array()}, {"launched", 0}, {"questions", json::array()}}));

  // Flying answers 202 with the new flight's id; events are skipped until this flight reports
  // needs_you, so the question is open before pairing.
  auto flown = engine_->call("POST", "/engine/v1/airdock/bots/ask/fly");
  ASSERT_EQ(flown.status, 202) << flown.body;
  const std::string asking = json::parse(flown.body)["id"];
  for (;;) {
    auto e = events_->next_of({"airdock.flight"});
    if (e.data["id"] == asking && e.data["status"] == "needs_you") break;
  }
  // An unpaired phone grounds nothing.
  pair_through_the_hub("airdock.groundAll");

  // The pairing changed the phone settings: the next tick pushes the account's flights.
  ASSERT_TRUE(relay_.wait([&] { return states().back()["state"]["flights"].size() == 2; }));
  // A "link:ok" from the relay is expected to bring another push; states()[seen] is the first one
  // after it.
  const std::size_t seen = states().size();
  relay_.act(RelayAction::text(R"({"type":"link:ok"})"));
  ASSERT_TRUE(relay_.wait([&] { return states().size() > seen; }));
  const json state = states()[seen]["state"];
  EXPECT_EQ(state["launched"], 1);
  ASSERT_EQ(state["flights"].size(), 2u) << state;
  // The live flight comes first and has no end time; the landed one follows with its recorded
  // fields.
  EXPECT_EQ(state["flights"][0]["flightId"], asking);
  EXPECT_EQ(state["flights"][0]["status"], "needs_you");
  EXPECT_EQ(state["flights"][0]["endedAt"], nullptr);
  EXPECT_EQ(state["flights"][1], (json{{"botId", "idle"},
                                       {"botName", "Bot"},
                                       {"endedAt", landed.ended_at.value()},
                                       {"error", nullptr},
                                       {"flightId", landed.id},
                                       {"startedAt", landed.queued_at},
                                       {"status", "landed"},
                                       {"summary", "Done."},
                                       {"trigger", "manual"}}));
  // The open question comes from s0's needs_you line; the bot's name is "ask" because plan_of
  // names a plan by its id.
  EXPECT_EQ(state["questions"], (json::array({{{"botId", "ask"},
                                               {"botName", "ask"},
                                               {"context", nullptr},
                                               {"flightId", asking},
                                               {"options", json::array()},
                                               {"question", "Go?"},
                                               {"stepId", "s0"}}})));

  struct Case {
    std::string method;
    json params;
    json answer;  // the error, or the result
  };
  // Run in order, so later cases see earlier effects: after the empty answer is accepted and
  // "idle" is grounded, groundAll reports nothing grounded.
  const std::vector<Case> cases = {
      {"airdock.answer", {{"flightId", "f0000000000001-abcdef"}, {"stepId", "s0"}, {"answer", "yes"}},
       error("E_NOT_FOUND", "question_closed")},
      {"airdock.answer", {{"flightId", landed.id}, {"stepId", "s0"}, {"answer", "yes"}},
       error("E_DENIED", "question_closed")},
      {"airdock.answer", {{"flightId", asking}, {"stepId", "other"}, {"answer", "yes"}},
       error("E_DENIED", "question_closed")},
      {"airdock.answer", {{"flightId", asking}, {"stepId", "s0"}, {"answer", 7}}, error("E_IO", "invalid_request")},
      {"airdock.answer", {{"flightId", asking}, {"answer", "yes"}}, error("E_IO", "invalid_request")},
      {"airdock.answer", {{"flightId", asking}, {"stepId", "s0"}, {"answer", ""}}, {{"ok", true}}},
      {"airdock.ground", {{"botId", "ghost"}}, error("E_NOT_FOUND", "bot_not_found")},
      {"airdock.ground", {{"botId", 7}}, error("E_NOT_FOUND", "bot_not_found")},
      {"airdock.ground", {{"botId", "stuck"}}, error("E_IO", "ground_failed")},
      {"airdock.ground", {{"botId", "idle"}}, {{"ok", true}}},
      {"airdock.groundAll", json::object(), {{"grounded", 0}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets its own id, "a0", "a1", …, so call() matches the right response.
    auto r = call("a" + std::to_string(i), c.method, c.params);
    // Compares the result when ok is true, the error otherwise.
    EXPECT_EQ(r[r["ok"] == true ? "result" : "error"], c.answer) << c.method << " " << c.params;
  }
  // The runner writes the answer file on its own, so the test polls until it exists and is not
  // empty.
  ASSERT_TRUE(eventually([&] { return fs::exists(got) && !read_file(got).empty(); }));
  EXPECT_EQ(json::parse(read_file(got)), (json{{"answer", ""}, {"by", "phone"}, {"stepId", "s0"}, {"type", "answer"}}));
  // A successful phone ground of "idle" is logged with the bot and "by phone".
  EXPECT_NE(engine_log(home_).find("airdock: idle grounded by phone"), std::string::npos);
}

}  // namespace
