// The JSON-RPC client against the scripted fake server, in process: what each kind of line
// does, the tool listing, the handshake's failure and the end of a server.
#include <engine_core/mcp/client.hpp>

#include <engine_process.hpp>
#include <temp_home.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mcp = engine_core::mcp;
using nlohmann::json;

// Path of the scripted fake server, supplied at build time by the macro.
const std::string kFake = FAKE_MCP_SERVER_BIN;
// The exact words the engine uses when a listing passes its bound. The "mimic" server returns the
// same words as its own error.
const std::string kBoundText =
    "The server lists more tools than the engine keeps (at most 2000 tools and 8 MiB of names, descriptions "
    "and schemas).";

// A single io_context runs on its own thread. The test thread drives it through run() and blocks
// on futures, with the manager reading mcp.json in a fresh temporary folder.
class McpClientTest : public ::testing::Test {
 protected:
  McpClientTest() {
    // SIGPIPE is ignored, so a write to a closed pipe returns an error (the "Broken pipe" case
    // below) instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    manager_ = mcp::Mcp::with_path(dir_ / "mcp.json", bus_, "0.1.31");
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // The manager is shut down while the loop thread is still running. Only after that is the guard
  // released, the loop stopped and the thread joined; the folder is removed last.
  ~McpClientTest() override {
    manager_->shutdown();
    work_.reset();
    ctx_.stop();
    thread_.join();
    fs::remove_all(dir_);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Spawns the task on the loop and blocks the caller on a promise; an exception from the task
    // is rethrown by get(). After 60 s it throws "no end" rather than hanging. Called from the
    // loop thread, it would wait on the very loop it blocks.
    auto done = std::make_shared<std::promise<T>>();
    auto got = done->get_future();
    asio::co_spawn(ctx_, std::move(task), [done](std::exception_ptr e, T v) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(v));
    });
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("no end");
    return got.get();
  }

  // Waits, event by event, until `pred` holds for the manager's state. `pred` runs on the
  // loop: it must not call run().
  void until(std::function<bool()> pred) {
    // Subscribing before pred is first checked means any event that arrives after that check is
    // still queued for recv.
    auto rx = bus_.subscribe();
    run(wait_loop(std::move(rx), std::move(pred)));
  }
  static asio::awaitable<bool> wait_loop(engine_core::events::EventBus::Receiver rx,
                                         std::function<bool()> pred) {
    while (!pred()) co_await rx.recv();
    co_return true;
  }

  // Starts a request far bigger than a pipe holds and gives the loop a few turns, after
  // which it waits inside its write with the writer lock held. A request that ends with an
  // exception (its cancellation) sets `out` to "cancelled".
  static asio::awaitable<bool> start_blocked_write(std::shared_ptr<mcp::Mcp> m,
                                                   std::shared_ptr<mcp::Server> s,
                                                   std::shared_ptr<std::promise<mcp::Answer>> out,
                                                   asio::cancellation_slot slot = {}) {
    auto ex = co_await asio::this_coro::executor;
    // 4 << 20 is 4 MiB, far more than a pipe buffer. With a one-hour timeout, only cancellation or
    // a failure can end the request.
    json params = {{"data", std::string(4 << 20, 'z')}};
    asio::co_spawn(
        ex, mcp::request(m, "s", s, "big", std::move(params), std::chrono::hours(1)),
        asio::bind_cancellation_slot(slot, [out](std::exception_ptr e, mcp::Answer o) {
          // An exception, such as cancellation, becomes a "cancelled" error, so the promise always
          // receives a value.
          out->set_value(e ? mcp::Answer(std::unexpected(mcp::RequestError{"cancelled"})) : std::move(o));
        }));
    // At most ten turns of the loop; the caller learns whether the write got as far as holding the
    // lock.
    for (int turn = 0; turn < 10 && !s->writer_mu.is_locked(); ++turn)
      co_await asio::post(ex, asio::use_awaitable);
    co_return s->writer_mu.is_locked();
  }

  // A running server "s" that has stopped reading its input (and ignores its end), under a
  // manager whose stop waits are short.
  std::shared_ptr<mcp::Server> stalled_server() {
    mcp::Settings quick;
    // writer_wait and stop_grace are both 20 ms, so stops against this server end quickly.
    quick.writer_wait = quick.stop_grace = std::chrono::milliseconds(20);
    manager_ = mcp::Mcp::with_path(dir_ / "mcp.json", bus_, "0.1.31", quick);
    configure({{"s", fake({"--stall"})}});
    reload();
    until([&] { return logged("s", "system", "Ready: 1 tools."); });
    auto s = server("s");
    // The stall request is only expected to fail; its 1 ms timeout ends it.
    auto stalled = run(mcp::request(manager_, "s", s, "stall", json::object(), std::chrono::milliseconds(1)));
    EXPECT_FALSE(stalled);
    return s;
  }

  bool logged(std::string_view name, std::string_view stream, std::string_view text) {
    for (const auto& l : manager_->logs(name))
      if (l.stream == stream && l.text == text) return true;
    return false;
  }
  std::vector<std::string> lines(std::string_view name, std::string_view stream) {
    std::vector<std::string> out;
    for (const auto& l : manager_->logs(name))
      if (l.stream == stream) out.push_back(l.text);
    return out;
  }
  // Rewrites mcp.json under "mcpServers". The change only takes effect at the next reload().
  void configure(const json& servers) {
    test_support::write_file(dir_ / "mcp.json", json{{"mcpServers", servers}}.dump());
  }
  static json fake(std::vector<std::string> args) { return {{"command", kFake}, {"args", args}}; }
  void reload() { ASSERT_TRUE(run(manager_->reload())); }
  std::shared_ptr<mcp::Server> server(std::string name) { return run(manager_->find(std::move(name))); }

  // Members are built in the order they are declared. ctx_ must come before work_, which is made
  // from its executor, and thread_ comes last.
  fs::path dir_ = test_support::make_temp_dir();
  engine_core::events::EventBus bus_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::shared_ptr<mcp::Mcp> manager_;
  std::thread thread_;
};

