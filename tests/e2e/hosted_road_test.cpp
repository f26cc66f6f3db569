// Hosted picks through the real engine's inference entry: a user signed in through the test
// sign-in, the maker's backend as a TLS fake serving the catalog and the chat, the test
// playing the app and reading the event stream.
#include <engine_core/host/clients.hpp>

#include <nlohmann/json.hpp>

#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// The backend path for hosted chat, where answer() installs responses and requests are later read
// back.
const std::string kChat = "/models/hosted/v1/chat/completions";
// The default streamed chat body, sent by post() and by the raw connection.
const std::string kAsk = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";

std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
// The chunk is built through json so that the text is escaped properly inside the event.
std::string delta(std::string_view text) {
  auto chunk = json::parse(R"({"choices":[{"delta":{}}]})");
  chunk["choices"][0]["delta"]["content"] = text;
  return sse(chunk.dump());
}
// The backend's billing event: 2.25 credits become 2250 in the ledger's creditMilli. The app must
// never see it.
const std::string kSettlement =
    sse(R"({"choices":[],"zorvelle":{"credits":2.25,"source":"billed","balance":40}})");

// The open catalog lists m1 and m2, so "zorvelle:m1" is known while "zorvelle:m9" is not.
FakeResponse catalog_open() {
  return FakeSignIn::json(200, json::parse(R"({"open":true,"models":[{"id":"m1"},{"id":"m2"}]})"));
}

class HostedRoadE2E : public ::testing::Test {
 protected:
  // The event reader starts right after the engine, so events from sign-in onward are seen.
  void start() {
    engine = std::make_unique<RunningEngine>(home.path(), fake.engine_env());
    events = std::make_unique<EventReader>(*engine);
  }
  // Wrapped in a void function because gtest's ASSERT_ macros can only return from functions that
  // return void.
  void sign_in() const { ASSERT_TRUE(test_support::sign_in(*engine)); }
  // Replaces the chat route; the response is copied into the handler, so every request gets the
  // same answer.
  void answer(FakeResponse r) {
    fake.route("POST", kChat, [r](const FakeRequest&) { return r; });
  }
  // The hub's headers plus a JSON type and the default model zorvelle:m1, unless extra names a
  // model itself. Extras are appended after the defaults.
  HeaderList app(HeaderList extra = {}) const {
    auto h = engine->hub();
    h.emplace_back("content-type", "application/json");
    if (std::none_of(extra.begin(), extra.end(), [](auto& p) { return p.first == "x-engine-model"; }))
      h.emplace_back("x-engine-model", "zorvelle:m1");
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  HttpResponse post(HeaderList extra = {}, std::string_view body = kAsk,
                    std::string_view path = "/v1/chat/completions") const {
    return http_call(engine->port(), "POST", path, app(std::move(extra)), body);
  }

  TempHome home;
  FakeSignIn fake;
  std::unique_ptr<RunningEngine> engine;
  std::unique_ptr<EventReader> events;
};

TEST_F(HostedRoadE2E, SignedInTheBackendAnswersTheStreamAndTheCreditsAreBilled) {
  fake.route("GET", "/models/hosted", [](const FakeRequest&) { return catalog_open(); });
  // The backend's events arrive cut at odd places, the settlement included.
  const std::string backend_stream =
      delta("Hel") + delta("lo") +
      sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})") + kSettlement +
      "data: [DONE]\n\n";
  // Five-byte pieces split events in the middle of lines, the settlement included, so the engine
  // must reassemble across reads.
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < backend_stream.size(); at += 5)
    pieces.push_back(backend_stream.substr(at, 5));
  answer(FakeResponse::stream(pieces).header("content-type", "text/event-stream"));
  start();
  sign_in();

  // The body's model "x", chat_template_kwargs and reasoning_effort are all replaced or dropped on
  // the way out; only the picked model and an effort from the header count.
  auto res = post({{"x-engine-run", "r1"}, {"x-engine-task", "t-1"}},
                  R"({"model":"x","stream":true,"messages":[{"role":"user","content":"hi"}],)"
                  R"("chat_template_kwargs":{"thinking":true},"reasoning_effort":"high"})");
  EXPECT_EQ(res.status, 200) << res.body;
  // Only the content deltas and [DONE] reach the app; the usage chunk and the settlement are
  // withheld.
  EXPECT_EQ(res.body, delta("Hel") + delta("lo") + "data: [DONE]\n\n");
  EXPECT_EQ(res.body.find("zorvelle\""), std::string::npos) << "the settlement stays in the engine";

  auto first = fake.requests(kChat).at(0);
  EXPECT_EQ(first.headers.get("authorization"), "Bearer at-signed-in");
  EXPECT_EQ(first.headers.get("x-zorvelle-task"), "t-1");
  auto sent = json::parse(first.body);
  // The model is sent as the catalog id without the "zorvelle:" prefix.
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_FALSE(sent.contains("chat_template_kwargs"));
  EXPECT_FALSE(sent.contains("reasoning_effort")) << "no effort was picked";

  auto usage = events->next_of({"hosted.usage"});
  EXPECT_EQ(usage.data["model"], "zorvelle:m1");
  EXPECT_EQ(usage.data["credits"], 2.25);
  EXPECT_EQ(usage.data["run"], "r1");
  auto request = events->next_of({"usage.request"});
  EXPECT_EQ(request.data["credits"], 2.25);
  EXPECT_EQ(request.data["billed"], "billed");
  // The ledger row takes its credits from the settlement (2.25 × 1000 = 2250) and its token counts
  // from the usage chunk (7 in, 2 out).
  auto row = ledger_row(*engine, "zorvelle:m1");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["creditMilli"], 2250);
  EXPECT_EQ(row["input"], 7);
  EXPECT_EQ(row["output"], 2);

  // With an effort the backend gets it; without a task there is no task header.
  answer(FakeSignIn::json(200, {{"choices", json::array()}}));
  // A plain JSON answer without streaming is accepted too; the effort header becomes
  // reasoning_effort in the forwarded body.
  EXPECT_EQ(post({{"x-engine-effort", "low"}}, R"({"messages":[]})").status, 200);
  auto second = fake.requests(kChat).at(1);
  EXPECT_FALSE(second.headers.has("x-zorvelle-task"));
  EXPECT_EQ(json::parse(second.body)["reasoning_effort"], "low");
}

