// The custom-endpoint road, served in-process: a small front routes POST /v1/<tail> with
// "x-engine-model: custom:<id>" to the custom-endpoint proxy, as the inference proxy does.
// Both endpoints are TLS fakes under public names; the test name service gives those names
// public addresses and the test dialer turns each address into its fake's loopback port.
#include <anthropic_transcripts.hpp>
#include <custom_road_front.hpp>
#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <http_client.hpp>
#include <in_process_server.hpp>
#include <temp_home.hpp>
#include <test_ca.hpp>

#include <engine_core/usage/prices.hpp>
#include <engine_core/common/time.hpp>
#include <http/client.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using json = nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;

// Reads a recorded Anthropic SSE transcript by name from the directory the build defines.
std::string transcript(const std::string& name) {
  return test_support::anthropic_transcript(ZORVELLE_ANTHROPIC_TRANSCRIPTS, name);
}

// Cuts text into consecutive pieces of at most size bytes, e.g. 10 bytes at size 7 give 7 and 3.
// size must be non-zero for the loop to advance.
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

// Sets every "created" timestamp to 0, so streams from separate calls can be compared byte for
// byte.
std::string without_created(const std::string& s) {
  static const std::regex created("\"created\":[0-9]+");
  return std::regex_replace(s, created, "\"created\":0");
}

using test_support::custom_endpoint;

class CustomRoad : public ::testing::Test {
 protected:
  // ca_ is declared before both fakes, which take their certificates from it. anthropic_'s
  // certificate also covers the pinned name used in RequestGoesOnlyWhereTheCheckedLookupLed.
  CustomRoad()
      : openai_(ca_.issue({"openai.fake-endpoint.net"})),
        anthropic_(ca_.issue({"anthropic.fake-endpoint.net", "pinned.fake-endpoint.net"})) {
    // Process-wide extra trust for the fakes' certificates; the destructor clears it.
    http::set_extra_ca_file(ca_.ca_file().string());
    name("openai.fake-endpoint.net", "93.184.216.35", openai_);
    name("anthropic.fake-endpoint.net", "93.184.216.34", anthropic_);
    // This name resolves to a 10.x address, so the address check refuses it even though it would
    // dial openai_.
    name("private.fake-endpoint.net", "10.1.2.3", openai_);
    // App state rooted in the temp home. The event subscription is taken right after, so no event
    // from a test is missed.
    front_.state =
        std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                        lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
    events_.emplace(front_.state->events.subscribe());
    // The Anthropic base is the root, while the OpenAI base ends in /v1; the upstream paths
    // checked are /v1/messages and /v1/chat/completions.
    auto anthropic_base = anthropic_.url("/", "anthropic.fake-endpoint.net");
    auto openai_base = openai_.url("/v1", "openai.fake-endpoint.net");
    // Keyed by the id after "custom:" in x-engine-model. Each entry pairs a target (base URL,
    // Anthropic flag, model, optional effort) with an optional key. bad-key and ctl-key hold keys
    // that are not valid header values; ctl-key's is built with an explicit length of 4 so it ends
    // in byte 0x01.
    front_.endpoints = {
        {"anth", {custom_endpoint(anthropic_base, true, "claude-opus-5", "high"), "sk-ant"}},
        {"oai", {custom_endpoint(openai_base, false, "gpt-real", "low"), "sk-oai"}},
        {"oai-nokey", {custom_endpoint(openai_base, false, "gpt-real", std::nullopt), std::nullopt}},
        {"bad-key",
         {custom_endpoint(anthropic_base, true, "claude-opus-5", std::nullopt), "sk-ant\r\nx-evil: 1"}},
        {"ctl-key",
         {custom_endpoint(openai_base, false, "gpt-real", std::nullopt), std::string("sk-\x01", 4)}},
        {"private",
         {custom_endpoint(openai_.url("/v1", "private.fake-endpoint.net"), false, "gpt-real", std::nullopt),
          "sk"}},
    };
    // Every request goes to custom_front with a pointer to front_. The destructor stops the server
    // first, so the pointer outlives every handler.
    server_.emplace(
        [f = &front_](http::Request req) { return test_support::custom_front(f, std::move(req)); });
  }
  ~CustomRoad() override {
    server_.reset();
    // Cleared after the server has stopped, so no request is still in flight when the trust
    // setting is reset.
    http::set_extra_ca_file(std::nullopt);
    ::unsetenv("ZORVELLE_ENGINE_TRACE");
  }