TEST_F(McpClientTest, EachKindOfLineIsHandledAndServerRequestsAreAnswered) {
  configure({{"s", fake({"--noise", "--ask"})}});
  auto rx = bus_.subscribe();
  reload();
  // Waits until the server is ready and has logged its two server-log lines.
  until([&] {
    return logged("s", "system", "Ready: 1 tools.") && !lines("s", "server").empty() &&
           lines("s", "server").size() == 2;
  });
  // Lines on stdout that are not JSON objects are logged under "stdout" as they are.
  EXPECT_EQ(lines("s", "stdout"), (std::vector<std::string>{"plain words", "[1,2]"}));
  auto in = lines("s", "in");
  ASSERT_GE(in.size(), 4u);
  // Answers whose id is a string, a negative number or a fraction are logged verbatim under "in",
  // in the order they arrived.
  EXPECT_EQ(in[0], R"({"id":"1","jsonrpc":"2.0","result":{"wrong":"string id"}})");
  EXPECT_EQ(in[1], R"({"id":-1,"jsonrpc":"2.0","result":{"wrong":"negative id"}})");
  EXPECT_EQ(in[2], R"({"id":1.5,"jsonrpc":"2.0","result":{"wrong":"fraction"}})");
  EXPECT_TRUE(in[3].starts_with(R"({"id":1,)"));  // its CR LF trimmed
  auto out = lines("s", "out");
  // Each reply the client sent, including the refusal of sampling/createMessage, must appear
  // somewhere among the "out" lines. Their order is not checked.
  for (
      std::string reply :
      {R"({"id":100,"jsonrpc":"2.0","result":{}})", R"({"id":null,"jsonrpc":"2.0","result":{"roots":[]}})",
       R"({"error":{"code":-32601,"message":"Method not supported: sampling/createMessage"},"id":"s1","jsonrpc":"2.0"})"})
    EXPECT_NE(std::find(out.begin(), out.end(), reply), out.end()) << reply;
  // Server log lines read as the level in brackets, followed by the data, if any, as JSON.
  EXPECT_EQ(lines("s", "server"), (std::vector<std::string>{"[info] ", R"([warning] {"a":"x","b":1})"}));
  auto state = server("s")->snapshot();
  EXPECT_EQ(state.status, "running");
  EXPECT_EQ(state.server_name, "fake-mcp");
  // Every stored line was also sent as an event.
  std::size_t events = 0;
  // Drains the events queued since before reload, stopping at the first item that is not an event.
  // The count of mcp.log events for "s" must equal the number of stored lines.
  while (auto item = rx.try_recv()) {
    auto* e = engine_core::events::event_of(*item);
    if (!e) break;
    if (e->kind == "mcp.log" && e->data["name"] == "s") ++events;
  }
  EXPECT_EQ(events, manager_->logs("s").size());
}

