/*
 * Drives the local gateway's HTTP routes, both in-process through gateway::handle and over a real
 * listening port. The routes are checked for chat validation, how the chat hook's first reply
 * decides the answer, streaming, timeouts and cancellation, image requests and their refusals, and
 * port binding retries. The fixture builds a signed-in Gateway with one web app and one token and
 * runs its io_context on two threads. Events records every published event so tests can block on
 * one. Chat and image work reach the tests through hooks set on the gateway, and ReplySender
 * messages flow back through the gateway into the HTTP response. TearDown stops the gateway before
 * it stops the context.
 */
#include "gateway/gateway_server.hpp"

#include "engine_process.hpp"
#include "http_client.hpp"
#include "registry_fixture.hpp"

#include <http/server.hpp>
#include <io/notify.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace core = engine_core::gateway;
namespace gateway = zorvelle_engine::gateway;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kOrigin = "https://writer.example";

// Events as the gateway publishes them; tests wait for one by kind.
class Events {
 public:
  // Called from the gateway's publisher on any io thread; it wakes every waiter so each can rescan
  // the list.
  void add(std::string_view kind, json data) {
    std::lock_guard g(mu_);
    events_.emplace_back(std::string(kind), std::move(data));
    cv_.notify_all();
  }
  // Blocks until the nth event of kind, counting from 0, has arrived and returns its data. After
  // 30 seconds it returns null json, so a missing event fails the next comparison instead of
  // hanging the test.
  json wait_for(std::string_view kind, std::size_t nth = 0) {
    std::unique_lock g(mu_);
    json found;
    cv_.wait_for(g, 30s, [&] {
      std::size_t seen = 0;
      for (auto& [k, d] : events_)
        if (k == kind && seen++ == nth) {
          found = d;
          return true;
        }
      return false;
    });
    return found;
  }
  // Whether the publisher is told that someone receives `kind`.
  bool listened(std::string_view kind) {
    std::lock_guard g(mu_);
    // Every kind counts as listened unless ignore named it.
    return !deaf_to_.contains(std::string(kind));
  }
  void ignore(std::string kind) {
    std::lock_guard g(mu_);
    deaf_to_.insert(std::move(kind));
  }
  std::size_t count(std::string_view kind) {
    std::lock_guard g(mu_);
    return std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == kind; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  // Kinds for which listened reports that no one receives them.
  std::set<std::string> deaf_to_;
};

// Ends a promise when the relay's frame goes, however it ends.
struct SetOnExit {
  std::promise<void>* p;
  // set_value runs in the destructor, so the promise is kept whether the coroutine returns or is
  // destroyed while suspended, as when it is cancelled.
  ~SetOnExit() { p->set_value(); }
};

class GatewayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads run ctx; work_ keeps run from returning while the context has no work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  void TearDown() override {
    // The gateway is stopped while the threads still run ctx; then the guard is released, the
    // context stopped and the threads joined.
    if (gw) core::stop(gw->lock().state);
    work_.reset();
    ctx.stop();
    for (auto& t : threads_) t.join();
  }

  // A signed-in gateway with one web app ("Writer": chat and images, its own cap of 1000
  // tokens) and a token for it.
  void make(core::Timing timing = {}, std::uint16_t port = 48488) {
    core::Gateway::Options o;
    o.port = port;
    o.timing = timing;
    o.docs_url = "https://portal.example/apps";
    // The gateway asks Events whether a kind has a receiver, so ignore can make it skip an event
    // entirely.
    o.listened = [this](std::string_view kind) { return events.listened(kind); };
    gw = std::make_shared<core::Gateway>(
        std::nullopt, [this](std::string_view k, json d) { events.add(k, d); }, std::move(o));
    auto app = test_support::registry_app("web-app", "Writer", "web", {kOrigin}, {"chat", "images"});
    app["maxOutputTokens"] = 1000;
    auto l = gw->lock();
    l->account = "user-1";
    l->registry =
        core::parse_registry(test_support::registry_payload("user-1", 4'000'000'000'000, {app}).dump())
            .value();
    l->grants["user-1"]["web-app"].scopes = {"chat", "images"};
    // Token "tok" is stored only by its hash and is bound to web-app, user-1 and both scopes; call
    // sends it as the bearer.
    l->tokens[core::token_hash("tok")] = {"web-app", "user-1", {"chat", "images"}, 4'000'000'000'000};
  }