TEST_F(HostedRoadE2E, RefusalsCarryTheirCodeAndText) {
  fake.route("GET", "/models/hosted", [](const FakeRequest&) { return catalog_open(); });
  start();
  auto error = [](const char* code, const char* message) {
    return json{{"code", code}, {"message", message}};
  };
  const json chat_only = error("not_supported", "Zorvelle Models answer chat requests only.");
  const json bad_task =
      error("invalid_task", "x-engine-task must be 1-80 letters, digits, dashes or underscores.");
  const std::string chat = "/v1/chat/completions";
  struct Case {
    const char* name;
    bool signed_in;
    HeaderList extra;
    std::string path;
    std::string body;
    int status;
    json error;
    bool event;
  } cases[] = {
      // clang-format off
      {"a model not listed wins over signed out", false, {{"x-engine-model", "zorvelle:m9"}}, chat, "{}", 409,
       error("model_unavailable",
             "The Zorvelle Models model picked for this session is not in the catalog anymore. Pick another one."),
       true},
      {"signed out", false, {}, chat, "{}", 401,
       error("sign_in_required", "Sign in to Zorvelle Hub to use Zorvelle Models."), true},
      {"completions", true, {}, "/v1/completions", "{}", 400, chat_only, true},
      {"completions for Expert help", true, {{"x-engine-label", "Expert help"}}, "/v1/completions", "{}", 400,
       chat_only, false},
      {"a task of 81 letters", true, {{"x-engine-task", std::string(81, 'a')}}, chat, "{}", 400, bad_task, true},
      {"a task with a dot", true, {{"x-engine-task", "a.b"}}, chat, "{}", 400, bad_task, true},
      {"a JSON array body", true, {}, chat, "[]", 400,
       error("invalid_request", "The body must be a JSON object."), false},
      // clang-format on
  };
  // Sign-in happens lazily at the first case that needs it, since nothing signs out again; the
  // signed-out cases therefore come first.
  int mark = 0;
  bool signed_in = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in && !signed_in) {
      sign_in();
      signed_in = true;
    }
    auto res = post(c.extra, c.body, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), json({{"error", c.error}}));
    // A refusal that always announces itself marks where this case's events end.
    auto marker = "mark-" + std::to_string(++mark);
    // This marker is refused with an event in both states, and its run id is the marker, so the
    // events read before it are exactly this case's.
    post({{"x-engine-run", marker}}, "{}", "/v1/completions");
    std::vector<json> refused;
    for (;;) {
      auto e = events->next_of({"hosted.refused"});
      if (e.data["run"] == marker) break;
      refused.push_back(e.data);
    }
    // Some refusals, such as those for the "Expert help" label and for a non-object body, announce
    // nothing.
    ASSERT_EQ(refused.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(refused[0]["status"], c.status);
      EXPECT_EQ(refused[0]["error"], c.error);
    }
  }
  // None of the refused requests reached the backend.
  EXPECT_TRUE(fake.requests(kChat).empty()) << "nothing refused reached the backend";

  // A 402 from the backend reaches the app with the backend's code, message and balance kept.
  answer(FakeSignIn::json(
      402, {{"error", "insufficient_credits"}, {"message", "You are out of credits."}, {"balance", 0}}));
  auto res = post();
  EXPECT_EQ(res.status, 402);
  EXPECT_EQ(
      json::parse(res.body),
      json({{"error",
             {{"balance", 0}, {"code", "insufficient_credits"}, {"message", "You are out of credits."}}}}));

  // The request carries the user's token and the conversation: never followed anywhere.
  FakeHttpServer elsewhere;
  answer(FakeResponse::redirect(307, elsewhere.url(kChat)));
  res = post();
  // A redirect from the backend becomes 502 zorvelle_unreachable, and its target receives nothing.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(json::parse(res.body),
            json({{"error",
                   {{"code", "zorvelle_unreachable"},
                    {"message", "Zorvelle answered HTTP 307, a redirect, which is not followed."}}}}));
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // No job is left over from any refusal or failure.
  EXPECT_EQ(engine->status()["jobs"], 0);
}