TEST_F(McpClientTest, ToolListings) {
  configure({{"endless", fake({"--endless"})},
             {"paged", fake({"--tools", "a,b,c,d,e", "--page-size", "2"})},
             {"broken", fake({"--fail-list"})},
             {"mimic", fake({"--fail-list-with", kBoundText})},
             {"odd", fake({"--odd-tools"})}});
  reload();
  // Waits until the latest system line of every server begins with "Ready: ".
  until([&] {
    for (auto n : {"endless", "paged", "broken", "mimic", "odd"})
      if (lines(n, "system").empty() || !lines(n, "system").back().starts_with("Ready: ")) return false;
    return true;
  });
  struct Case {
    std::string name;
    std::size_t pages;
    std::vector<std::string> tools;
  };
  // endless stops after 20 listing requests and keeps 20 tools. paged needs 3 pages for 5 tools at
  // 2 per page (2 + 2 + 1). A failed listing still leaves the server running, with no tools.
  std::vector<Case> cases = {
      {"endless", 20, std::vector<std::string>(20, "p")},
      {"paged", 3, {"a", "b", "c", "d", "e"}},
      {"broken", 1, {}},
      {"mimic", 1, {}},  // its own error in the bound's words is only an error
      {"odd", 1, {"echo", "bare"}},
  };
  for (const auto& c : cases) {
    auto state = server(c.name)->snapshot();
    EXPECT_EQ(state.status, "running") << c.name;
    std::vector<std::string> names;
    for (const auto& t : state.tools) names.push_back(t.name);
    EXPECT_EQ(names, c.tools) << c.name;
    std::size_t pages = 0;
    // A page is counted for each sent line that names tools/list.
    for (const auto& l : lines(c.name, "out")) pages += l.find("\"tools/list\"") != std::string::npos;
    EXPECT_EQ(pages, c.pages) << c.name;
  }
  auto out = lines("endless", "out");
  // The twentieth listing request carries id 21 and an empty cursor.
  EXPECT_EQ(out.back(), R"({"id":21,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":""}})");
  EXPECT_TRUE(logged("broken", "system", "tools/list failed: listing broke"));
  EXPECT_TRUE(logged("mimic", "system", "tools/list failed: " + kBoundText));
  // A tool without a description keeps nullopt; its schema is present but holds JSON null.
  auto bare = server("odd")->snapshot().tools[1];
  EXPECT_EQ(bare.description, std::nullopt);
  ASSERT_TRUE(bare.input_schema.has_value());
  EXPECT_TRUE(bare.input_schema->is_null());
}

TEST_F(McpClientTest, AToolListPastItsBoundEndsTheServerWithTheBoundNamed) {
  const std::string& bound = kBoundText;
  struct Case {
    std::string name, bulk;
    std::size_t tools;  // when within the bound
  };
  // Read as tools per page: 99 × 20 = 1980 stays under 2000, while 700 × 3 = 2100 passes it. heavy
  // passes 8 MiB only on its third page, and huge does so within one page.
  std::vector<Case> cases = {
      {"within", "99,10", 1980},       // twenty pages, just under the count
      {"many", "700,10", 0},           // the count passed on the third page
      {"heavy", "100,40000", 0},       // the bytes passed on the third page
      {"huge", "10,1000000", 0},       // one page longer than the whole bound
  };
  json servers = json::object();
  for (const auto& c : cases) servers[c.name] = fake({"--bulk", c.bulk});
  configure(servers);
  reload();
  until([&] {
    for (const auto& c : cases)
      if (!logged(c.name, "system", c.tools ? fmt::format("Ready: {} tools.", c.tools) : "Process exited (code signal)."))
        return false;
    return true;
  });
  for (const auto& c : cases) {
    auto state = server(c.name)->snapshot();
    EXPECT_EQ(state.tools.size(), c.tools) << c.name;
    if (c.tools) {
      EXPECT_EQ(state.status, "running") << c.name;
      continue;
    }
    // Past the bound, the server ends in error with the bound's words as its error. It is logged,
    // and it never reports "Ready: 0 tools.".
    EXPECT_EQ(state.status, "error") << c.name;
    EXPECT_EQ(state.error, bound) << c.name;
    EXPECT_TRUE(logged(c.name, "system", bound)) << c.name;
    EXPECT_FALSE(logged(c.name, "system", "Ready: 0 tools.")) << c.name;
  }
}

