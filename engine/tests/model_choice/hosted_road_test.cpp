// The hosted road served in process, as the inference entry hands requests to it, against
// a fake backend over TLS with a signed-in account: what the backend sees, the metered
// answer, every refusal with its event, redirects that would carry the token elsewhere,
// and an app that leaves mid-answer.
#include "host/account_routes.hpp"
#include "model_choice/hosted_api/hosted_api.hpp"

#include <engine_core/common/time.hpp>
#include <http/client.hpp>
#include <http/router.hpp>
#include <platform/secret_store.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <http_client.hpp>
#include <in_process_engine.hpp>
#include <in_process_server.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// The backend path that the app's /v1/chat/completions is forwarded to.
const std::string kChat = "/models/hosted/v1/chat/completions";

// An empty header value is treated as missing, so empty labels or an empty effort never reach the
// road.
std::optional<std::string> header(const http::Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// What the inference entry does before the road: labels, the picked model and effort.
asio::awaitable<http::Response> hosted_entry(std::shared_ptr<api::AppState> state, std::atomic<int>* accepted,
                                             http::Request req) {
  // Labels are built in the order run, label, task from the three engine headers.
  hosted_api::Labels labels{header(req, "x-engine-run"), header(req, "x-engine-label"),
                            header(req, "x-engine-task")};
  // substr(9) drops the nine-character model prefix, so "zorvelle:m1" becomes "m1". When no model
  // header is sent, the default prefix alone leaves an empty model.
  hosted_api::Target target{header(req, "x-engine-model").value_or("zorvelle:").substr(9),
                            header(req, "x-engine-effort")};
  // proxy_hosted calls this when it takes the request on as a session, and accepted_ counts those
  // calls.
  hosted_api::OnAccepted on_accepted = [accepted] { ++*accepted; };
  std::string app = "hub";
  // The route's wildcard, the part of the URL after "/v1/", tells chat completions apart from the
  // plain completions the road refuses.
  auto path = std::string(req.param("path"));
  auto res = co_await hosted_api::proxy_hosted(state, std::move(app), std::move(labels), std::move(target),
                                               std::move(path), std::move(req.body), std::move(on_accepted));
  co_return res;
}

// One server-sent event frame: a data line ended by a blank line.
std::string sse(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
// Building the chunk as JSON escapes the text, so any content gives a valid frame.
std::string delta(std::string_view text) {
  auto chunk = json::parse(R"({"choices":[{"delta":{}}]})");
  chunk["choices"][0]["delta"]["content"] = text;
  return sse(chunk.dump());
}

// The fake backend is reached over TLS using the fake's own CA, and secrets stay in memory. The
// catalog opens with models m1 and m2. The default answer streams two deltas, a usage chunk, a
// settlement chunk and [DONE], so a test only changes what it checks.
class HostedRoad : public ::testing::Test {
 protected:
  HostedRoad() {
    // The CA file and the secret store are process-wide, so the destructor resets both.
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    state_ = state_with_account_at(fake_, home_);
    // Subscribing before anything is sent lets take see every event the tests cause.
    events_ = state_->events.subscribe();
    catalog(FakeSignIn::json(200, json::parse(R"({"open":true,"models":[{"id":"m1"},{"id":"m2"}]})")));
    answer(FakeResponse::stream(
               {delta("Hel"), delta("lo"),
                sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
                sse(R"({"choices":[],"zorvelle":{"credits":1.5,"source":"billed","balance":40}})"),
                "data: [DONE]\n\n"})
               .header("content-type", "text/event-stream"));
    http::Router r;
    // The raw pointer stays valid because server_ is the last member declared, so it is destroyed
    // before accepted_.
    auto* accepted = &accepted_;
    r.post("/v1/{*path}", [state = state_, accepted](http::Request req) {
      return hosted_entry(state, accepted, std::move(req));
    });
    server_.emplace(std::move(r).build());
  }
  ~HostedRoad() override {
    // The server stops first, so no handler still running sees the CA or the secret store cleared.
    server_.reset();
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  // Drives one coroutine to the end on a private io_context. fut.get() returns its value or
  // rethrows its exception.
  template <class T>
  T run(asio::awaitable<T> coro) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
    ctx.run();
    return fut.get();
  }

  void sign_in() { ASSERT_TRUE(sign_in_in_process(state_)); }

  // Each call replaces the fake's route, and every later request gets a copy of r.
  void catalog(FakeResponse r) {
    fake_.route("GET", "/models/hosted", [r](const FakeRequest&) { return r; });
  }
  void answer(FakeResponse r) {
    fake_.route("POST", kChat, [r](const FakeRequest&) { return r; });
  }

  // The defaults pick model m1. Extra headers are appended, so a name already in the defaults
  // would appear twice unless it is removed first.
  HeaderList headers(HeaderList extra = {}) const {
    HeaderList h = {
        {"host", "127.0.0.1"}, {"content-type", "application/json"}, {"x-engine-model", "zorvelle:m1"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  HttpResponse post(const HeaderList& h,
                    std::string_view body = R"({"messages":[{"role":"user","content":"hi"}]})",
                    std::string_view path = "/v1/chat/completions") {
    return http_call(server_->port(), "POST", path, h, body);
  }

  // Every event published since the last look, of the given kinds.
  std::vector<engine_core::events::Event> take(std::initializer_list<std::string_view> kinds) {
    std::vector<engine_core::events::Event> out;
    while (auto item = events_.try_recv()) {
      auto* e = engine_core::events::event_of(*item);
      if (!e) break;
      for (auto k : kinds)
        if (e->kind == k) out.push_back(*e);
    }
    return out;
  }

  TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
  std::atomic<int> accepted_{0};
  std::optional<InProcessServer> server_;
};

// The app's model "other" is replaced by m1. chat_template_kwargs and the body's reasoning_effort
// are removed, and include_usage is added. The task goes to the backend as its own task header and
// the token as the bearer. The app sees only the text deltas and [DONE]. The usage chunk gives 7
// input and 2 output tokens, and the settlement's 1.5 credits are stored as 1500 milli-credits.
TEST_F(HostedRoad, SignsTheChatStreamsTheAnswerAndBillsTheCredits) {
  sign_in();
  auto res = post(headers({{"x-engine-run", "r1"}, {"x-engine-task", "t-1"}, {"x-engine-label", "Chat"}}),
                  R"({"model":"other","stream":true,"messages":[{"role":"user","content":"hi"}],)"
                  R"("chat_template_kwargs":{"thinking":true},"reasoning_effort":"high"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  EXPECT_EQ(res.body, delta("Hel") + delta("lo") + "data: [DONE]\n\n")
      << "neither the usage the engine asked for nor the settlement reaches the app";

  auto sent = fake_.requests(kChat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("authorization"), "Bearer at-signed-in");
  EXPECT_EQ(sent[0].headers.get("x-zorvelle-task"), "t-1");
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"model":"m1","stream":true,)"
                                                   R"("messages":[{"role":"user","content":"hi"}],)"
                                                   R"("stream_options":{"include_usage":true}})"));
  // The catalog is fetched without the account token.
  EXPECT_TRUE(fake_.requests("/models/hosted")[0].headers.get("authorization") == std::nullopt);
  EXPECT_EQ(accepted_, 1);
  EXPECT_TRUE(eventually([&] { return state_->lifecycle->jobs() == 0; }));

  auto events = take({"hosted.usage", "usage.request"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "hosted.usage");
  EXPECT_EQ(events[0].data, json({{"app", "hub"},
                                  {"run", "r1"},
                                  {"task", "t-1"},
                                  {"model", "zorvelle:m1"},
                                  {"credits", 1.5},
                                  {"source", "billed"},
                                  {"balance", 40},
                                  {"included", nullptr}}));
  EXPECT_EQ(events[1].data["credits"], 1.5);
  EXPECT_EQ(events[1].data["billed"], "billed");
  EXPECT_EQ(events[1].data["source"], "zorvelle");
  auto rows = state_->usage->data().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].model, "zorvelle:m1");
  EXPECT_EQ(rows[0].credit_milli, 1500u);
  EXPECT_EQ(rows[0].input, 7u);
  EXPECT_EQ(rows[0].output, 2u);
}

// The effort header "low" replaces the body's "high". With no task header, no task header is sent
// to the backend. A content type with a non-ASCII parameter reaches the app as plain
// application/json.
TEST_F(HostedRoad, AskedEffortIsTheOnlyReasoningSentAndNoTaskNoTaskHeader) {
  sign_in();
  FakeResponse odd;
  odd.chunks = {R"({"choices":[]})"};
  odd.headers = {{"content-type", "application/json; name=caf\xc3\xa9"}};
  answer(odd);
  auto res = post(headers({{"x-engine-effort", "low"}}), R"({"messages":[],"reasoning_effort":"high"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json") << "an unusable content type is replaced";
  auto sent = fake_.requests(kChat).at(0);
  EXPECT_FALSE(sent.headers.has("x-zorvelle-task"));
  EXPECT_EQ(json::parse(sent.body), json::parse(R"({"model":"m1","messages":[],"reasoning_effort":"low"})"));
}

// Checks run in order: path first, then task, then model, then sign-in, then body. A model missing
// from the catalog gives 409 even when signed out. A task must be 1 to 80 letters, digits, dashes
// or underscores. The "Expert help" label and the two body errors publish no refused event.
TEST_F(HostedRoad, Refusals) {
  auto error = [](const char* code, const char* message) {
    return json{{"code", code}, {"message", message}};
  };
  const json chat_only = error("not_supported", "Zorvelle Models answer chat requests only.");
  const json bad_task =
      error("invalid_task", "x-engine-task must be 1-80 letters, digits, dashes or underscores.");
  const std::string chat = "/v1/chat/completions", k81(81, 'a');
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
      {"completions", true, {}, "/v1/completions", "{}", 400, chat_only, true},
      {"completions for Expert help", true, {{"x-engine-label", "Expert help"}}, "/v1/completions", "{}", 400,
       chat_only, false},
      {"a task of 81 letters", true, {{"x-engine-task", k81}}, chat, "{}", 400, bad_task, true},
      {"a task with a dot", true, {{"x-engine-task", "a.b"}}, chat, "{}", 400, bad_task, true},
      {"a model not listed wins over signed out", false, {{"x-engine-model", "zorvelle:m9"}}, chat, "{}", 409,
       error("model_unavailable",
             "The Zorvelle Models model picked for this session is not in the catalog anymore. Pick another one."),
       true},
      {"signed out", false, {}, chat, "{}", 401,
       error("sign_in_required", "Sign in to Zorvelle Hub to use Zorvelle Models."), true},
      {"a JSON array body", true, {}, chat, "[]", 400,
       error("invalid_request", "The body must be a JSON object."), false},
      {"a body that is not JSON", true, {}, chat, "{", 400, error("invalid_request", "The body must be JSON."),
       false},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sign-in state carries over from one case to the next, so it is changed only when the
    // case needs the other state.
    if (c.signed_in && !state_->account.signed_in()) sign_in();
    if (!c.signed_in && state_->account.signed_in()) (void)state_->account.sign_out("http://127.0.0.1/");
    auto h = headers();
    // Default headers of the same name are erased first, so an override is the only value sent.
    for (auto& [k, v] : c.extra) std::erase_if(h, [&](const auto& p) { return p.first == k; });
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto res = post(h, c.body, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), json({{"error", c.error}}));
    auto refused = take({"hosted.refused"});
    ASSERT_EQ(refused.size(), c.event ? 1u : 0u);
    if (c.event) {
      // Looks up a header among the case's extras, or gives the fallback, to predict what the
      // refused event records.
      auto sent = [&](std::string_view name, json otherwise) {
        for (const auto& [k, v] : c.extra)
          if (k == name) return json(v);
        return otherwise;
      };
      auto model = sent("x-engine-model", "zorvelle:m1");
      EXPECT_EQ(refused[0].data, json({{"app", "hub"},
                                       {"run", nullptr},
                                       {"task", sent("x-engine-task", nullptr)},
                                       {"model", model},
                                       {"status", c.status},
                                       {"error", c.error}}));
    }
  }
  // No refusal calls on_accepted, reaches the backend's chat route or leaves a job behind.
  EXPECT_EQ(accepted_, 0) << "nothing refused counts as a session";
  EXPECT_TRUE(fake_.requests(kChat).empty());
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

// A 402 from the backend reaches the app with its code taken from "error" and its message and
// balance kept. An empty 503 becomes a fixed "not answering" error. Each one publishes a refused
// event carrying the run.
TEST_F(HostedRoad, BackendFailuresReachTheApp) {
  sign_in();
  struct Case {
    const char* name;
    FakeResponse backend;
    int status;
    json error;
  } cases[] = {
      {"credits ran out",
       FakeSignIn::json(
           402, {{"error", "insufficient_credits"}, {"message", "You are out of credits."}, {"balance", 0}}),
       402,
       {{"balance", 0}, {"code", "insufficient_credits"}, {"message", "You are out of credits."}}},
      {"down",
       FakeResponse::text(503, ""),
       503,
       {{"code", "zorvelle_unavailable"},
        {"message", "Zorvelle Models are not answering right now. Try again in a moment."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.backend);
    auto res = post(headers({{"x-engine-run", "r2"}}));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), json({{"error", c.error}}));
    auto refused = take({"hosted.refused"});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].data["run"], "r2");
    EXPECT_EQ(refused[0].data["error"], c.error);
  }
  // A connection closed with no answer gives 502 with a code of its own and a message that begins
  // with a fixed prefix.
  answer(FakeResponse::close_without_answer());
  auto res = post(headers());
  EXPECT_EQ(res.status, 502);
  auto error = json::parse(res.body)["error"];
  EXPECT_EQ(error["code"], "zorvelle_unreachable");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not reach Zorvelle Models: "));
  EXPECT_TRUE(state_->usage->data().rows.empty()) << "refused answers use nothing";
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

