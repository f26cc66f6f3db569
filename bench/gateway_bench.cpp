// What the connected-apps gateway adds to a chat: the same request sent by 1 and 8 keep-alive
// clients through the gateway (a connected app's token), through the engine's own /v1 road
// (an app's secret) and straight to the fake local runtime, whole and streamed; and, apart,
// the flushed grants.json write of a grant change (an accepted call's count is written later,
// off the request workers).
// Usage: gateway_bench [--quick]
#include "chat_scenario.hpp"
#include "load.hpp"

#include <engine_core/gateway/gateway.hpp>
#include <engine_process.hpp>
#include <fake_runtime.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <registry_fixture.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace test_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kModel = "qwen3.5:0.8b";
const std::string kOrigin = "https://writer.example";
const std::string kUser = "auth0|ada";
// Signs the served registry; Setup hands its key to the engine through the environment.
const CatalogSigner signer(31);
// Chunks per streamed answer in the fake runtime's scenario.
constexpr unsigned kStreamChunks = 100;
// Set from --quick in main. It lowers the round count, the run length and the number of grants
// writes.
bool quick = false;

json runtime_scenario() { return bench::chat_scenario(kModel, kStreamChunks); }

// A registry with one web app, allowed from kOrigin with the chat scope, signed by signer.
std::string registry_text() {
  auto payload = registry_payload(kUser, 4'000'000'000'000,
                                  {registry_app("web-app", "Writer", "web", {kOrigin}, {"chat"})});
  // Limits far above what the load sends, so every call is served.
  payload["limits"]["requestsPerMinute"] = 100'000'000;
  // Above the 8 concurrent clients that chats sends at most.
  payload["limits"]["concurrentChat"] = 64;
  return signed_registry(signer, payload.dump());
}

// The same one-message chat body for every road; "stream" is added only when streaming.
std::string chat_body(bool stream) {
  json body = {{"model", kModel}, {"messages", json::array({{{"role", "user"}, {"content", "Say hello."}}})}};
  if (stream) body["stream"] = true;
  return body.dump();
}

// The request cap is set far above what a run reaches, so max_time ends each run. Loads with 8 or
// more connections get two load threads.
bench::LoadResult load(std::uint16_t port, const std::string& request, unsigned connections,
                       milliseconds time) {
  bench::LoadOptions o;
  o.port = port;
  o.connections = connections;
  o.max_requests = 50'000'000;
  o.max_time = time;
  o.request = request;
  o.threads = connections >= 8 ? 2 : 1;
  return bench::run_load(o);
}

// Sums the counts and seconds and pools the latency samples, so the percentiles cover every round.
void merge(bench::LoadResult& into, const bench::LoadResult& r) {
  into.ok += r.ok;
  into.failed += r.failed;
  into.seconds += r.seconds;
  into.total_us.insert(into.total_us.end(), r.total_us.begin(), r.total_us.end());
}

// The engine signed in, the gateway on, and one connected app's access token.
struct Setup {
  TempHome home;
  FakeSignIn fake;
  unsigned short gateway_port = free_port();
  std::unique_ptr<FakeRuntime> runtime;
  std::unique_ptr<RunningEngine> engine;
  std::string token;
  std::string secret;

  // Order matters. The registry route, the gateway setting and the model config are written before
  // the engine starts, and the fake runtime is started before the engine. The engine is then
  // signed in, and the code waits until the registry is loaded. Only then does the app run its
  // request, approval and token exchange. Any failure throws out to main.
  Setup() {
    fake.route("GET", "/apps/registry", [](const FakeRequest&) { return FakeResponse::text(200, registry_text()); });
    write_file(home.data_root() / "apps/settings.json", R"({"enabled":true})");
    fs::create_directories(home.data_root() / "engine");
    write_file(home.data_root() / "engine/llm.json",
               json{{"active", kModel}, {"settings", {{kModel, {{"contextLength", 8192}, {"thinking", false}}}}}}
                   .dump());
    // The fake runtime listens on a fixed port, so a taken port is reported before anything else
    // starts.
    if (!runtime_port_free()) throw std::runtime_error("the runtime port is taken");
    runtime = std::make_unique<FakeRuntime>(home.data_root() / "engine/runtime/ollama-v0.35.1", runtime_scenario());
    auto env = fake.engine_env();
    env["ZORVELLE_TEST_GATEWAY_PORT"] = std::to_string(gateway_port);
    env["ZORVELLE_TEST_REGISTRY_KEY"] = signer.key_base64();
    env["ZORVELLE_TEST_GATEWAY_TICK_MS"] = "100";
    engine = std::make_unique<RunningEngine>(home.path(), env);
    secret = register_client(home.path(), "studio");
    if (!sign_in(*engine)) throw std::runtime_error("sign-in failed");
    if (!eventually([&] { return json::parse(engine->call("GET", "/engine/v1/gateway").body)["registry"].is_object(); }))
      throw std::runtime_error("no registry");
    // The challenge sent is the verifier's base64url SHA-256; /auth/token must receive the
    // verifier itself.
    const std::string verifier(43, 'v');
    auto asked = http_call(gateway_port, "POST", "/auth/request", gateway_headers(),
                           json{{"client_id", "web-app"}, {"code_challenge", b64url_sha256(verifier)}}.dump());
    auto id = json::parse(asked.body).at("request_id").get<std::string>();
    // The approval is given through the engine's own API, standing in for the user's answer.
    engine->call("POST", "/engine/v1/gateway/requests/" + id, R"({"allow":true})");
    auto tokens = http_call(
        gateway_port, "POST", "/auth/token", gateway_headers(),
        json{{"grant_type", "zorvelle_request"}, {"request_id", id}, {"code_verifier", verifier}}.dump());
    token = json::parse(tokens.body).at("access_token").get<std::string>();
  }