  // Every body the hook receives is recorded in seen_bodies before answer runs. The hook returns a
  // default io::Task, so the whole reply is sent from inside the hook.
  void chat_hook(std::function<void(json, core::ReplySender)> answer) {
    gw->set_chat_hook([this, answer](const asio::any_io_executor&, std::string, std::string, json body,
                                      core::ReplySender reply) {
      {
        std::lock_guard g(seen_mu);
        seen_bodies.push_back(body);
      }
      answer(std::move(body), std::move(reply));
      return io::Task();
    });
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Spawns the awaitable onto ctx and blocks on its future; it runs on the fixture's threads,
    // never on the test thread.
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }

  // Builds raw request text with host, origin and bearer headers plus any extra ones, and answers
  // it through gateway::handle without a socket.
  http::Response call(std::string_view method, std::string_view target, std::string_view body = {},
                      test_support::HeaderList extra = {}) {
    test_support::HeaderList h{{"host", fmt::format("127.0.0.1:{}", gw->port())},
                               {"origin", kOrigin},
                               {"authorization", "Bearer tok"}};
    for (auto& e : extra) h.push_back(e);
    auto handler = [g = gw](http::Request r) { return gateway::handle(g, std::move(r)); };
    auto res = run(http::answer_bytes(test_support::request_text(method, target, h, body), handler));
    return std::move(*res);
  }

  // The rest of a streamed answer; throws when the stream is cut.
  std::string drain(http::Response& res) {
    std::string out;
    while (auto piece = run(res.stream->next())) out += *piece;
    return out;
  }

  static json error_of(const http::Response& r) { return json::parse(r.body)["error"]; }

  asio::io_context ctx;
  std::shared_ptr<core::Gateway> gw;
  Events events;
  std::mutex seen_mu;
  std::vector<json> seen_bodies;

 private:
  // Declared after ctx, so the context exists before the guard takes its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx.get_executor()};
  std::vector<std::thread> threads_;
};

// The smallest successful reply: a head, one chunk "{}", then done.
void answer_ok(json, core::ReplySender reply) {
  reply.send(core::ChatReply::head(200, "application/json"));
  reply.send(core::ChatReply::chunk("{}"));
  reply.send(core::ChatReply::done());
}

TEST_F(GatewayServer, ChatValidation) {
  make();
  // The input limit counts characters of the messages as JSON, not bytes, so five é fit in 21 and
  // six exceed it.
  gw->lock()->registry->limits.max_input_chars = 21;
  chat_hook(answer_ok);
  const std::string over_cap =
      " is 1001, but Writer allows at most 1000 tokens per answer. Ask for less, or raise the limit on the "
      "app "
      "page in your Zorvelle account.";
  struct Case {
    std::string body;
    unsigned status;
    std::string code;
    std::string message;
  };
  // [{"content":"ééééé"}] is 21 characters (26 bytes).
  const Case cases[] = {
      {"[1]", 400, "invalid_request", "The body must be a JSON object."},
      {"not json", 400, "invalid_request", "The body must be a JSON object."},
      {R"({"messages":[]})", 400, "invalid_request", "messages must be a non-empty array."},
      {R"({"messages":"hi"})", 400, "invalid_request", "messages must be a non-empty array."},
      {R"({"messages":[{"content":"éééééé"}]})", 400, "context_length_exceeded",
       "The messages are longer than 21 characters."},
      {R"({"messages":[{"content":"ééééé"}],"max_tokens":1001})", 400, "max_tokens_exceeded",
       "max_tokens" + over_cap},
      {R"({"messages":[{"content":"ééééé"}],"max_completion_tokens":1001})", 400, "max_tokens_exceeded",
       "max_completion_tokens" + over_cap},
      {R"({"messages":[{"content":"ééééé"}],"max_tokens":1000})", 200, "", ""},
      {R"({"messages":[{"content":"ééééé"}],"max_tokens":1001.5})", 200, "", ""},
      {R"({"messages":[{"content":"ééééé"}],"max_tokens":-5})", 200, "", ""},
  };
  // Per the cases, an integer above the app's cap of 1000 is refused under whichever field name
  // was sent, while 1000, 1001.5 and -5 go through.
  for (const auto& c : cases) {
    auto res = call("POST", "/v1/chat/completions", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(drain(res), "{}");
      continue;
    }
    EXPECT_EQ(error_of(res),
              (json{{"code", c.code}, {"message", c.message}, {"type", "invalid_request_error"}}))
        << c.body;
  }
  // Refused and completed requests alike leave no call counted in flight.
  EXPECT_EQ(gw->lock()->in_flight["web-app"], 0u);
}