  void name(const std::string& host, const std::string& ips, const test_support::FakeHttpServer& fake) {
    // The host resolves to ips in the test name service, and its addresses dial to fake's loopback
    // port.
    names_.name(host, ips, fake);
  }
  void dial(const std::string& ip, std::uint16_t port, const test_support::FakeHttpServer& fake) {
    // Redirects one address to a given server, letting a test send a single address somewhere
    // else.
    names_.dial(ip, port, fake);
  }

  // The x-app-private header is meant only for the engine; tests check that it never goes
  // upstream.
  test_support::HeaderList headers(const std::string& id) {
    return {{"Host", "127.0.0.1"},
            {"content-type", "application/json"},
            {"x-engine-model", "custom:" + id},
            {"x-app-private", "only-for-the-engine"}};
  }
  test_support::HttpResponse call(const std::string& id, const std::string& tail, const json& body) {
    return test_support::http_call(server_->port(), "POST", "/v1/" + tail, headers(id), body.dump());
  }

  // Drains pending events into seen_, then filters everything seen so far. Repeated calls
  // therefore return earlier events too, and counts build up across a test.
  std::vector<json> emitted(std::string_view kind) {
    while (auto item = events_->try_recv())
      if (auto* e = engine_core::events::event_of(*item))
        seen_.push_back({{"kind", e->kind}, {"data", e->data}});
    std::vector<json> out;
    for (const auto& e : seen_)
      if (e["kind"] == kind) out.push_back(e["data"]);
    return out;
  }

  // Replaces any earlier messages route; each POST then streams the same text in pieces of the
  // given size.
  void serve_anthropic_stream(const std::string& text, std::size_t piece) {
    anthropic_.route("POST", "/v1/messages", [text, piece](const FakeRequest&) {
      return FakeResponse::stream(pieces(text, piece)).header("content-type", "text/event-stream");
    });
  }

  // The app request carries fields the engine must replace or drop (reasoning_effort,
  // chat_template_kwargs). include_usage adds stream_options.
  static json chat(bool stream, bool include_usage = false) {
    json body = {{"model", "app-model"},
                 {"messages", {{{"role", "user"}, {"content", "Weather in Paris and Oslo?"}}}},
                 {"reasoning_effort", "minimal"},
                 {"chat_template_kwargs", {{"x", 1}}}};
    if (stream) body["stream"] = true;
    if (include_usage) body["stream_options"] = {{"include_usage", true}};
    return body;
  }

  test_support::TempHome home_;
  test_support::TestNames names_;
  test_support::TestCa ca_;
  test_support::FakeHttpServer openai_, anthropic_;
  test_support::CustomFront front_;
  // Optional because the receiver can only be taken once state exists, in the constructor body.
  std::optional<engine_core::events::EventBus::Receiver> events_;
  std::vector<json> seen_;
  // Optional so the destructor can stop the server before the other members go.
  std::optional<test_support::InProcessServer> server_;
};

