// The phone link black-box: the real binary signed in through the fake sign-in service, its
// backend a scripted relay over TLS that the test CA vouches for.
#include <platform/host_name.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_relay.hpp>
#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Builds the text of a "home.wait" request as the relay would forward it from a phone; the
// "conversation" key is left out entirely when the argument is empty, so "w1" and "w3" carry only
// the device.
std::string wait_call(std::string_view id, std::string_view device, std::string_view conversation = "") {
  json params = {{"device", {{"id", device}, {"name", "Pixel"}}}};
  if (!conversation.empty()) params["conversation"] = conversation;
  return json({{"type", "rpc:request"}, {"id", id}, {"method", "home.wait"}, {"params", params}}).dump();
}

// The phone status, looked at again after each "phone.changed" until `done` holds; null when
// it never did.
template <class Done>
json status_until(const RunningEngine& e, EventReader& events, Done done) {
  // Reads the status at most ten times, and between reads waits for the next "phone.changed"
  // event, so a status that settles without raising that event is only seen if it already held on
  // an earlier read.
  for (int seen = 0; seen < 10; ++seen) {
    auto phone = json::parse(e.call("GET", "/engine/v1/phone").body);
    if (done(phone)) return phone;
    events.next_of({"phone.changed"});
  }
  // Null after ten misses; callers assert is_object() before reading any field.
  return nullptr;
}

// What the relay received, apart from the Airdock pushes that come at their own pace.
std::vector<std::string> exchange(const FakeRelay& relay) {
  // Keeps the raw text of each received message in arrival order, minus the Airdock pushes, so
  // fixed indices ([2], [3], [4]) name the auth, hello and replies whenever those pushes happen to
  // arrive.
  std::vector<std::string> out;
  for (auto& m : relay.received())
    if (m.find(R"("type":"airdock:state")") == std::string::npos) out.push_back(m);
  return out;
}

// Compared by exact string, so this relies on the dumped key order of nlohmann's default sorted
// object (error, id, ok, type) matching what the engine sends.
std::string denied(std::string_view id, std::string_view reason) {
  return json({{"error", {{"code", "E_DENIED"}, {"message", reason}}},
               {"id", id},
               {"ok", false},
               {"type", "rpc:response"}})
      .dump();
}

// One session end to end: link and hello, a refused unpaired wait, consent allowed in the Hub, a
// paired wait answered, another device refused, then a clean close.
TEST(PhoneLinkE2eTest, SignedInAndSwitchedOnTheEngineLinksAnswersAPairedPhoneAndClosesWhenSwitchedOff) {
  FakeSignIn fake;
  FakeRelay relay(fake.ca().issue({"127.0.0.1"}));
  relay.script_link_ok();
  const fs::path home = make_temp_dir();
  auto env = fake.engine_env();
  // A trailing slash on the backend URL; this test expects the link to form with it.
  env["ZORVELLE_BACKEND_URL"] = relay.base() + "/";
  {
    // Scoped so the engine is gone before its home directory is removed at the end.
    RunningEngine e(home, env);
    ASSERT_TRUE(sign_in(e));
    EventReader events(e);
    auto status_reaches = [&](bool connected) {
      return status_until(e, events, [&](const json& p) { return p["connected"] == connected; });
    };
    ASSERT_EQ(e.call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})").status, 200);
    auto phone = status_reaches(true);
    ASSERT_TRUE(phone.is_object());
    EXPECT_EQ(phone["error"], nullptr);
    // The link id is taken from the engine's saved phone.json so the expected hello can be built
    // exactly; the first two messages must be the auth with the signed-in token, then this hello.
    auto link_id = json::parse(read_file(home / ".zorvelle/engine/phone.json"))["linkId"];
    EXPECT_EQ(exchange(relay), (std::vector<std::string>{R"({"token":"at-signed-in","type":"auth"})",
                                                          json({{"linkId", link_id},
                                                                {"name", platform::host_name()},
                                                                {"type", "link:hello"},
                                                                {"version", "0.1.31"}})
                                                              .dump()}));

    // A request with a numeric id gets nothing; the one after it is answered.
    relay.act(RelayAction::text(R"({"type":"rpc:request","id":7,"method":"home.wait"})"));
    // The numeric-id request just before gets no reply, so index 2 is w1's refusal; if id 7 were
    // answered, that answer would sit at index 2 instead.
    relay.act(RelayAction::text(wait_call("w1", "phone-123")));
    ASSERT_TRUE(relay.wait([&] { return exchange(relay).size() >= 3; }));
    EXPECT_EQ(exchange(relay)[2], denied("w1", "awaiting_approval"));
    // Refusing an unknown device raises a consent event carrying the name given in the request's
    // params.
    auto consent = events.next_of({"phone.consent"}).data;
    EXPECT_EQ(consent["deviceName"], "Pixel");

    auto allowed = e.call("POST", "/engine/v1/phone/requests/" + consent["requestId"].get<std::string>(),
                          R"({"allow":true})");
    ASSERT_EQ(allowed.status, 200) << allowed.body;
    // Sent back to back: w2 from the now paired "phone-123" gets wait:null, while "phone_123" is
    // another device id and is refused with "phone_denied".
    relay.act(RelayAction::text(wait_call("w2", "phone-123", "conv1")));
    relay.act(RelayAction::text(wait_call("w3", "phone_123")));
    ASSERT_TRUE(relay.wait([&] { return exchange(relay).size() >= 5; }));
    EXPECT_EQ(exchange(relay)[3], R"({"id":"w2","ok":true,"result":{"wait":null},"type":"rpc:response"})");
    EXPECT_EQ(exchange(relay)[4], denied("w3", "phone_denied"));

    // Switched off: the engine closes the connection and shows no error.
    ASSERT_EQ(e.call("POST", "/engine/v1/phone/enabled", R"({"enabled":false})").status, 200);
    // Switching off must close the connection from the engine side, and a deliberate close leaves
    // no error in the status and no "phone link:" line in the log.
    ASSERT_TRUE(relay.wait([&] { return relay.client_closed(); }));
    phone = status_reaches(false);
    ASSERT_TRUE(phone.is_object());
    EXPECT_EQ(phone["error"], nullptr);
    EXPECT_EQ(engine_log(home).find("phone link:"), std::string::npos);
  }
  fs::remove_all(home);
}