TEST_F(GatewayServer, ChatBodyReachesTheHookWithoutModelAndWithTheAppsCap) {
  make();
  chat_hook(answer_ok);
  // model is dropped, and max_tokens 1000 is added from the app's cap because the client set none.
  auto res = call("POST", "/v1/chat/completions", R"({"model":"gpt-9","messages":[{"role":"user"}]})");
  ASSERT_EQ(res.status, 200u);
  drain(res);
  // A client's max_completion_tokens is passed on unchanged, with no max_tokens added.
  res = call("POST", "/v1/chat/completions", R"({"messages":[{"role":"user"}],"max_completion_tokens":7})");
  drain(res);
  // With the app's cap removed, nothing is added to the body.
  gw->lock()->registry->apps[0].max_output_tokens.reset();
  res = call("POST", "/v1/chat/completions", R"({"messages":[{"role":"user"}]})");
  drain(res);
  std::lock_guard g(seen_mu);
  ASSERT_EQ(seen_bodies.size(), 3u);
  EXPECT_EQ(seen_bodies[0], json::parse(R"({"messages":[{"role":"user"}],"max_tokens":1000})"));
  EXPECT_EQ(seen_bodies[1], json::parse(R"({"messages":[{"role":"user"}],"max_completion_tokens":7})"));
  EXPECT_EQ(seen_bodies[2], json::parse(R"({"messages":[{"role":"user"}]})"));
  EXPECT_EQ(events.wait_for("gateway.activity"),
            (json{{"clientId", "web-app"}, {"name", "Writer"}, {"text", "Writer is using your AI"}}));
}

TEST_F(GatewayServer, ActivityNobodyReceivesIsNeverBuilt) {
  make();
  chat_hook(answer_ok);
  // With no receiver for gateway.activity, the gateway skips building the event.
  events.ignore("gateway.activity");
  auto res = call("POST", "/v1/chat/completions", R"({"messages":[{"role":"user"}]})");
  ASSERT_EQ(res.status, 200u);
  drain(res);
  // Published before the answer starts: had it been built, it would be here by now.
  EXPECT_EQ(events.count("gateway.activity"), 0u);
}