// While the catalog has never answered, chat is refused with 409 models_not_open and one refused
// event.
TEST_F(HostedRoad, ClosedUntilTheCatalogFirstAnswers) {
  sign_in();
  catalog(FakeResponse::close_without_answer());
  auto res = post(headers());
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(
      json::parse(res.body)["error"],
      json({{"code", "models_not_open"},
            {"message",
             "Zorvelle Models open soon. Pick a model on this computer or your own endpoint for now."}}));
  EXPECT_EQ(take({"hosted.refused"}).size(), 1u);
}

// A 307 is tried once to a path on the backend and once to another server. Neither is followed,
// and the app gets 502 with no location header.
TEST_F(HostedRoad, TheTokenNeverLeavesTheBackendsOrigin) {
  sign_in();
  FakeHttpServer elsewhere;
  elsewhere.route("", "/steal", [](const FakeRequest&) { return FakeResponse::text(200, "{}"); });
  fake_.route("POST", "/moved", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"choices", json::array()}});
  });
  // The token is for the request it was sent with: no redirect is followed, on the
  // backend's origin or elsewhere, and the redirect is no answer for the app.
  for (const auto& target : {std::string("/moved"), elsewhere.url("/steal")}) {
    SCOPED_TRACE(target);
    answer(FakeResponse::redirect(307, target));
    auto res = post(headers());
    EXPECT_EQ(res.status, 502);
    EXPECT_FALSE(res.has("location"));
  }
  EXPECT_EQ(fake_.requests("/moved").size(), 0u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_TRUE(state_->usage->data().rows.empty()) << "no answer was used";
}

