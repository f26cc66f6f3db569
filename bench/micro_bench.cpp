// In-process micro benchmarks of the pieces every proxied chat passes through.
#include <engine_core/host/events.hpp>
#include <engine_core/usage/usage.hpp>
#include <http/client.hpp>
#include <http/router.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Every route shares this handler, which gives a fixed 200 "ok", so the timings are mostly
// matching and the layer.
asio::awaitable<http::Response> answer(http::Request) { co_return http::Response::text(200, "ok"); }

// A route table shaped like the engine's: literals, parameters and a rest pattern.
http::Handler engine_like_router() {
  http::Router r;
  // This registers seventeen literal GET paths. Parameter and rest patterns follow.
  for (const char* p :
       {"/engine/v1/ping", "/engine/v1/status", "/engine/v1/account", "/engine/v1/account/sign-in",
        "/engine/v1/account/sign-out", "/engine/v1/account/token", "/engine/v1/account/refresh",
        "/engine/v1/auth/callback", "/engine/v1/auth/signed-out", "/engine/v1/events", "/engine/v1/clients",
        "/engine/v1/hardware", "/engine/v1/runtime/log", "/engine/v1/gpu", "/engine/v1/usage",
        "/engine/v1/prices", "/engine/v1/catalog"})
    r.get(p, answer);
  r.del("/engine/v1/clients/{app}", answer);
  r.post("/engine/v1/gpu/lease/{id}/beat", answer);
  r.del("/engine/v1/gpu/lease/{id}", answer);
  r.any("/ollama/{*path}", answer);
  r.post("/v1/{*path}", answer);
  // The pass-through layer adds one extra call per request, as a layered table would.
  r.layer([](http::Request req, http::Next next) { return next(std::move(req)); });
  return std::move(r).build();
}

// The whole benchmark loop runs inside one coroutine. The raw pointers stay valid because
// run_router blocks in ctx.run() until this coroutine returns.
asio::awaitable<void> route_all(benchmark::State* state, const http::Handler* handler, http::Request req) {
  for (auto _ : *state) {
    auto res = co_await (*handler)(req);
    benchmark::DoNotOptimize(res.status);
  }
}

void run_router(benchmark::State& state, std::string method, std::string path) {
  auto handler = engine_like_router();
  http::Request req;
  req.method = std::move(method);
  req.target = req.path = std::move(path);
  req.headers.add("host", "127.0.0.1:48486");
  req.headers.add("x-engine-api", "1");
  asio::io_context ctx;
  asio::co_spawn(ctx, route_all(&state, &handler, std::move(req)), asio::detached);
  // ctx.run() returns once the benchmark loop in route_all has finished.
  ctx.run();
}

void BM_RouterStatus(benchmark::State& state) { run_router(state, "GET", "/engine/v1/status"); }
// The three cases cover a literal match, a parameter match under DELETE, and a rest pattern under
// POST.
void BM_RouterParam(benchmark::State& state) { run_router(state, "DELETE", "/engine/v1/gpu/lease/gpu_0123"); }
void BM_RouterChat(benchmark::State& state) { run_router(state, "POST", "/v1/chat/completions"); }
BENCHMARK(BM_RouterStatus);
BENCHMARK(BM_RouterParam);
BENCHMARK(BM_RouterChat);

// One event as an event-stream frame, as each open stream writes it.
void BM_SseFrame(benchmark::State& state) {
  engine_core::events::Event e{
      "usage.changed", 1'765'500'000'000, {{"app", "hub"}, {"model", "qwen3.5:0.8b"}}};
  for (auto _ : state) {
    // Each frame is "event: <kind>\ndata: <json>\n\n".
    std::string frame = "event: " + e.kind + "\ndata: " + engine_core::events::to_json_text(e) + "\n\n";
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_SseFrame);

// This gives n identical content chunks, then one usage chunk, then "data: [DONE]", so n = 500
// yields 502 strings.
std::vector<std::string> sse_chunks(unsigned n) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back("data: " +
                  json{{"id", "chatcmpl-1"},
                       {"object", "chat.completion.chunk"},
                       {"choices", json::array({{{"index", 0}, {"delta", {{"content", "word "}}}}})}}
                      .dump() +
                  "\n\n");
  out.push_back(
      R"(data: {"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":500}})"
      "\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

// The usage tap over a 500-chunk stream; reported per chunk.
void BM_UsageTapStream(benchmark::State& state) {
  auto chunks = sse_chunks(500);
  for (auto _ : state) {
    // A new tap is built each iteration, so its setup cost is counted per stream.
    engine_core::usage::Tap tap("text/event-stream", 200, true, 12);
    std::size_t out = 0;
    // Summing the output sizes keeps the feed and finish work from being optimized away.
    for (const auto& c : chunks) out += tap.feed(c).size();
    out += tap.finish().size();
    benchmark::DoNotOptimize(out);
  }
  // Items are counted as iterations × chunks.size(), which is 502 per stream, including the usage
  // and [DONE] chunks.
  state.SetItemsProcessed(state.iterations() * std::int64_t(chunks.size()));
}
BENCHMARK(BM_UsageTapStream);

// The usage tap over one whole JSON answer.
void BM_UsageTapPlain(benchmark::State& state) {
  const std::string body =
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"qwen3.5:0.8b","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"Hello! How can I help?"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})";
  for (auto _ : state) {
    engine_core::usage::Tap tap("application/json", 200, false, 12);
    auto a = tap.feed(body);
    auto b = tap.finish();
    benchmark::DoNotOptimize(a.size() + b.size());
  }
}
BENCHMARK(BM_UsageTapPlain);

// The forwarded body: parsed once, usage asked for, the prompt estimated, written once.
void BM_BodyRewrite(benchmark::State& state) {
  json messages = json::array();
  // The messages alternate user and assistant, each 200 copies of one letter. For example, i = 0
  // is user with 'a' × 200 and i = 1 is assistant with 'b' × 200.
  for (int i = 0; i < state.range(0); ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(200, 'a' + i % 26)}});
  const std::string raw = json{{"model", "qwen3.5:0.8b"}, {"stream", true}, {"messages", messages}}.dump();
  for (auto _ : state) {
    // Parsing inside the loop charges each iteration the full parse of `raw`, as a forwarded body
    // would pay.
    auto body = json::parse(raw);
    body["model"] = "zorvelle/active";
    bool asked = engine_core::usage::ask_for_usage(body);
    auto estimate = engine_core::usage::prompt_estimate(body);
    // With error_handler_t::replace, invalid UTF-8 is replaced during the dump instead of
    // throwing.
    auto out = body.dump(-1, ' ', false, json::error_handler_t::replace);
    benchmark::DoNotOptimize(asked);
    benchmark::DoNotOptimize(estimate);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(raw.size()));
}
// The two cases run with 1 and 20 messages.
BENCHMARK(BM_BodyRewrite)->Arg(1)->Arg(20);

// What every outgoing call pays before it connects: building its HTTP client.
void BM_ClientBuild(benchmark::State& state) {
  for (auto _ : state) {
    // A default client is built every iteration. has_value() is read so the build is not dropped.
    auto client = http::Client::builder().build();
    benchmark::DoNotOptimize(client.has_value());
  }
}
BENCHMARK(BM_ClientBuild);

}  // namespace

// BENCHMARK_MAIN supplies main(), which runs every registered benchmark.
BENCHMARK_MAIN();