TEST_F(CustomRoad, AnthropicStreamIsTranslatedWhateverTheUpstreamPieces) {
  std::string first;
  // Pieces of 1 byte, 7 bytes and one piece larger than the transcript must all give the same
  // output once timestamps are removed.
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(100000)}) {
    serve_anthropic_stream(transcript("parallel_tools.sse"), piece);
    auto res = call("anth", "chat/completions", chat(true));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    auto body = without_created(res.body);
    // The first run's body is the reference for the later ones.
    if (first.empty()) first = body;
    EXPECT_EQ(body, first) << "pieces of " << piece;
  }
  // The second parallel tool call arrives with index 1 and empty initial arguments.
  EXPECT_NE(
      first.find(
          "\"tool_calls\":[{\"function\":{\"arguments\":\"\",\"name\":\"get_weather\"},\"id\":\"toolu_oslo\","
          "\"index\":1,\"type\":\"function\"}]"),
      std::string::npos);
  EXPECT_TRUE(first.ends_with("data: [DONE]\n\n"));
  // The app did not ask for usage: the usage chunk stays with the engine.
  EXPECT_EQ(first.find("\"usage\""), std::string::npos);

  // The last of the three identical requests.
  auto sent = anthropic_.requests().back();
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.headers.get("x-api-key"), "sk-ant");
  EXPECT_EQ(sent.headers.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent.headers.has("authorization"));
  // Neither the app's private header nor the routing header is forwarded.
  EXPECT_FALSE(sent.headers.has("x-app-private"));
  EXPECT_FALSE(sent.headers.has("x-engine-model"));
  auto body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "claude-opus-5");
  EXPECT_EQ(body["output_config"], json({{"effort", "high"}}));
  // The proxy adds this stop sequence to the Anthropic body, and the app's reasoning_effort is
  // removed in favour of the endpoint's output_config.
  EXPECT_EQ(body["stop_sequences"], json({"</invoke>"}));
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

TEST_F(CustomRoad, AnthropicUsageChunkReachesAppsThatAskAndIsCounted) {
  serve_anthropic_stream(transcript("cache_usage.sse"), 5);
  // The app asks for usage this time, so the usage chunk is forwarded.
  auto res = call("anth", "chat/completions", chat(true, true));
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"usage\":{\"cache_creation_input_tokens\":20,\"cache_read_input_tokens\":100,"
                          "\"completion_tokens\":5,\"prompt_tokens\":130"),
            std::string::npos)
      << res.body;
  // The event may be emitted after the response has ended, so this polls.
  ASSERT_TRUE(test_support::eventually([&] { return !emitted("usage.request").empty(); }));
  auto request = emitted("usage.request").front();
  EXPECT_EQ(request["model"], "custom:claude-opus-5");
  EXPECT_EQ(request["source"], "custom");
  EXPECT_EQ(request["cacheRead"], 100);
  EXPECT_EQ(request["cacheWrite"], 20);
  EXPECT_EQ(request["output"], 5);
}

TEST_F(CustomRoad, AnthropicErrorMidStreamEndsWithTheErrorChunk) {
  serve_anthropic_stream(transcript("midstream_error.sse"), 3);
  auto res = call("anth", "chat/completions", chat(true));
  ASSERT_EQ(res.status, 200);
  // The stream has already answered 200, so a mid-stream upstream error becomes an OpenAI error
  // chunk followed by [DONE].
  EXPECT_TRUE(
      res.body.ends_with("data: {\"error\":{\"code\":\"overloaded_error\",\"message\":\"Overloaded\","
                         "\"type\":\"overloaded_error\"}}\n\ndata: [DONE]\n\n"))
      << res.body;
}

TEST_F(CustomRoad, AnthropicWholeAnswerIsPricedIntoTheLedger) {
  anthropic_.route("POST", "/v1/messages", [](const FakeRequest&) {
    // Whole answer with a tool call and cache counts, used for the translated completion and the
    // ledger.
    return FakeResponse::text(200, R"({"id":"msg_w","model":"claude-opus-5","stop_reason":"tool_use",
        "content":[{"type":"tool_use","id":"t1","name":"now","input":{}}],
        "usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})")
        .header("content-type", "application/json");
  });
  auto res = call("anth", "chat/completions", chat(false));
  ASSERT_EQ(res.status, 200) << res.body;
  auto completion = json::parse(res.body);
  // The empty tool input {} becomes the arguments string "{}", and stop_reason tool_use becomes
  // finish_reason tool_calls.
  EXPECT_EQ(completion["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(completion["choices"][0]["finish_reason"], "tool_calls");
  // 130 is input 10 plus cache read 100 plus cache write 20.
  EXPECT_EQ(completion["usage"]["prompt_tokens"], 130);

  std::optional<engine_core::usage::Row> row;
  // The ledger is written asynchronously, so this polls until the row appears.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& r : front_.state->usage->data().rows)
      if (r.model == "custom:claude-opus-5") row = r;
    return row.has_value();
  }));
  EXPECT_EQ(row->app, "hub");
  EXPECT_EQ(row->cache_read, 100u);
  EXPECT_EQ(row->cache_write, 20u);
  // The expected cost is recomputed from the price table with the same counts; pricing takes the
  // model and the endpoint's base URL.
  engine_core::usage::Counts counts{.input = row->input, .output = 5, .cache_read = 100, .cache_write = 20};
  auto expected =
      engine_core::prices::cost_micros("claude-opus-5", front_.endpoints["anth"].target.base_url, counts);
  ASSERT_TRUE(expected.has_value());
  EXPECT_GT(*expected, 0u);
  EXPECT_EQ(row->cost_micros, *expected);
  // No job remains open after the answer.
  EXPECT_EQ(front_.state->lifecycle->jobs(), 0u);
}