// 200 deltas 50 ms apart take about 10 seconds to stream in full. The app reads the head and the
// first frame, then leaves when HttpConn goes out of scope. The job must end and the backend
// connection must close. Exactly one usage row, for one request, and one usage.request event must
// be recorded, even though the usage chunk was never reached.
TEST_F(HostedRoad, AnAppLeavingMidAnswerClosesTheBackendSettlesOnceAndEndsTheJob) {
  sign_in();
  std::vector<std::string> chunks;
  for (int i = 0; i < 200; ++i) chunks.push_back(delta("x"));
  answer(FakeResponse::stream(chunks, 50ms).header("content-type", "text/event-stream"));
  {
    HttpConn app(server_->port());
    app.send(request_text("POST", "/v1/chat/completions", headers({{"x-engine-run", "r3"}}),
                          R"({"stream":true,"messages":[]})"));
    EXPECT_EQ(app.read_head().status, 200);
    // Waiting for the first frame makes sure the stream has started, so the job is counted before
    // the app leaves.
    app.read_until("\n\n");
    EXPECT_EQ(state_->lifecycle->jobs(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return state_->lifecycle->jobs() == 0; }));
  EXPECT_TRUE(eventually([&] { return fake_.open_connections() == 0; })) << "the backend was let go";
  EXPECT_TRUE(eventually([&] { return state_->usage->data().rows.size() == 1; }));
  auto rows = state_->usage->data().rows;
  EXPECT_EQ(rows[0].requests, 1u);
  EXPECT_EQ(take({"usage.request"}).size(), 1u);
}

}  // namespace
