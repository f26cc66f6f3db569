// Custom picks through the real engine's inference entry: endpoints saved and approved
// through the Hub's routes, served by a TLS fake under public-looking names that the
// engine's test seams resolve and dial to loopback.
#include <nlohmann/json.hpp>

#include <anthropic_transcripts.hpp>
#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPublic = "93.184.216.34";
constexpr const char* kOpenAi = "oai.zorvelle-fake.com";
constexpr const char* kAnthropic = "anth.zorvelle-fake.com";
const std::string kAsk = R"({"model":"x","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamed = R"({"model":"x","stream":true,"messages":[{"role":"user","content":"hi"}]})";

class CustomProxyE2E : public ::testing::Test {
 protected:
  // The fake's certificate authority issues one certificate for both host names, so a single TLS
  // server answers as the OpenAI-style and the Anthropic-style endpoint. Members are built in
  // declaration order (home, fake, endpoint), so fake exists before endpoint takes a certificate
  // from it.
  CustomProxyE2E() : endpoint(fake.ca().issue({kOpenAi, kAnthropic})) {
    // GET and POST on the access route both answer approved with anyEndpoint true, so every
    // endpoint a test saves can be used without a separate approval step.
    auto approved = [](const FakeRequest&) {
      return FakeSignIn::json(200, {{"status", "approved"}, {"anyEndpoint", true}});
    };
    fake.route("GET", "/custom-endpoint/access", approved);
    fake.route("POST", "/custom-endpoint/access", approved);
    // Lists the two models the tests save, so either endpoint can report the model it is saved
    // with.
    endpoint.route("GET", "/v1/models", [](const FakeRequest&) {
      return FakeResponse::text(200, R"({"data":[{"id":"gpt-real"},{"id":"claude-opus-5"}]})");
    });
    // The seams go into the environment the engine is started with, so they must be set before
    // RunningEngine is constructed.
    auto env = fake.engine_env();
    auto port = std::to_string(endpoint.port());
    // Both host names resolve to the same public-looking address, written as name=address pairs
    // joined by ';'.
    env["ZORVELLE_TEST_HOSTS"] = std::string(kOpenAi) + "=" + kPublic + ";" + kAnthropic + "=" + kPublic;
    // Maps the public address and the fake's port to the same port on loopback, so the engine
    // dials locally while its checks see a public address.
    env["ZORVELLE_TEST_DIAL"] = std::string(kPublic) + ":" + port + "=127.0.0.1:" + port;
    engine = std::make_unique<RunningEngine>(home.path(), env);
    // Event reader for the engine; next_of waits for the next event of a kind, so usage.request
    // events are taken in the order they were emitted.
    events = std::make_unique<EventReader>(*engine);
    // Sign-in failure is reported but does not stop the test, since EXPECT is used rather than
    // ASSERT.
    EXPECT_TRUE(sign_in(*engine));
  }