  // The origin must be kOrigin, the one origin the registry lists for web-app.
  HeaderList gateway_headers() const {
    return {{"host", "127.0.0.1:" + std::to_string(gateway_port)},
            {"origin", kOrigin},
            {"content-type", "application/json"}};
  }
  std::string through_gateway(bool stream) const {
    auto h = gateway_headers();
    h.emplace_back("authorization", "Bearer " + token);
    return request_text("POST", "/v1/chat/completions", h, chat_body(stream));
  }
  // Authenticated with the client secret registered for "studio", plus the x-engine-api header.
  std::string through_engine(bool stream) const {
    return request_text("POST", "/v1/chat/completions",
                        {{"host", "127.0.0.1:" + std::to_string(engine->port())},
                         {"x-engine-api", "1"},
                         {"authorization", "Bearer " + secret},
                         {"content-type", "application/json"}},
                        chat_body(stream));
  }
  // Sent straight to the fake runtime, with no authorization.
  std::string direct(bool stream) const {
    return request_text("POST", "/v1/chat/completions",
                        {{"host", "127.0.0.1:" + std::to_string(runtime_port())}, {"content-type", "application/json"}}, chat_body(stream));
  }
};

// For each mode and client count, the three roads run in alternating short rounds. "added" is the
// p50/p99 gap to direct; for example, 900 µs direct against 1150 µs prints +250. The last column
// is throughput as a multiple of direct's.
void chats(const Setup& s) {
  fmt::print("{:<26} {:>8} {:>10} {:>10} {:>12} {:>14} {:>10}\n", "chat", "clients", "p50 µs", "p99 µs",
             "req/s", "added p50/p99", "vs direct");
  const int rounds = quick ? 2 : 6;
  const milliseconds each(quick ? 300 : 500);
  for (bool stream : {false, true}) {
    for (unsigned clients : {1u, 8u}) {
      const std::string requests[] = {s.direct(stream), s.through_engine(stream), s.through_gateway(stream)};
      const std::uint16_t ports[] = {runtime_port(), s.engine->port(), s.gateway_port};
      bench::LoadResult results[3];
      // Warm-up results are discarded.
      for (int i = 0; i < 3; ++i) load(ports[i], requests[i], clients, milliseconds(200));  // warm-up
      // Short runs in turn, so every road sees the same machine.
      for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < 3; ++i) merge(results[i], load(ports[i], requests[i], clients, each));
      const auto& direct = results[0];
      const double d50 = bench::percentile(direct.total_us, 50), d99 = bench::percentile(direct.total_us, 99);
      const char* names[] = {"direct", "engine /v1", "gateway"};
      for (int i = 0; i < 3; ++i) {
        const auto& r = results[i];
        const double p50 = bench::percentile(r.total_us, 50), p99 = bench::percentile(r.total_us, 99);
        fmt::print("{:<26} {:>8} {:>10.0f} {:>10.0f} {:>12.0f} {:>14} {:>9.2f}x{}\n",
                   fmt::format("{} {}", names[i], stream ? "streamed" : "whole"), clients, p50, p99,
                   r.per_second(), i == 0 ? std::string("-") : fmt::format("{:+.0f}/{:+.0f}", p50 - d50, p99 - d99),
                   direct.per_second() > 0 ? r.per_second() / direct.per_second() : 0.0,
                   r.failed ? fmt::format("  ({} failed)", r.failed) : std::string());
      }
    }
  }
}

// The grants.json write of a grant change, in process: the file of one account with one grant,
// written whole through grants.tmp, flushed and renamed.
void grants_write() {
  TempHome home;
  // The event callback does nothing here.
  engine_core::gateway::Gateway gw(home.path() / "apps", [](std::string_view, json) {}, {});
  // The lock is held across all n writes, and each save is given the locked state.
  auto locked = gw.lock();
  auto& grants = locked->grants;
  grants[kUser]["web-app"].scopes = {"chat"};
  grants[kUser]["web-app"].refresh.push_back({std::string(64, 'a'), 4'000'000'000'000});
  fs::create_directories(home.path() / "apps");
  const int n = quick ? 500 : 5000;
  auto t0 = Clock::now();
  // Writes the same unchanged grants n times. The figure printed is the mean time per write.
  for (int i = 0; i < n; ++i) engine_core::gateway::save_grants(gw, locked.state);
  auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  fmt::print("\ngrants.json write, flushed, as a grant change makes it (in process, {} writes): {:.1f} µs\n", n, us);
}

}  // namespace

int main(int argc, char** argv) {
  // Only an exact "--quick" as the first argument counts.
  quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  try {
    Setup s;
    chats(s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "gateway_bench: {}\n", e.what());
    return 1;
  }
  // Runs after s has gone out of scope with the try block, so the engine and runtime are already
  // gone.
  grants_write();
  return 0;
}