TEST_F(HostedRoadE2E, ClosedWhileTheCatalogHasNeverAnswered) {
  // The catalog request is closed without any answer, so the engine never learns the model list;
  // the chat is refused as models_not_open with an event.
  fake.route("GET", "/models/hosted",
             [](const FakeRequest&) { return FakeResponse::close_without_answer(); });
  start();
  sign_in();
  auto res = post();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(
      json::parse(res.body),
      json({{"error",
             {{"code", "models_not_open"},
              {"message",
               "Zorvelle Models open soon. Pick a model on this computer or your own endpoint for now."}}}}));
  EXPECT_EQ(events->next_of({"hosted.refused"}).data["error"]["code"], "models_not_open");
}

TEST_F(HostedRoadE2E, AnAppLeavingMidAnswerEndsTheJobAndIsRecordedOnce) {
  fake.route("GET", "/models/hosted", [](const FakeRequest&) { return catalog_open(); });
  std::vector<std::string> chunks;
  for (int i = 0; i < 200; ++i) chunks.push_back(delta("x"));
  // 200 chunks at 50 ms apart take about 10 seconds, so the app leaves long before the stream
  // ends.
  answer(FakeResponse::stream(chunks, 50ms).header("content-type", "text/event-stream"));
  start();
  sign_in();
  {
    // The connection is closed when this block ends, in the middle of the stream.
    HttpConn conn(engine->port());
    conn.send(request_text("POST", "/v1/chat/completions", app({{"x-engine-run", "r3"}}), kAsk));
    ASSERT_EQ(conn.read_head().status, 200);
    // Reading the first event shows the answer is streaming, and the job is counted while it runs.
    conn.read_until("\n\n");
    EXPECT_EQ(engine->status()["jobs"], 1);
  }
  // After the app leaves, the job must end and the engine must close its own connection to the
  // backend.
  EXPECT_TRUE(eventually([&] { return engine->status()["jobs"] == 0; }));
  EXPECT_TRUE(eventually([&] { return fake.open_connections() == 0; })) << "the backend was let go";
  // The abandoned answer is still recorded, although no settlement ever arrived.
  auto recorded = events->next_of({"usage.request"});
  EXPECT_EQ(recorded.data["model"], "zorvelle:m1");
  EXPECT_TRUE(eventually([&] { return ledger_row(*engine, "zorvelle:m1").is_object(); }));
  EXPECT_EQ(ledger_row(*engine, "zorvelle:m1")["requests"], 1);
  // Another answer afterwards is the next recording: the abandoned one was counted once.
  answer(FakeResponse::stream({delta("y"), kSettlement, "data: [DONE]\n\n"})
             .header("content-type", "text/event-stream"));
  EXPECT_EQ(post({{"x-engine-run", "r4"}}).status, 200);
  auto next = events->next_of({"usage.request"});
  EXPECT_EQ(next.data["run"], "r4");
  // The next request brings the count to 2, so the abandoned one was recorded exactly once.
  EXPECT_EQ(ledger_row(*engine, "zorvelle:m1")["requests"], 2);
}

