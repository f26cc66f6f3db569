// The engine API in-process: the gate over real routes, and the event stream with a
// short keep-alive interval.
#include "host/errors.hpp"
#include "host/router.hpp"

#include <engine_core/common/time.hpp>

#include <http_client.hpp>
#include <in_process_server.hpp>
#include <engine_process.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using test_support::HttpConn;
using test_support::request_text;

// Each test registers the app hub and uses its secret; the lifecycle here has no idle timeout.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : state_(std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt),
                                               engine_core::now_ms(), 0)) {
    // value() relies on registration succeeding in a fresh temp home.
    secret_ = state_->clients.register_app("hub", false).value().secret;
  }
  ~ApiTest() override {
    // Streams may still wait on the bus: wake them while their runtime exists, then stop it.
    state_->events.close();
    server_.reset();
  }

  // Serves the engine routes plus a route that throws, all behind the gate.
  void serve(std::chrono::milliseconds keep_alive) {
    // The events route takes its keep-alive interval from the test, so quiet streams can send
    // comments quickly or effectively never.
    http::Router routes;
    routes.get("/engine/v1/events", [state = state_, keep_alive](http::Request req) {
      return api::events_stream(state, std::move(req), {keep_alive});
    });
    // The co_return, never reached, is what makes the lambda a coroutine, so the exception is
    // thrown while the gate runs the awaitable and not when the route is called.
    routes.get("/engine/v1/broken", [](http::Request) -> asio::awaitable<http::Response> {
      throw std::runtime_error("broken on purpose");
      co_return http::Response::empty(200);
    });
    // Sets its own Vary and CORS headers to show how the gate merges them.
    routes.get("/engine/v1/own-cors", [](http::Request) -> asio::awaitable<http::Response> {
      auto res = http::Response::text(200, "mine");
      res.headers.set("vary", "accept-encoding");
      res.headers.set("access-control-allow-origin", "*");
      co_return res;
    });
    // guarded puts the gate in front of the routes. The port is recorded after the server starts
    // because headers() builds the Host value from it.
    server_.emplace(api::guarded(state_, std::move(routes)));
    state_->port = server_->port();
  }

  // Satisfies the gate's host, version and secret checks; an Origin is added only when one is
  // given.
  test_support::HeaderList headers(std::string origin = {}) {
    test_support::HeaderList h = {{"host", "127.0.0.1:" + std::to_string(state_->port)},
                                  {"x-engine-api", "1"},
                                  {"authorization", "Bearer " + secret_}};
    if (!origin.empty()) h.emplace_back("origin", origin);
    return h;
  }

  // Opens an event stream and checks its head, leaving every frame for the caller.
  std::unique_ptr<HttpConn> open_stream() {
    auto c = std::make_unique<HttpConn>(state_->port);
    c->send(request_text("GET", "/engine/v1/events", headers()));
    auto head = c->read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    return c;
  }

  test_support::TempHome home_;
  std::shared_ptr<api::AppState> state_;
  std::string secret_;
  std::optional<test_support::InProcessServer> server_;
};

TEST_F(ApiTest, QuietStreamsGetKeepAliveCommentsAndStillCarryEvents) {
  serve(std::chrono::milliseconds(30));
  auto c = open_stream();
  // The hello frame comes first, then app.connected for this stream's own app.
  EXPECT_EQ(c->read_until("\n\n"), "event: hello\ndata: {\"api\":1,\"version\":\"0.1.31\"}\n\n");
  EXPECT_NE(c->read_until("\n\n").find("event: app.connected\n"), std::string::npos);
  // With a 30 ms interval and nothing to send, the stream sends bare comment frames.
  EXPECT_EQ(c->read_until("\n\n"), ":\n\n");
  EXPECT_EQ(c->read_until("\n\n"), ":\n\n");
  // Keys given as b then a come out as a then b.
  state_->events.emit("test.ping", {{"b", 2}, {"a", 1}});
  // Keep-alives may come before it; the event itself must arrive whole.
  std::string frame;
  do frame = c->read_until("\n\n");
  while (frame == ":\n\n");
  // Everything before the varying at timestamp is compared exactly.
  EXPECT_EQ(frame.substr(0, frame.find("\"at\":")), "event: test.ping\ndata: {\"kind\":\"test.ping\",");
  EXPECT_NE(frame.find(",\"data\":{\"a\":1,\"b\":2}}\n\n"), std::string::npos);
}

TEST_F(ApiTest, AStreamMarksItsAppUntilTheClientLeaves) {
  // A 60 s keep-alive keeps comment frames out of these tests.
  serve(std::chrono::seconds(60));
  EXPECT_FALSE(api::is_app_connected(*state_, "hub"));
  auto c = open_stream();
  c->read_until("event: app.connected");
  EXPECT_TRUE(api::is_app_connected(*state_, "hub"));
  // The open stream also counts as one lifecycle connection.
  EXPECT_EQ(state_->lifecycle->connections(), 1u);
  c.reset();
  EXPECT_TRUE(test_support::eventually([&] { return state_->lifecycle->connections() == 0; }));
  EXPECT_FALSE(api::is_app_connected(*state_, "hub"));
  // The counts map is read under its mutex.
  std::lock_guard g(state_->connected_apps.mu);
  EXPECT_EQ(state_->connected_apps.counts.at("hub"), 0u);  // the entry stays
}