TEST_F(McpClientTest, AFailedHandshakeEndsTheServerAndKeepsItsMessage) {
  configure({{"s", fake({"--init-error-null"})}});
  reload();
  until([&] { return logged("s", "system", "Process exited (code signal)."); });
  // The handshake error carries no message, so "Unknown error" is logged and kept as the error.
  // The pid is cleared.
  EXPECT_TRUE(logged("s", "system", "Handshake failed: Unknown error"));
  auto state = server("s")->snapshot();
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.error, "Handshake failed: Unknown error");
  EXPECT_EQ(state.pid, std::nullopt);
}

TEST_F(McpClientTest, OnceShutDownAStartSpawnsNoProcess) {
  // A start racing the engine's exit would leave a server, and its child, that nobody ends.
  configure({{"s", fake({"--ignore-eof", "--child"})}});
  // Shutting down before reload means the server entry exists but is never started. It is marked
  // exited and stopped, has no pid and no start time, and has logged nothing.
  manager_->shutdown();
  reload();
  auto s = server("s");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->exited.raised());
  auto state = s->snapshot();
  EXPECT_EQ(state.status, "stopped");
  EXPECT_EQ(state.pid, std::nullopt);
  EXPECT_EQ(state.started_at, std::nullopt);
  EXPECT_EQ(lines("s", "system"), std::vector<std::string>{});
}

TEST_F(McpClientTest, RequestsTimeOutAndFailWhenTheServerEnds) {
  configure({{"s", fake({"--never-answer", "hang"})}});
  reload();
  until([&] { return logged("s", "system", "Ready: 1 tools."); });
  auto s = server("s");
  auto timed_out = run(mcp::request(manager_, "s", s, "hang", json::object(), std::chrono::milliseconds(1)));
  // The timeout is shown in whole seconds, so 1 ms reads as "0 s".
  EXPECT_EQ(timed_out.error().message, "'hang' got no answer in 0 s.");

  // run() blocks, so this second request waits on another thread while the test goes on.
  auto waiting = std::async(std::launch::async, [&] {
    return run(mcp::request(manager_, "s", s, "hang", json::object(), std::chrono::hours(1)));
  });
  // Waits until the request with id 4 has been written to the server.
  until([&] { return lines("s", "out").back().starts_with(R"({"id":4,)"); });
  // Killing the process tree fails the pending request with the exit message.
  mcp::kill_tree(*s->snapshot().pid);
  EXPECT_EQ(waiting.get().error().message, "The server process exited.");
  until([&] { return s->exited.raised(); });
  auto state = s->snapshot();
  // A process that ends without being asked to stop is marked "error".
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.error, "The process exited (code signal).");
  // Once the server has ended, a send returns its error directly as a string.
  auto after = run(mcp::send_line(manager_, "s", s, json{{"jsonrpc", "2.0"}}));
  EXPECT_EQ(after.error(), "The server is not running.");
}

TEST_F(McpClientTest, AStopIsNotHeldByAWriteToAServerThatStoppedReading) {
  // The server ignores the end of its input: both short waits end without it.
  auto s = stalled_server();
  auto outcome = std::make_shared<std::promise<mcp::Answer>>();
  ASSERT_TRUE(run(start_blocked_write(manager_, s, outcome)));
  configure(json::object());
  // The server is removed while a write holds the lock. Reload still returns, because both 20 ms
  // waits run out, and the write fails with a broken pipe.
  reload();
  EXPECT_TRUE(s->exited.raised());
  EXPECT_EQ(outcome->get_future().get().error().message, "Write failed: Broken pipe");
  EXPECT_TRUE(logged("s", "system", "Process exited (code signal)."));
}