TEST_F(GatewayServer, TheFirstReplyDecidesTheAnswer) {
  make();
  std::function<void(core::ReplySender)> first;
  chat_hook([&first](json, core::ReplySender reply) { first(std::move(reply)); });
  struct Case {
    const char* name;
    std::function<void(core::ReplySender)> first;
    bool streaming;
    unsigned status;
    std::optional<std::string> content_type;
    std::optional<json> error;
  };
  // A head with status 42 turns into 502. A streaming head without a type gets text/event-stream,
  // and a broken type leaves no content-type. An error gives 503 with the code defaulting to
  // llm_unavailable. A closed channel or a chunk before any head gives 502 "did not answer".
  const Case cases[] = {
      {"head of status 42",
       [](auto r) { r.send(core::ChatReply::head(42)); },
       false,
       502,
       "application/json",
       {}},
      {"streaming head without type",
       [](auto r) { r.send(core::ChatReply::head(200)); },
       true,
       200,
       "text/event-stream",
       {}},
      {"head with its own type",
       [](auto r) { r.send(core::ChatReply::head(201, "application/x-ndjson")); },
       true,
       201,
       "application/x-ndjson",
       {}},
      {"head with a broken type",
       [](auto r) { r.send(core::ChatReply::head(200, "a\nb")); },
       false,
       200,
       std::nullopt,
       {}},
      {"error with a code",
       [](auto r) { r.send(core::ChatReply::error("Runtime gone.", "runtime_unavailable")); }, false, 503,
       "application/json",
       json{{"code", "runtime_unavailable"}, {"message", "Runtime gone."}, {"type", "api_error"}}},
      {"error without a code", [](auto r) { r.send(core::ChatReply::error("No model.")); }, false, 503,
       "application/json",
       json{{"code", "llm_unavailable"}, {"message", "No model."}, {"type", "api_error"}}},
      // What a stop does: the table's sender goes, and the relay had already let go of its own.
      {"channel closed", [this](auto) { gw->lock()->channels.clear(); }, false, 502, "application/json",
       json{{"code", "llm_unavailable"}, {"message", "The model did not answer."}, {"type", "api_error"}}},
      {"chunk first", [](auto r) { r.send(core::ChatReply::chunk("x")); }, false, 502, "application/json",
       json{{"code", "llm_unavailable"}, {"message", "The model did not answer."}, {"type", "api_error"}}},
  };
  for (const auto& c : cases) {
    // first is reassigned per case; done follows unless the case answers with an error.
    first = [&c](core::ReplySender r) {
      c.first(r);
      if (!c.error) r.send(core::ChatReply::done());
    };
    auto res = call("POST", "/v1/chat/completions",
                    c.streaming ? R"({"messages":[1],"stream":true})" : R"({"messages":[1]})");
    EXPECT_EQ(res.status, c.status) << c.name;
    auto type = res.headers.get("content-type");
    EXPECT_EQ(type ? std::optional<std::string>(*type) : std::nullopt, c.content_type) << c.name;
    if (c.error) {
      EXPECT_EQ(error_of(res), *c.error) << c.name;
    } else {
      EXPECT_EQ(res.headers.get("cache-control"), "no-cache") << c.name;
      EXPECT_EQ(drain(res), "") << c.name;
    }
    // The CORS origin is echoed back whatever the outcome.
    EXPECT_EQ(res.headers.get("access-control-allow-origin"), kOrigin) << c.name;
  }
  // Any of these outcomes ends the call without publishing a cancel.
  EXPECT_EQ(events.count("gateway.cancel"), 0u);
  EXPECT_EQ(gw->lock()->in_flight["web-app"], 0u);
}

TEST_F(GatewayServer, ARelayErrorAfterTheHeadCutsTheBody) {
  make();
  // Once the head is out, a later head is ignored and an error can only cut the stream.
  chat_hook([](json, core::ReplySender r) {
    r.send(core::ChatReply::head(200));
    r.send(core::ChatReply::chunk("data: 1\n\n"));
    r.send(core::ChatReply::head(500));  // ignored
    r.send(core::ChatReply::error("lost the runtime"));
  });
  auto res = call("POST", "/v1/chat/completions", R"({"messages":[1],"stream":true})");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(*run(res.stream->next()), "data: 1\n\n");
  // The cut shows as a throw on the next read rather than a clean end.
  EXPECT_THROW(run(res.stream->next()), std::exception);
  // Dropping the response releases its stream before in_flight is checked.
  res = {};
  EXPECT_EQ(events.count("gateway.cancel"), 0u);
  EXPECT_EQ(gw->lock()->in_flight["web-app"], 0u);
}

// Without a hook, the request is published as gateway.chat for an outside responder. When
// first_reply's 50 ms pass with no reply, the client gets 504 and gateway.cancel names the same
// requestId.
TEST_F(GatewayServer, WithoutAHookAChatTimesOutAndIsCancelled) {
  core::Timing timing;
  timing.first_reply = 50ms;
  make(timing);
  auto res = call("POST", "/v1/chat/completions", R"({"model":"x","messages":[1],"stream":true})");
  auto chat = events.wait_for("gateway.chat");
  EXPECT_EQ(chat["clientId"], "web-app");
  // The published body has lost model and gained the app's cap, like the body a hook would get.
  EXPECT_EQ(chat["body"], json::parse(R"({"messages":[1],"stream":true,"max_tokens":1000})"));
  EXPECT_EQ(chat["stream"], true);
  EXPECT_EQ(res.status, 504u);
  EXPECT_EQ(error_of(res), (json{{"code", "llm_timeout"},
                                 {"message", "The model did not start answering in time."},
                                 {"type", "api_error"}}));
  EXPECT_EQ(events.wait_for("gateway.cancel"), (json{{"requestId", chat["requestId"]}}));
  EXPECT_EQ(gw->lock()->in_flight["web-app"], 0u);
  EXPECT_TRUE(gw->lock()->channels.empty());
}