// Each case gets its own relay, home and engine; only the sign-in fake and its CA are shared.
TEST(PhoneLinkE2eTest, EachFailedSessionShowsItsErrorWritesOneLogLineAndIsRetried) {
  struct Case {
    std::string name;
    std::vector<RelayAction> opening;
    // Only a prefix: for the certificate and unreachable cases the text continues with the
    // underlying connection error, so the check is starts_with.
    std::string error;  // its start
    bool other_name = false;
    bool unreachable = false;
  };
  const std::vector<Case> cases = {
      {"close frame", {{RelayAction::Kind::close, ""}}, "Zorvelle closed the connection."},
      {"close frame, then a reset", {{RelayAction::Kind::close_reset, ""}}, "Zorvelle closed the connection."},
      {"refused without reason", {RelayAction::text(R"({"type":"link:refused"})")},
       "Zorvelle refused this computer (unknown)."},
      {"token rejected", {RelayAction::text(R"({"type":"auth:failed"})")}, "Sign in to Zorvelle Hub again."},
      {"certificate for another name", {}, "Could not reach Zorvelle: The certificate of 127.0.0.1 was not accepted: ",
       true},
      {"nobody listening", {}, "Could not reach Zorvelle: ", false, true},
  };
  FakeSignIn fake;
  for (const auto& c : cases) {
    FakeRelay relay(fake.ca().issue({c.other_name ? "relay.zorvelle.test" : "127.0.0.1"}));
    // The opening actions are captured by value, so the script does not refer to the loop
    // variable.
    relay.script([opening = c.opening] { return opening; }, {});
    const fs::path home = make_temp_dir();
    auto env = fake.engine_env();
    // Relies on nothing listening on port 1 of loopback.
    env["ZORVELLE_BACKEND_URL"] = c.unreachable ? "https://127.0.0.1:1" : relay.base();
    env["ZORVELLE_TEST_PHONE_STEP_MS"] = "50";  // a retry after 200 ms, not 4 s
    {
      RunningEngine e(home, env);
      ASSERT_TRUE(sign_in(e)) << c.name;
      EventReader events(e);
      ASSERT_EQ(e.call("POST", "/engine/v1/phone/enabled", R"({"enabled":true})").status, 200);
      auto phone = status_until(e, events, [](const json& p) { return p["error"].is_string(); });
      ASSERT_TRUE(phone.is_object()) << c.name;
      EXPECT_EQ(phone["connected"], false) << c.name;
      auto error = phone["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
      // Every log line carrying "phone link: " must contain the very error the status shows, and
      // at least one such line must exist.
      std::size_t lines = 0;
      for (const auto& line : log_lines(home))
        if (line.find("phone link: ") != std::string::npos) {
          ++lines;
          EXPECT_NE(line.find("phone link: " + error), std::string::npos) << line;
        }
      EXPECT_GE(lines, 1u) << c.name;
      // The signed-in token must never reach the log.
      EXPECT_EQ(engine_log(home).find("at-signed-in"), std::string::npos) << c.name;
      // A relay that sends the engine away sees it again after the pause.
      if (&c == &cases.front()) {
        // Only the close-frame case checks the retry: with the 50 ms step the relay must see a
        // second connection.
        EXPECT_TRUE(relay.wait([&] { return relay.connections() >= 2; }));
      }
    }
    // After the engine's scope has ended, so no process still uses the directory.
    fs::remove_all(home);
  }
}

}  // namespace