  // Saves an endpoint as the Hub (without "add" it edits the current one); the id of the
  // saved endpoint with that host and model.
  std::string save(const char* host, json fields) const {
    auto base = "https://" + std::string(host) + ":" + std::to_string(endpoint.port()) + "/v1";
    fields["baseUrl"] = base;
    // The route answers with the whole saved state. The id is found by matching both baseUrl and
    // model, because a host can hold several saved endpoints.
    auto res = engine->call("POST", "/engine/v1/llm/custom", fields.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    auto state = json::parse(res.body);
    for (auto& e : state["customs"])
      if (e["baseUrl"] == base && e["model"] == fields["model"]) return e["id"];
    // Reached only when no entry matches; the empty id then makes the following calls fail
    // visibly.
    ADD_FAILURE() << "not saved: " << res.body;
    return {};
  }
  // App headers are the Hub's own headers, a JSON content type and x-engine-model "custom:<id>",
  // which picks the saved endpoint. Extra headers are appended last.
  HeaderList app(const std::string& id, HeaderList extra = {}) const {
    auto h = engine->hub();
    h.emplace_back("content-type", "application/json");
    h.emplace_back("x-engine-model", "custom:" + id);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  // Always the OpenAI-shaped chat route; the engine alone decides which protocol to speak
  // upstream.
  HttpResponse chat(const std::string& id, std::string_view body, HeaderList extra = {}) const {
    return http_call(engine->port(), "POST", "/v1/chat/completions", app(id, std::move(extra)), body);
  }
  // Keeps only POSTs to the path, so the engine's GET /v1/models calls are not counted.
  std::vector<FakeRequest> sent(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (auto& r : endpoint.requests())
      if (r.path == path && r.method == "POST") out.push_back(r);
    return out;
  }

  TempHome home;
  FakeSignIn fake;
  FakeHttpServer endpoint;
  // Declared last, so the engine and its reader are destroyed before the fake servers and the home
  // they use.
  std::unique_ptr<RunningEngine> engine;
  std::unique_ptr<EventReader> events;
};

TEST_F(CustomProxyE2E, AnAnthropicEndpointAnswersInTheOpenAiShapeAndIsPriced) {
  auto id =
      save(kAnthropic,
           {{"protocol", "anthropic"}, {"model", "claude-opus-5"}, {"apiKey", "sk-ant"}, {"effort", "high"}});
  // The checks below expect 100 cache-read and 20 cache-write tokens from this transcript's
  // streamed usage.
  const auto transcript = anthropic_transcript(ZORVELLE_ANTHROPIC_TRANSCRIPTS, "cache_usage.sse");
  endpoint.route("POST", "/v1/messages", [&](const FakeRequest& r) {
    // The answer depends on the request's stream flag: streamed requests get the transcript,
    // others a fixed JSON message.
    if (json::parse(r.body).value("stream", false)) {
      std::vector<std::string> pieces;
      // Splits the transcript into 7-byte pieces, e.g. 50 bytes give seven pieces of 7 and a last
      // piece of 1, so events and multibyte characters cross piece boundaries.
      for (std::size_t at = 0; at < transcript.size(); at += 7) pieces.push_back(transcript.substr(at, 7));
      return FakeResponse::stream(pieces).header("content-type", "text/event-stream");
    }
    return FakeResponse::text(200, R"({"id":"msg_w","model":"claude-opus-5","stop_reason":"end_turn",
        "content":[{"type":"text","text":"Whole."}],"usage":{"input_tokens":10,"output_tokens":5}})")
        .header("content-type", "application/json");
  });

  // x-engine-run tags the usage event below with run "s1".
  auto streamed = chat(id, kStreamed, {{"x-engine-run", "s1"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  // The text reaches the app as OpenAI delta content, intact across the split pieces.
  EXPECT_NE(streamed.body.find(R"("content":"Grüße")"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
  // The first POST is the streamed one; the whole-answer call comes later.
  auto request = sent("/v1/messages").at(0);
  EXPECT_EQ(request.headers.get("x-api-key"), "sk-ant");
  // The upstream gets only the endpoint's x-api-key, never the Hub's own authorization.
  EXPECT_FALSE(request.headers.has("authorization")) << "the app's own credentials stay here";
  auto body = json::parse(request.body);
  EXPECT_EQ(body["model"], "claude-opus-5");
  // The saved effort "high" is sent as output_config.effort in the Anthropic body.
  EXPECT_EQ(body["output_config"], json({{"effort", "high"}}));
  // The event's model is "custom:" plus the endpoint's model, not the app's "x".
  auto used = events->next_of({"usage.request"});
  EXPECT_EQ(used.data["run"], "s1");
  EXPECT_EQ(used.data["model"], "custom:claude-opus-5");
  EXPECT_EQ(used.data["cacheRead"], 100);
  EXPECT_EQ(used.data["cacheWrite"], 20);

  // Without the stream flag the JSON message comes back as a chat.completion, with prompt_tokens
  // 10 taken from input_tokens.
  auto whole = chat(id, kAsk);
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto completion = json::parse(whole.body);
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_EQ(completion["choices"][0]["message"]["content"], "Whole.");
  EXPECT_EQ(completion["usage"]["prompt_tokens"], 10);
  // Waits for the second request's usage event before the ledger is read.
  events->next_of({"usage.request"});

  auto row = ledger_row(*engine, "custom:claude-opus-5");
  ASSERT_TRUE(row.is_object());
  // Two requests, with cache counts only from the streamed one, so the totals stay 100 and 20.
  EXPECT_EQ(row["requests"], 2);
  EXPECT_EQ(row["cacheRead"], 100);
  EXPECT_EQ(row["cacheWrite"], 20);
  EXPECT_GT(row["costMicros"].get<std::uint64_t>(), 0u) << "priced from the table, cache tokens included";
  // No job remains open after both calls have finished.
  EXPECT_EQ(engine->status()["jobs"], 0);
}

TEST_F(CustomProxyE2E, AnOpenAiEndpointGetsItsModelAndEffort) {
  // No protocol is given, so the endpoint is used OpenAI-style: Bearer auth on
  // /v1/chat/completions.
  auto id = save(kOpenAi, {{"model", "gpt-real"}, {"apiKey", "sk-oai"}, {"effort", "low"}});
  endpoint.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    return FakeResponse::text(200, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})")
        .header("content-type", "application/json");
  });
  auto res =
      chat(id, R"({"model":"x","messages":[],"chat_template_kwargs":{"a":1},"reasoning_effort":"max"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The OpenAI answer is passed through byte for byte.
  EXPECT_EQ(res.body, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  auto request = sent("/v1/chat/completions").at(0);
  EXPECT_EQ(request.headers.get("authorization"), "Bearer sk-oai");
  auto body = json::parse(request.body);
  EXPECT_EQ(body["model"], "gpt-real");
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_FALSE(body.contains("chat_template_kwargs"));
  events->next_of({"usage.request"});
  auto row = ledger_row(*engine, "custom:gpt-real");
  ASSERT_TRUE(row.is_object());
  // Ledger input and output come from prompt_tokens 3 and completion_tokens 4.
  EXPECT_EQ(row["input"], 3);
  EXPECT_EQ(row["output"], 4);
}

TEST_F(CustomProxyE2E, AnAppLeavingMidStreamEndsTheJobAndIsRecordedOnce) {
  auto id = save(kOpenAi, {{"model", "gpt-real"}, {"apiKey", "sk-oai"}});
  std::vector<std::string> chunks;
  // 200 chunks at 50ms each keep the upstream stream going about 10 seconds, far longer than the
  // test stays connected.
  for (int i = 0; i < 200; ++i)
    chunks.push_back(R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                     "\n\n");
  endpoint.route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    return FakeResponse::stream(chunks, 50ms).header("content-type", "text/event-stream");
  });
  {
    // A raw connection lets the test drop the stream midway; leaving this block closes it, which
    // is the app leaving.
    HttpConn conn(engine->port());
    conn.send(request_text("POST", "/v1/chat/completions", app(id, {{"x-engine-run", "gone"}}), kStreamed));
    ASSERT_EQ(conn.read_head().status, 200);
    // Reads only up to the first event separator, so the stream is still running.
    conn.read_until("\n\n");
    EXPECT_EQ(engine->status()["jobs"], 1);
  }
  // After the app leaves, the job must end and the upstream connection must close without waiting
  // for the remaining chunks.
  EXPECT_TRUE(eventually([&] { return engine->status()["jobs"] == 0; }));
  EXPECT_TRUE(eventually([&] { return endpoint.open_connections() == 0; })) << "the upstream was closed";

  // Replaces the route with a plain answer for the follow-up request.
  endpoint.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    return FakeResponse::text(200, R"({"choices":[]})").header("content-type", "application/json");
  });
  EXPECT_EQ(chat(id, kAsk, {{"x-engine-run", "next"}}).status, 200);
  // Events arrive in order: one for the abandoned run, then one for the next run. A second "gone"
  // event would fail the check below.
  EXPECT_EQ(events->next_of({"usage.request"}).data["run"], "gone");
  EXPECT_EQ(events->next_of({"usage.request"}).data["run"], "next")
      << "the abandoned stream was recorded once";
  // One ledger request per run.
  EXPECT_EQ(ledger_row(*engine, "custom:gpt-real")["requests"], 2);
}

TEST_F(CustomProxyE2E, EndpointRefusalsAndAnEndpointWithoutAKey) {
  auto anthropic =
      save(kAnthropic, {{"protocol", "anthropic"}, {"model", "claude-opus-5"}, {"apiKey", "sk-ant"}});
  endpoint.route("POST", "/v1/messages", [](const FakeRequest&) {
    return FakeResponse::text(
        401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
  });
  auto denied = chat(anthropic, kAsk);
  EXPECT_EQ(denied.status, 401);
  // The upstream error type becomes the OpenAI-shaped error code, and the message is kept.
  EXPECT_EQ(json::parse(denied.body)["error"]["code"], "authentication_error");
  EXPECT_EQ(json::parse(denied.body)["error"]["message"], "invalid x-api-key");
  // An Anthropic endpoint has no completions route, so the engine answers 404 itself.
  auto completions = http_call(engine->port(), "POST", "/v1/completions", app(anthropic), kAsk);
  EXPECT_EQ(completions.status, 404);
  EXPECT_EQ(json::parse(completions.body)["error"]["code"], "not_supported");
  EXPECT_EQ(sent("/v1/messages").size(), 1u) << "the completions request never left the engine";

  // "add" creates a new endpoint instead of editing the Anthropic one, and no apiKey is given.
  auto keyless = save(kOpenAi, {{"model", "gpt-real"}, {"add", true}});
  endpoint.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    return FakeResponse::text(200, R"({"choices":[]})").header("content-type", "application/json");
  });
  EXPECT_EQ(chat(keyless, kAsk).status, 200);
  // This is the first POST to /v1/chat/completions in this test.
  auto request = sent("/v1/chat/completions").at(0);
  // With no key saved, neither kind of auth header is sent.
  EXPECT_FALSE(request.headers.has("authorization"));
  EXPECT_FALSE(request.headers.has("x-api-key"));
  EXPECT_EQ(engine->status()["jobs"], 0);
}

}  // namespace