TEST_F(ApiTest, ClosingTheBusEndsStreamsAfterWhatTheyHold) {
  serve(std::chrono::seconds(60));
  auto c = open_stream();
  c->read_until("event: app.connected");
  state_->events.emit("engine.stopping", {{"reason", "test"}});
  state_->events.close();
  // read_rest reads until the server ends the stream; the event emitted just before close still
  // arrives, and the connection count then drops to zero.
  auto rest = c->read_rest();
  EXPECT_NE(rest.find("event: engine.stopping\n"), std::string::npos);
  EXPECT_TRUE(test_support::eventually([&] { return state_->lifecycle->connections() == 0; }));
}

TEST_F(ApiTest, AThrowingHandlerAnswersTheEngineErrorWithCors) {
  serve(std::chrono::seconds(60));
  HttpConn c(state_->port);
  c.send(request_text("GET", "/engine/v1/broken", headers("app://hub")));
  auto res = c.read_response();
  EXPECT_EQ(res.status, 500);
  // The thrown text stays out of the body, and the fixed engine message is sent instead.
  EXPECT_EQ(res.body, R"({"error":{"code":"engine_error","message":"The Engine hit an unexpected error."}})");
  // The error answer still carries the CORS header echoing the request's origin.
  EXPECT_EQ(res.header("access-control-allow-origin"), "app://hub");
  // The connection goes on.
  c.send(request_text("GET", "/engine/v1/nothing", headers()));
  // An unknown route on the same connection answers 404.
  EXPECT_EQ(c.read_response().status, 404);
}

TEST_F(ApiTest, TheGatesCorsHeadersReplaceAHandlersOwn) {
  serve(std::chrono::seconds(60));
  auto with_origin =
      test_support::http_call(state_->port, "GET", "/engine/v1/own-cors", headers("https://a.test"));
  // With an Origin, the handler's Vary is replaced by a single origin value and its wildcard by
  // the echoed origin.
  EXPECT_EQ(with_origin.header("vary"), "origin");
  EXPECT_EQ(with_origin.header("access-control-allow-origin"), "https://a.test");
  int vary_count = 0;
  for (const auto& [n, v] : with_origin.headers) vary_count += n == "vary";
  EXPECT_EQ(vary_count, 1);
  // Without an Origin the handler's headers stay, and the answer still varies by origin.
  auto without = test_support::http_call(state_->port, "GET", "/engine/v1/own-cors", headers());
  EXPECT_EQ(without.header("access-control-allow-origin"), "*");
  std::vector<std::string> varies;
  for (const auto& [n, v] : without.headers)
    if (n == "vary") varies.push_back(v);
  // Here origin is appended after the handler's own Vary value.
  EXPECT_EQ(varies, (std::vector<std::string>{"accept-encoding", "origin"}));
}

// The lifecycle has a 10 s idle timeout on a fake clock. Each case first advances 11 s so the
// engine is idle, then shows that any request, even a refused one, ends the idle state.
TEST(ApiGate, EveryRequestStampsActivityEvenWhenRefused) {
  test_support::TempHome home;
  auto clock = std::make_shared<platform::FakeClock>();
  auto state = std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::chrono::seconds(10), clock),
                                               engine_core::now_ms(), 0);
  test_support::InProcessServer server(api::router(state));
  state->port = server.port();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The refusals show the order of checks: host first (421), then the version header (426), then
  // the secret (401). Ping is open, so a host alone gets 200.
  struct Case {
    const char* name;
    test_support::HeaderList headers;
    int status;
  } cases[] = {
      {"wrong host", {{"host", "example.test"}}, 421},
      {"no version", {{"host", host}}, 426},
      {"no secret", {{"host", host}, {"x-engine-api", "1"}}, 401},
      {"open path", {{"host", host}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advance(std::chrono::seconds(11));
    ASSERT_TRUE(state->lifecycle->idle_now());
    // Only the open path can succeed without a secret, so the refused cases target status.
    auto target = c.status == 200 ? "/engine/v1/ping" : "/engine/v1/status";
    EXPECT_EQ(test_support::http_call(server.port(), "GET", target, c.headers).status, c.status);
    EXPECT_FALSE(state->lifecycle->idle_now());
  }
}

TEST(ApiError, IsCompactWithKeysInByteOrder) {
  // 0xFF is not valid UTF-8 and comes out as EF BF BD, the UTF-8 bytes of U+FFFD.
  auto res = api::api_error(409, "no_active_model", "Pick a model \xff first.");
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  // The output has no spaces, with error outermost and code before message.
  EXPECT_EQ(res.body,
            "{\"error\":{\"code\":\"no_active_model\",\"message\":\"Pick a model \xEF\xBF\xBD first.\"}}");
}

}  // namespace