// A request given up inside its write lets the line go out whole (the writer lock stays
// held until it has) and leaves no pending entry behind.
TEST_F(McpClientTest, ARequestGivenUpMidWriteLeavesTheLineWhole) {
  auto s = stalled_server();
  asio::cancellation_signal cancel;
  auto outcome = std::make_shared<std::promise<mcp::Answer>>();
  ASSERT_TRUE(run(start_blocked_write(manager_, s, outcome, cancel.slot())));
  // The signal is emitted on the loop thread, where the request's slot lives. A terminal
  // cancellation ends the request.
  asio::post(ctx_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(outcome->get_future().get().error().message, "cancelled");
  // The answer is already "cancelled", yet the lock is still held: the write goes on until the
  // line is whole.
  EXPECT_TRUE(s->writer_mu.is_locked());
  {
    // pending is read under its own mutex.
    std::lock_guard g(s->pending_mu);
    EXPECT_TRUE(s->pending.empty());
  }
  configure(json::object());
  reload();
  EXPECT_TRUE(s->exited.raised());
}

// A line is a message only if it is exactly one JSON object within the depth bound. 200 nested
// arrays fail even inside an object, 300 brackets inside a string are just text, and two objects
// on one line fail.
TEST(McpLines, OnlyObjectsWithinTheDepthBoundAreMessages) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string deep_in_object = R"({"a":)" + deep + "}";
  std::string brackets_in_string = R"({"a":")" + std::string(300, '[') + R"("})";
  struct Case {
    std::string line;
    bool message;
  };
  std::vector<Case> cases = {
      {R"({"id":1})", true}, {"[1]", false}, {"\"x\"", false},        {"null", false},
      {"{", false},          {deep, false},  {deep_in_object, false}, {brackets_in_string, true},
      {"{} {}", false}};
  for (const auto& c : cases)
    EXPECT_EQ(mcp::parse_object_line(c.line).has_value(), c.message) << c.line.substr(0, 40);
}

TEST_F(McpClientTest, AChangedToolListIsFetchedAgain) {
  configure({{"s", fake({"--list-changed"})}});
  reload();
  auto s = server("s");
  // A list_changed notice makes the client list again; the waiting ends when the second tool,
  // "late", has arrived.
  until([&] { return s->snapshot().tools.size() == 2; });
  EXPECT_EQ(s->snapshot().tools[1].name, "late");
  EXPECT_EQ(s->snapshot().status, "running");
}

TEST_F(McpClientTest, StandardErrorDescriptorsAndLastLinesWithoutLineFeed) {
  // Ten bytes past the stdout line limit, so the line gets cut.
  const std::size_t long_line = mcp::kMaxStdoutLine + 10;
  configure({{"s", fake({"--fds", "--stderr-flood", "5000", "--long-stdout", std::to_string(long_line),
                         "--tail", "--exit-code", "3"})}});
  reload();
  until([&] { return logged("s", "system", "Ready: 1 tools."); });
  auto s = server("s");
  // Removing it from the file stops it: its input ends and it writes its last lines.
  configure(json::object());
  reload();
  until([&] { return s->exited.raised(); });
  auto err = lines("s", "stderr");
  ASSERT_EQ(err.size(), 3u);
  // The fake reports which descriptors it has open; only 0, 1 and 2 are expected.
  EXPECT_EQ(err[0], "fds 0,1,2");
  // Logged lines keep 4000 characters and then name what was dropped: the 5000-byte flood keeps
  // 4000 and omits 1000.
  EXPECT_EQ(err[1], std::string(4000, 'x') + " \u2026 [1000 bytes omitted]");
  // A last line without a line feed is still logged, with its leading spaces kept.
  EXPECT_EQ(err[2], "  tail err");
  // The long stdout line is cut the same way: 4000 characters kept, with long_line − 4000 omitted.
  EXPECT_EQ(lines("s", "stdout"),
            (std::vector<std::string>{
                std::string(4000, 'y') + fmt::format(" \u2026 [{} bytes omitted]", long_line - 4000),
                "tail words"}));
  EXPECT_TRUE(logged("s", "system", "Stopping\u2026"));
  EXPECT_TRUE(logged("s", "system", "Process exited (code 3)."));
  // Because this exit followed a requested stop, the status is "stopped" even though the exit code
  // was 3.
  EXPECT_EQ(s->snapshot().status, "stopped");
}

}  // namespace
