// Tool calls in-process behind the real gate, with short waits: the time-out, a server that
// is still starting after every look, and a call its app gave up on.
#include "host/router.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/mcp/mcp.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <in_process_server.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace {

using namespace zorvelle_engine;
using nlohmann::json;
using test_support::HttpResponse;
namespace mcp = engine_core::mcp;

// Path of the fake MCP server binary, supplied as a build definition.
const std::string kFake = FAKE_MCP_SERVER_BIN;

// Each test gets a real router on an in-process server, with its own home and a registered app
// "hub" whose secret signs every call. The MCP manager is set up afterwards by serve.
class McpCallTest : public ::testing::Test {
 protected:
  McpCallTest()
      : state_(std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt),
                                               engine_core::now_ms(), 0)) {
    // With SIGPIPE ignored, writing to a child's closed pipe or a dropped socket returns an error
    // instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    secret_ = state_->clients.register_app("hub", false).value().secret;
    server_.emplace(api::router(state_));
    state_->port = server_->port();
  }
  // Teardown runs in order: stop the manager, wait until server "s" is gone or has exited, close
  // the event bus, then stop the in-process server.
  ~McpCallTest() override {
    state_->mcp->shutdown();
    // The server's pipes must go before the loop that serves them does.
    test_support::eventually([&] {
      auto s = record();
      return !s || s->exited.raised();
    });
    state_->events.close();
    server_.reset();
  }

  // One server "s", the fake with `args`, under a manager with these waits.
  void serve(std::vector<std::string> args, mcp::Settings settings) {
    test_support::write_file(home_.data_root() / "mcp.json",
                             json{{"mcpServers", {{"s", {{"command", kFake}, {"args", args}}}}}}.dump());
    state_->mcp = mcp::Mcp::with_path(home_.data_root() / "mcp.json", state_->events, "0.1.31", settings);
  }
  // A call must carry a Host header with the live port, the API version header, and the bearer
  // secret from registration.
  test_support::HeaderList headers() const {
    return {{"host", "127.0.0.1:" + std::to_string(state_->port)},
            {"x-engine-api", "1"},
            {"authorization", "Bearer " + secret_},
            {"content-type", "application/json"}};
  }
  static std::string body(std::string_view tool, json args = json::object()) {
    return json{{"server", "s"}, {"tool", tool}, {"arguments", args}}.dump();
  }
  HttpResponse call(std::string_view tool, json args = json::object()) {
    return test_support::http_call(state_->port, "POST", "/engine/v1/mcp/call", headers(), body(tool, args));
  }
  // find is a coroutine, so it is spawned on the server's own context. This thread then blocks on
  // the promise until the completion handler hands back the pointer, which is null when no server
  // "s" exists. The exception argument is ignored.
  std::shared_ptr<mcp::Server> record() {
    std::promise<std::shared_ptr<mcp::Server>> found;
    boost::asio::co_spawn(server_->context(), state_->mcp->find("s"),
                          [&](std::exception_ptr, std::shared_ptr<mcp::Server> v) { found.set_value(v); });
    return found.get_future().get();
  }
  // The pending table is read under its mutex. This dereferences the record without checking it,
  // so it is only called while server "s" exists.
  std::size_t pending() {
    auto server = record();
    std::lock_guard g(server->pending_mu);
    return server->pending.size();
  }

  test_support::TempHome home_;
  std::shared_ptr<api::AppState> state_;
  std::string secret_;
  std::optional<test_support::InProcessServer> server_;
};

// The body the gate sends with status 502 when a tool call fails.
std::string error_of(std::string_view message) {
  return json{{"error", {{"code", "mcp_call_failed"}, {"message", message}}}}.dump();
}

// With a 1-second limit, a call the fake never answers fails with 502 and a message naming the
// method and the limit. The entry it waited on is removed, and the lifecycle job count falls back
// to zero.
TEST_F(McpCallTest, ACallWithoutAnswerTimesOutAndLeavesNoPendingEntry) {
  mcp::Settings settings;
  settings.call_timeout = std::chrono::seconds(1);
  serve({}, settings);
  auto r = call("never");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, error_of("'tools/call' got no answer in 1 s."));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

// Three looks, 1 ms apart, all find the server still starting, because it never answers
// initialize. The call is refused as "not running" without waiting longer.
TEST_F(McpCallTest, AServerStillStartingAfterEveryLookIsNotRunning) {
  mcp::Settings settings;
  settings.start_checks = 3;
  settings.start_poll = std::chrono::milliseconds(1);
  serve({"--never-answer", "initialize"}, settings);
  auto r = call("echo");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, error_of("MCP server 's' is not running."));
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

// Flow: first "echo" succeeds. Then a raw connection sends "hold" and waits until both one job and
// one pending entry exist, which proves the call reached the server. The connection is then
// closed. Closing must clear both. "release" then makes the fake answer the held call after
// release's own reply. That late answer matches no entry and is dropped, so release's reply
// carries n = 2.
TEST_F(McpCallTest, ACallItsAppGaveUpOnLeavesNoPendingEntryAndItsLateAnswerIsDropped) {
  serve({}, {});
  // Running first, so that the one pending entry below is the call's own.
  ASSERT_EQ(call("echo").status, 200);
  {
    test_support::HttpConn conn(state_->port);
    ASSERT_TRUE(conn.send(
        test_support::request_text("POST", "/engine/v1/mcp/call", headers(), body("hold", {{"n", 1}}))));
    ASSERT_TRUE(test_support::eventually([&] { return state_->lifecycle->jobs() == 1 && pending() == 1; }));
    conn.close();
  }
  ASSERT_TRUE(test_support::eventually([&] { return state_->lifecycle->jobs() == 0; }));
  EXPECT_EQ(pending(), 0u);
  // The held call is answered now, after the release's own answer; nobody waits for it.
  auto r = call("release", {{"n", 2}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["arguments"], (json{{"n", 2}}));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

}  // namespace