TEST_F(GatewayServer, Images) {
  make();
  std::function<std::expected<std::string, core::ImageFailure>()> outcome;
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> asked;
  gw->set_image_hook([&](std::string, std::string prompt, std::uint32_t w,
                         std::uint32_t h) -> asio::awaitable<std::expected<std::string, core::ImageFailure>> {
    // Records the first eight characters of the prompt and the size the gateway asks for.
    asked.emplace_back(prompt.substr(0, 8), w, h);
    co_return outcome();
  });
  outcome = [] { return std::string("aW1n"); };
  auto res = call("POST", "/v1/images/generations", R"({"prompt":"a fox","size":"4096x2048","n":0})");
  ASSERT_EQ(res.status, 200u);
  auto answer = json::parse(res.body);
  EXPECT_EQ(answer["data"], json::parse(R"([{"b64_json":"aW1n"}])"));
  EXPECT_TRUE(answer["created"].is_number_unsigned());
  ASSERT_EQ(asked.size(), 1u);
  // 4096x2048 is asked as 1536x768, the same 2:1 shape, and n of 0 is accepted.
  EXPECT_EQ(asked[0], std::make_tuple(std::string("a fox"), 1536u, 768u));

  std::string long_prompt;
  // 4000 é is the limit in characters, 8000 bytes; one more is refused.
  for (int i = 0; i < 4000; ++i) long_prompt += "é";
  EXPECT_EQ(call("POST", "/v1/images/generations", json{{"prompt", long_prompt}}.dump()).status, 200u);

  struct Refusal {
    std::string body;
    std::string message;
  };
  const Refusal refusals[] = {
      {"[]", "Send prompt (and optionally size) as JSON."},
      {R"({"prompt":"a","n":-1})", "Send prompt (and optionally size) as JSON."},
      {R"({"prompt":"a","n":1.5})", "Send prompt (and optionally size) as JSON."},
      {R"({"prompt":7})", "Send prompt (and optionally size) as JSON."},
      {R"({"prompt":"   "})", "prompt is required (at most 4000 characters)."},
      {json{{"prompt", long_prompt + "é"}}.dump(), "prompt is required (at most 4000 characters)."},
      {R"({"prompt":"a","n":5})", "n must be at most 4."},
      {R"({"prompt":"a","response_format":"url"})", "Only response_format \"b64_json\" is supported."},
      {R"({"prompt":"a","size":"1024X1024"})", "size must look like 1024x1024."},
  };
  for (const auto& r : refusals) {
    auto refused = call("POST", "/v1/images/generations", r.body);
    EXPECT_EQ(refused.status, 400u) << r.body;
    EXPECT_EQ(error_of(refused)["message"], r.message) << r.body;
  }

  struct Failure {
    std::string code;
    unsigned status;
  };
  // Each image failure code maps to its own status and keeps its message.
  const Failure failures[] = {{"image_quota_exceeded", 429},
                              {"quota_exceeded", 429},
                              {"sign_in_required", 503},
                              {"image_unavailable", 503},
                              {"image_failed", 502}};
  for (const auto& f : failures) {
    outcome = [&f] { return std::unexpected(core::ImageFailure{f.code, "It did not work."}); };
    auto failed = call("POST", "/v1/images/generations", R"({"prompt":"a"})");
    EXPECT_EQ(failed.status, f.status) << f.code;
    EXPECT_EQ(error_of(failed)["code"], f.code);
    EXPECT_EQ(error_of(failed)["message"], "It did not work.");
  }
  EXPECT_EQ(events.count("gateway.cancel"), 0u);
  EXPECT_EQ(gw->lock()->in_flight["web-app"], 0u);
}