TEST_F(HostedRoadE2E, AnAppWhoseDefaultIsAHostedModelIsAnsweredByTheBackend) {
  fake.route("GET", "/models/hosted", [](const FakeRequest&) { return catalog_open(); });
  answer(FakeResponse::stream({delta("Hi"), kSettlement, "data: [DONE]\n\n"})
             .header("content-type", "text/event-stream"));
  // Studio is registered before the engine starts, and its secret is read from the client file.
  auto registered = run_engine(ZORVELLE_ENGINE_BIN, {"register-client", "studio"}, home.path());
  ASSERT_EQ(registered.status, 0) << registered.err;
  auto studio =
      engine_core::clients::parse_client(read_file(home.path() / ".zorvelle/engine/clients/studio.json"))
          .value()
          .secret;
  start();
  sign_in();
  // Makes zorvelle:m1 with effort high the studio app's default, set through the hub's own
  // headers.
  auto set = engine->call("POST", "/engine/v1/llm/app-default",
                          R"({"app":"studio","choice":"zorvelle:m1","effort":"high"})");
  ASSERT_EQ(set.status, 200) << set.body;

  // The headers name no model, so the app's default is the one that applies.
  HeaderList h = {{"host", "127.0.0.1:" + std::to_string(engine->port())},
                  {"x-engine-api", "1"},
                  {"authorization", "Bearer " + studio},
                  {"content-type", "application/json"}};
  auto res = http_call(engine->port(), "POST", "/v1/chat/completions", h, kAsk);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, delta("Hi") + "data: [DONE]\n\n");
  auto sent = fake.requests(kChat);
  ASSERT_EQ(sent.size(), 1u) << "the app's default sent the chat to the backend";
  EXPECT_EQ(json::parse(sent[0].body)["model"], "m1");
  // The effort comes from the default, with no effort header on the request.
  EXPECT_EQ(json::parse(sent[0].body)["reasoning_effort"], "high") << "the default's effort";
  auto usage = events->next_of({"hosted.usage"});
  // The usage event names the app the default belongs to.
  EXPECT_EQ(usage.data["app"], "studio");
  EXPECT_EQ(usage.data["model"], "zorvelle:m1");
}

}  // namespace
