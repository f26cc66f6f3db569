// The hosted-usage choice, black-box: the real engine signed in against a fake sign-in
// service and backend over TLS (test CA), the test playing the browser and the app.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// Path of the engine program under test, fixed at build time by a compiler definition.
const fs::path kBinary = ZORVELLE_ENGINE_BIN;
// Backend path that the engine forwards the choice to. Every test here routes it on the fake and
// counts the requests that reach it.
const std::string kUsage = "/billing/hosted/usage";

// Runs the real engine in a throwaway home folder, on a free port, with the environment that
// points it at the fake sign-in service. The test can then call the engine as the "studio" app.
class Engine {
 public:
  // Order matters: a one-off run registers the "studio" client and writes its file. The secret is
  // read from that file before the long-running engine starts, because every later call
  // authenticates with it.
  explicit Engine(const FakeSignIn& fake) : home_(make_temp_dir()), port_(free_port()) {
    auto r = run_engine(kBinary, {"register-client", "studio"}, home_);
    if (r.status != 0) throw std::runtime_error("register-client failed: " + r.err);
    secret_ = engine_core::clients::parse_client(read_file(home_ / ".zorvelle/engine/clients/studio.json"))
                  .value()
                  .secret;
    auto env = fake.engine_env();
    env["ZORVELLE_ENGINE_PORT"] = std::to_string(port_);
    proc_ = std::make_unique<EngineProcess>(kBinary, std::vector<std::string>{"--stay"}, home_, env);
    // The wait also ends early if the process exits. The second running() check then tells a
    // started engine from one that died, so a crash is reported at once rather than after a
    // timeout.
    if (!eventually([&] { return port_open(port_) || !proc_->running(); }) || !proc_->running())
      throw std::runtime_error("engine did not start");
  }
  // The process is stopped before its home folder is removed. The error_code overload keeps
  // remove_all from throwing inside the destructor.
  ~Engine() {
    proc_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Headers the app sends: host, the API version header and the client secret as a bearer token.
  // Extra headers are appended after these three.
  HeaderList app(HeaderList extra = {}) const {
    HeaderList h = {{"host", "127.0.0.1:" + std::to_string(port_)},
                    {"x-engine-api", "1"},
                    {"authorization", "Bearer " + secret_}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  // Sends the choice to the engine's own endpoint. The content type is a parameter so the refusal
  // tests can send a wrong one.
  HttpResponse choose(std::string_view body, std::string content_type = "application/json") const {
    return http_call(port_, "PUT", "/engine/v1/hosted/usage", app({{"content-type", content_type}}), body);
  }
  // Plays the browser. It starts sign-in as the app, cuts the state out of the returned URL, and
  // calls the callback with it and code "c1" carrying only a host header, as a browser would.
  void sign_in() const {
    auto begun = http_call(port_, "POST", "/engine/v1/account/sign-in", app());
    auto url = json::parse(begun.body)["url"].get<std::string>();
    // For a URL ending "...&state=abc&x=1", `at` is just past "&state=" and the cut ends at the
    // next '&', giving "abc". If state is the last parameter, find returns npos and substr simply
    // takes the rest.
    auto at = url.find("&state=") + 7;
    auto back = http_call(port_, "GET",
                          "/engine/v1/auth/callback?code=c1&state=" + url.substr(at, url.find('&', at) - at),
                          {{"host", "127.0.0.1:" + std::to_string(port_)}});
    // Success is recognised only by the text of the page the callback returns.
    if (back.body.find("You're in") == std::string::npos) throw std::runtime_error("sign-in failed");
  }
  // Opens the event stream and consumes the greeting event up to the blank line that ends its
  // frame. The first frame the caller reads is then one sent after connecting.
  std::unique_ptr<HttpConn> stream() const {
    auto c = std::make_unique<HttpConn>(port_);
    c->send(request_text("GET", "/engine/v1/events", app()));
    if (c->read_head().status != 200) throw std::runtime_error("stream refused");
    c->read_until("event: app.connected");
    c->read_until("\n\n");
    return c;
  }

 private:
  fs::path home_;
  unsigned short port_;
  std::string secret_;
  std::unique_ptr<EngineProcess> proc_;
};

// The data of the next event of `kind` on a stream.
json next_event(HttpConn& c, std::string_view kind) {
  // Frames are split on the blank line. Frames of other kinds are skipped, and only the "data"
  // member of the payload after "data: " is returned.
  for (;;) {
    auto frame = c.read_until("\n\n");
    if (frame.starts_with("event: " + std::string(kind) + "\n"))
      return json::parse(frame.substr(frame.find("data: ") + 6))["data"];
  }
}

TEST(HostedUsageChoiceE2E, PassesTheChoiceOnAndAnnouncesIt) {
  FakeSignIn fake;
  // The fake answers a null choice with a JSON body and any other choice with an empty 204. The
  // test sees both answer shapes this way.
  fake.route("PUT", kUsage, [](const FakeRequest& r) {
    return json::parse(r.body)["usePurchased"].is_null()
               ? FakeSignIn::json(200, {{"usePurchased", nullptr}, {"balance", 12}})
               : FakeResponse::text(204, "");
  });
  Engine e(fake);
  e.sign_in();
  auto events = e.stream();

  // "{}" reaches the backend as an explicit null choice, byte for byte, as the later checks of
  // `sent` show.
  auto res = e.choose("{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body), json({{"usePurchased", nullptr}, {"balance", 12}}));
  EXPECT_EQ(next_event(*events, "hosted.choice"), json({{"usePurchased", nullptr}}));
  auto sent = fake.requests(kUsage);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"usePurchased":null})");
  // The backend call carries the token from sign-in, not the app's client secret.
  EXPECT_EQ(sent[0].headers.get("authorization"), "Bearer at-signed-in");
  EXPECT_EQ(sent[0].headers.get("content-type"), "application/json");

  // The unknown field "other" is dropped from the forwarded choice. The backend's empty 204
  // becomes a 200 whose body is "null".
  res = e.choose(R"({"usePurchased":true,"other":1})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "null") << "an empty answer is null";
  EXPECT_EQ(next_event(*events, "hosted.choice"), json({{"usePurchased", true}}));
}

TEST(HostedUsageChoiceE2E, RefusalsAndBackendFailures) {
  FakeSignIn fake;
  Engine e(fake);
  // Before sign-in, the choice is refused with a 401 and a JSON error object.
  auto signed_out = e.choose("{}");
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(json::parse(signed_out.body),
            json({{"error", {{"code", "sign_in_required"}, {"message", "Sign in to Zorvelle Hub first."}}}}));

  // Each shape is refused before sign-in matters: a non-JSON content type gets 415, unparsable
  // JSON 400, and a non-object, a wrong field type or a repeated field 422.
  struct Shape {
    const char* body;
    const char* content_type;
    int status;
  } shapes[] = {
      {R"({"usePurchased":true})", "text/plain", 415},
      {"{", "application/json", 400},
      {"[]", "application/json", 422},
      {R"({"usePurchased":"yes"})", "application/json", 422},
      {R"({"usePurchased":true,"usePurchased":false})", "application/json", 422},
  };
  for (const auto& s : shapes) EXPECT_EQ(e.choose(s.body, s.content_type).status, s.status) << s.body;
  // A repeated field is refused even when its first value is null, with the deserializer's
  // plain-text message as the whole body.
  EXPECT_EQ(e.choose(R"({"usePurchased":null,"usePurchased":true})").body,
            "Failed to deserialize the JSON body into the target type: duplicate field `usePurchased`");

  e.sign_in();
  auto events = e.stream();
  // The backend's flat error fields are gathered under "error", and the backend's "error" string
  // becomes "code".
  fake.route("PUT", kUsage, [](const FakeRequest&) {
    return FakeSignIn::json(
        402, {{"error", "insufficient_credits"}, {"message", "No credits left."}, {"balance", 0}});
  });
  auto res = e.choose(R"({"usePurchased":false})");
  EXPECT_EQ(res.status, 402);
  EXPECT_EQ(
      json::parse(res.body),
      json({{"error", {{"balance", 0}, {"code", "insufficient_credits"}, {"message", "No credits left."}}}}));

  // A second server serves as the redirect target. Its request count shows whether the engine
  // followed the redirect.
  FakeHttpServer elsewhere;
  fake.route("PUT", kUsage,
             [&](const FakeRequest&) { return FakeResponse::redirect(307, elsewhere.url("/take")); });
  res = e.choose(R"({"usePurchased":false})");
  EXPECT_EQ(res.status, 502) << "a redirect is a failure, not followed";
  EXPECT_EQ(json::parse(res.body),
            json({{"error",
                   {{"code", "zorvelle_unreachable"},
                    {"message", "Zorvelle answered HTTP 307, a redirect, which is not followed."}}}}));
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // The token goes nowhere it was not sent, not even elsewhere on the backend.
  fake.route("PUT", kUsage,
             [](const FakeRequest&) { return FakeResponse::redirect(308, "/billing/v2/usage"); });
  fake.route("PUT", "/billing/v2/usage", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"ok", true}});
  });
  res = e.choose(R"({"usePurchased":true})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(fake.requests("/billing/v2/usage").size(), 0u);
  // Restores a plain success so that the next announced choice can be checked.
  fake.route("PUT", kUsage, [](const FakeRequest&) { return FakeSignIn::json(200, {{"ok", true}}); });
  res = e.choose(R"({"usePurchased":true})");
  EXPECT_EQ(res.status, 200);
  // The next "hosted.choice" event is this success's, so none of the failed calls since the stream
  // opened produced one.
  EXPECT_EQ(next_event(*events, "hosted.choice"), json({{"usePurchased", true}}))
      << "the failed choices announced nothing";
  // Four calls reached kUsage: the 402, the 307, the 308 and the final 200. Neither the signed-out
  // call nor the shape refusals count.
  EXPECT_EQ(fake.requests(kUsage).size(), 4u) << "nothing refused by shape or sign-in reached the backend";
}

}  // namespace