TEST_F(GatewayServer, ImagesWithoutAHookAreRefusedBeforeACallOpens) {
  make();
  // No image hook, and no concurrent image slots either: the request is refused with 503
  // image_unavailable.
  gw->lock()->registry->limits.concurrent_images = 0;
  auto res = call("POST", "/v1/images/generations", R"({"prompt":"a"})");
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(error_of(res), (json{{"code", "image_unavailable"},
                                 {"message", "Images are not available on this computer right now."},
                                 {"type", "api_error"}}));
}

TEST_F(GatewayServer, AClientLeavingMidStreamCancelsTheRelay) {
  make({}, test_support::free_port());
  std::promise<void> relay_ended;
  // never is never notified, so the relay can end only by being cancelled.
  io::Notify never;
  gw->set_chat_hook([&](const asio::any_io_executor&, std::string, std::string, json, core::ReplySender reply) {
    auto relay = [](core::ReplySender r, io::Notify* n, std::promise<void>* p) -> asio::awaitable<void> {
      SetOnExit exit{p};
      r.send(core::ChatReply::head(200));
      r.send(core::ChatReply::chunk("data: 1\n\n"));
      co_await n->wait();
    };
    // Spawned, so the hook returns a task the gateway can cancel when the client leaves.
    return io::spawn(ctx.get_executor(), relay(std::move(reply), &never, &relay_ended));
  });
  // Starting binds the real port and publishes gateway.changed once running.
  gateway::start(gw, gw->lock().state, ctx.get_executor());
  events.wait_for("gateway.changed");
  ASSERT_TRUE(gw->lock()->running);

  test_support::HttpConn conn(gw->port());
  conn.send(test_support::request_text("POST", "/v1/chat/completions",
                                       {{"host", fmt::format("localhost:{}", gw->port())},
                                        {"origin", kOrigin},
                                        {"authorization", "Bearer tok"}},
                                       R"({"messages":[1],"stream":true})"));
  auto head = conn.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(conn.read_until("\n\n"), "data: 1\n\n");
  EXPECT_EQ(gw->lock()->in_flight["web-app"], 1u);
  // Closing the socket mid-stream publishes gateway.cancel and destroys the suspended relay,
  // releasing in_flight, tasks and channels.
  conn.close();

  auto cancel = events.wait_for("gateway.cancel");
  // Ids of requests that come from apps start with "app-".
  EXPECT_TRUE(cancel["requestId"].get<std::string>().starts_with("app-"));
  relay_ended.get_future().wait();
  auto l = gw->lock();
  EXPECT_EQ(l->in_flight["web-app"], 0u);
  EXPECT_TRUE(l->tasks.empty());
  EXPECT_TRUE(l->channels.empty());
}

TEST_F(GatewayServer, ATakenPortIsRetriedUntilItFrees) {
  core::Timing timing;
  timing.bind_retry = 10ms;
  std::optional<http::Listener> taken;
  {
    // Port 0 lets the system pick a free port, which this listener then holds.
    auto bound = http::Listener::bind(ctx.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(bound);
    taken.emplace(std::move(*bound));
  }
  make(timing, taken->port());
  // While the port is held, start records the in-use sentence and keeps retrying every bind_retry.
  gateway::start(gw, gw->lock().state, ctx.get_executor());
  events.wait_for("gateway.changed");
  EXPECT_EQ(
      gw->lock()->error,
      fmt::format("Port {} is in use. If the old Zorvelle app is open with Connected apps on, it serves your "
                  "apps until you close it.",
                  gw->port()));
  EXPECT_FALSE(gw->lock()->running);

  // Releasing the port lets a retry bind, which clears the error and publishes gateway.changed
  // again.
  taken.reset();
  events.wait_for("gateway.changed", 1);  // the same text again publishes nothing
  EXPECT_TRUE(gw->lock()->running);
  EXPECT_FALSE(gw->lock()->error);
  gateway::start(gw, gw->lock().state, ctx.get_executor());  // a recorded task stays the one
  auto root = call("GET", "/");
  EXPECT_EQ(json::parse(root.body),
            (json{{"docs", "https://portal.example/apps"}, {"name", "Zorvelle local API"}}));

  // shutdown clears running and drops the server.
  gateway::shutdown(*gw);
  auto l = gw->lock();
  EXPECT_FALSE(l->running);
  EXPECT_FALSE(l->server);
}

}  // namespace