TEST_F(CustomRoad, AnthropicRefusalsAndErrors) {
  // A body containing "redirect me" gets a 307 to another port; anything else gets a 401.
  anthropic_.route("POST", "/v1/messages", [](const FakeRequest& r) {
    if (r.body.find("redirect me") != std::string::npos)
      return FakeResponse::redirect(307, "https://anthropic.fake-endpoint.net:1/elsewhere");
    return FakeResponse::text(
        401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
  });
  auto denied = call("anth", "chat/completions", chat(false));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(
      json::parse(denied.body),
      json::parse(
          R"({"error":{"code":"authentication_error","message":"invalid x-api-key","type":"authentication_error"}})"));

  // A redirect is never followed with the key: it comes back translated.
  auto moved_body = chat(false);
  moved_body["messages"][0]["content"] = "redirect me";
  auto moved = call("anth", "chat/completions", moved_body);
  EXPECT_EQ(moved.status, 307);
  // The 307 status reaches the app with the engine's own message. The count of 2 shows the
  // redirect target was never requested.
  EXPECT_EQ(json::parse(moved.body)["error"]["message"], "The endpoint answered HTTP 307.");
  const auto requests_so_far = anthropic_.request_count();
  EXPECT_EQ(requests_so_far, 2u);

  // Every case is refused by the engine before anything is sent upstream, including the keys that
  // cannot be written as a header.
  struct Case {
    const char* name;
    std::string id, tail, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"completions", "anth", "completions", chat(false).dump(), 404, "not_supported",
       "This endpoint uses the Anthropic Messages API, which only has chat. Use /v1/chat/completions."},
      {"not JSON", "anth", "chat/completions", "{oops", 400, "invalid_request", "The body must be JSON."},
      {"no messages", "anth", "chat/completions", R"({"messages":[]})", 400, "invalid_request",
       "The request has no messages."},
      {"key with a line break", "bad-key", "chat/completions", chat(false).dump(), 502, "endpoint_error",
       "The custom endpoint did not answer: the API key is not a valid header value."},
      {"key with a control character", "ctl-key", "chat/completions", chat(false).dump(), 502,
       "endpoint_error", "The custom endpoint did not answer: the API key is not a valid header value."},
  };
  for (const auto& c : cases) {
    auto res = test_support::http_call(server_->port(), "POST", "/v1/" + c.tail, headers(c.id), c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    // These engine-made errors hold only code and message, while the translated upstream error
    // above also has type.
    EXPECT_EQ(json::parse(res.body), json({{"error", {{"code", c.code}, {"message", c.message}}}})) << c.name;
  }
  EXPECT_EQ(anthropic_.request_count(), requests_so_far) << "nothing more reached the endpoint";
  EXPECT_EQ(openai_.request_count(), 0u);
  // Refused and failed requests emit no usage event.
  EXPECT_TRUE(emitted("usage.request").empty()) << "errors are not metered";
  EXPECT_EQ(front_.state->lifecycle->jobs(), 0u);
}

TEST_F(CustomRoad, PrivateAddressIsRefusedBeforeAnythingIsSent) {
  auto res = call("private", "chat/completions", chat(false));
  EXPECT_EQ(res.status, 403);
  auto error = json::parse(res.body)["error"];
  EXPECT_EQ(error["code"], "endpoint_not_allowed");
  // Only the start of the message is checked: the host and the address it resolved to.
  EXPECT_TRUE(error["message"].get<std::string>().starts_with(
      "private.fake-endpoint.net points to a local or network address (10.1.2.3). "))
      << error;
  EXPECT_EQ(openai_.request_count(), 0u);
}

TEST_F(CustomRoad, RequestGoesOnlyWhereTheCheckedLookupLed) {
  // A second lookup of the name would lead to another server; the request must not.
  test_support::FakeHttpServer elsewhere(ca_.issue({"pinned.fake-endpoint.net"}));
  // Answers anything with 200, so a misrouted request would still succeed and only the request
  // counts reveal it.
  elsewhere.fallback([](const FakeRequest&) { return FakeResponse::text(200, "{}"); });
  name("pinned.fake-endpoint.net", "93.184.216.40>93.184.216.41", anthropic_);
  // Only the second address dials to elsewhere; one request at anthropic_ and none at elsewhere
  // show the connection used the checked address.
  dial("93.184.216.41", anthropic_.port(), elsewhere);
  anthropic_.route("POST", "/v1/messages", [](const FakeRequest&) {
    return FakeResponse::text(200, R"({"content":[{"type":"text","text":"hi"}]})");
  });
  front_.endpoints["pinned"] = {
      custom_endpoint(anthropic_.url("/", "pinned.fake-endpoint.net"), true, "claude-opus-5", std::nullopt),
      "k"};
  auto res = call("pinned", "chat/completions", chat(false));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(anthropic_.request_count(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(CustomRoad, OpenAiGetsTheEndpointsModelAndEffortAndTheKeyOnlyWhenThereIsOne) {
  openai_.route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    return FakeResponse::text(200, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})")
        .header("content-type", "application/json");
  });
  auto res = call("oai", "chat/completions", chat(false));
  ASSERT_EQ(res.status, 200);
  // The OpenAI answer is passed through unchanged.
  EXPECT_EQ(res.body, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  auto sent = openai_.requests().back();
  EXPECT_EQ(sent.headers.get("authorization"), "Bearer sk-oai");
  EXPECT_FALSE(sent.headers.has("x-app-private"));
  auto body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "gpt-real");
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_FALSE(body.contains("chat_template_kwargs"));

  // No key and no saved effort: no auth header, and no reasoning_effort, since the app's own one
  // is always dropped.
  call("oai-nokey", "chat/completions", chat(false));
  sent = openai_.requests().back();
  EXPECT_FALSE(sent.headers.has("authorization"));
  EXPECT_FALSE(sent.headers.has("x-api-key"));
  EXPECT_FALSE(json::parse(sent.body).contains("reasoning_effort"));
}

TEST_F(CustomRoad, OpenAiResendsWithoutTheUsageRequestOnlyWhenItIsRefused) {
  // requests is how many reached the endpoint; answered is the status the app gets. Only a
  // streamed 400 or 422 that mentions the usage request is resent.
  struct Case {
    const char* name;
    bool stream;
    unsigned status;
    std::string complaint;
    std::size_t requests;
    unsigned answered;
  } cases[] = {
      {"400 about stream_options", true, 400, "Unknown field stream_options", 2, 200},
      {"422 about include_usage", true, 422, "include_usage is not supported", 2, 200},
      {"400 about something else", true, 400, "messages too long", 1, 400},
      {"not streamed: no usage request to take back", false, 400, "Unknown field stream_options", 1, 400},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server. The dial override sends the OpenAI address to it, and the
    // "retry" endpoint is replaced on every pass.
    test_support::FakeHttpServer server(ca_.issue({"openai.fake-endpoint.net"}));
    dial("93.184.216.35", server.port(), server);
    // Refuses unstreamed requests and any body mentioning include_usage; other streamed requests
    // get a two-event stream.
    server.route("POST", "/v1/chat/completions", [c](const FakeRequest& r) {
      // The endpoint refuses every request that asks for usage, and every unstreamed one.
      if (!c.stream || r.body.find("include_usage") != std::string::npos)
        return FakeResponse::text(c.status, c.complaint).header("content-type", "text/plain");
      return FakeResponse::stream({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"})
          .header("content-type", "text/event-stream");
    });
    front_.endpoints["retry"] = {
        custom_endpoint(server.url("/v1", "openai.fake-endpoint.net"), false, "gpt-real", std::nullopt), "k"};
    auto res = call("retry", "chat/completions", chat(c.stream));
    EXPECT_EQ(res.status, c.answered) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    // When nothing is resent, the upstream's status, body and content type reach the app
    // unchanged.
    if (c.answered != 200) {
      EXPECT_EQ(res.body, c.complaint) << c.name;
      EXPECT_EQ(res.header("content-type"), "text/plain") << c.name;
    }
    // The resend drops stream_options entirely, not just include_usage.
    if (c.requests == 2) {
      EXPECT_FALSE(json::parse(server.requests()[1].body).contains("stream_options")) << c.name;
    }
  }
  EXPECT_EQ(front_.state->lifecycle->jobs(), 0u);
}

TEST_F(CustomRoad, AppLeavingMidStreamClosesTheUpstreamAndSettlesOnce) {
  auto text = transcript("parallel_tools.sse");
  // Offset where the second content block starts; the stream hangs there, after the first text
  // block has been sent.
  auto cut = text.find("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1");
  anthropic_.route("POST", "/v1/messages", [text, cut](const FakeRequest&) {
    auto res = FakeResponse::stream({text}).header("content-type", "text/event-stream");
    res.hang_after = cut;  // the endpoint keeps the stream open, sending nothing more
    return res;
  });
  {
    test_support::HttpConn conn(server_->port());
    conn.send(test_support::request_text("POST", "/v1/chat/completions", headers("anth"), chat(true).dump()));
    auto head = conn.read_head();
    ASSERT_EQ(head.status, 200);
    // Reading text from the first block shows the stream is live while the job is still open.
    conn.read_until("Checking both cities.");
    EXPECT_EQ(front_.state->lifecycle->jobs(), 1u);
    conn.close();
  }
  // After the close, the job ends, the upstream connection closes and exactly one usage event is
  // emitted.
  ASSERT_TRUE(test_support::eventually([&] { return front_.state->lifecycle->jobs() == 0; }));
  ASSERT_TRUE(test_support::eventually([&] { return anthropic_.open_connections() == 0; }));
  ASSERT_TRUE(test_support::eventually([&] { return !emitted("usage.request").empty(); }));
  EXPECT_EQ(emitted("usage.request").size(), 1u);
}

TEST_F(CustomRoad, TraceWritesTheStreamSummaryToTheLog) {
  serve_anthropic_stream(transcript("cache_usage.sse"), 64);
  // Counts matching lines across the whole log, so the counts build up over the three calls.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (const auto& line : test_support::log_lines(home_.path()))
      if (line.find(what) != std::string::npos) ++n;
    return n;
  };
  ::unsetenv("ZORVELLE_ENGINE_TRACE");
  // With tracing unset, no stream summary is logged.
  call("anth", "chat/completions", chat(true));
  EXPECT_EQ(count("anthropic stream: stop=end_turn"), 0u);

  ::setenv("ZORVELLE_ENGINE_TRACE", "text", 1);
  // "text" tracing logs the summary plus the head and tail of the text.
  call("anth", "chat/completions", chat(true));
  EXPECT_EQ(count("anthropic stream: stop=end_turn blocks[text=1,thinking=1]"), 1u);
  EXPECT_EQ(count("  head: \"Grüße aus Köln.\""), 1u);
  EXPECT_EQ(count("  tail: \"Grüße aus Köln.\""), 1u);

  ::setenv("ZORVELLE_ENGINE_TRACE", "1", 1);
  // "1" logs only the summary, so the summary count rises to 2 while the head count stays at 1.
  call("anth", "chat/completions", chat(true));
  EXPECT_EQ(count("anthropic stream: stop=end_turn"), 2u);
  EXPECT_EQ(count("  head: "), 1u);
}

}  // namespace
