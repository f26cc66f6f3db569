// Kept-alive connections of the HTTP client: which answers leave a connection for the next
// request, and what a request does when a kept connection turns out closed.
#include <http/client.hpp>

#include <fake_http_server.hpp>
#include <io/notify.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

namespace {

// Runs the whole scenario in one I/O context: connections are kept per context.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return fut.get();
}

http::Client plain(http::ClientBuilder b = http::Client::builder()) { return *b.build(); }

// The status and body of one request, or its error.
struct Got {
  unsigned status = 0;
  std::string body;
  std::string error;
};

// The caller's arguments outlive the call: it is awaited at once.
asio::awaitable<Got> fetch(const http::Client& c, std::string_view method, std::string_view url) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  if (req.method == "POST") req.body = "{}";
  auto res = co_await c.send(std::move(req));
  if (!res) co_return Got{0, {}, res.error()};
  auto body = co_await res->read_all(1 << 20);
  if (!body) co_return Got{res->status(), {}, body.error()};
  co_return Got{res->status(), *body, {}};
}

// Which of the server's connections carried each request, in order.
std::vector<std::size_t> connections(const FakeHttpServer& server) {
  std::vector<std::size_t> out;
  for (const auto& r : server.requests()) out.push_back(r.connection);
  return out;
}

// Until the server has seen every connection close (bounded).
asio::awaitable<void> wait_all_closed(const FakeHttpServer* server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && server->open_connections() > 0; ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

TEST(HttpClientPool, AWholeBodyLeavesTheConnectionForTheNextRequest) {
  FakeHttpServer server;
  server.route("/a", [](const FakeRequest&) { return FakeResponse::text(200, "a"); });
  server.route("/s", [](const FakeRequest&) { return FakeResponse::stream({"x", "y"}); });
  auto c = plain();
  auto got = run([](http::Client c, std::string a, std::string s) -> asio::awaitable<std::vector<Got>> {
    std::vector<Got> out;
    for (auto [method, url] : {std::pair{"GET", &a}, {"GET", &s}, {"POST", &a}, {"GET", &a}}) {
      auto g = co_await fetch(c, method, *url);
      out.push_back(std::move(g));
    }
    co_return out;
  }(c, server.url("/a"), server.url("/s")));
  ASSERT_EQ(got.size(), 4u);
  for (const auto& g : got) EXPECT_EQ(g.error, "");
  EXPECT_EQ(got[1].body, "xy");
  EXPECT_EQ(connections(server), (std::vector<std::size_t>{1, 1, 1, 1}));
}

// Each way of ending the first answer, and whether the second request may use its connection.
TEST(HttpClientPool, OnlyAWholeKeptAliveAnswerLeavesItsConnection) {
  struct Case {
    const char* name;
    FakeResponse first;
    std::function<asio::awaitable<void>(http::ClientResponse&)> read;
    bool reused;
  };
  using Read = std::function<asio::awaitable<void>(http::ClientResponse&)>;
  Read whole = [](http::ClientResponse& r) -> asio::awaitable<void> {
    auto body = co_await r.read_all(1 << 20);
    (void)body;
  };
  Read one_piece = [](http::ClientResponse& r) -> asio::awaitable<void> {
    auto piece = co_await r.next();
    (void)piece;
  };
  Read nothing = [](http::ClientResponse&) -> asio::awaitable<void> { co_return; };
  Read over_cap = [](http::ClientResponse& r) -> asio::awaitable<void> {
    auto body = co_await r.read_all(1);
    (void)body;
  };
  std::vector<Case> cases = {
      {"read whole", FakeResponse::text(200, "hello"), whole, true},
      {"error status, read whole", FakeResponse::text(500, "broken"), whole, true},
      {"dropped after one piece", FakeResponse::stream({"x", "y"}, 20ms), one_piece, false},
      {"body never read", FakeResponse::text(200, "hello"), nothing, false},
      {"body over the reader's cap", FakeResponse::text(200, "hello"), over_cap, false},
      {"Connection: close", FakeResponse::text(200, "hello").header("Connection", "close"), whole, false},
      {"body cut short",
       [] {
         auto r = FakeResponse::text(200, "hello");
         r.cut_after = 2;
         return r;
       }(),
       whole, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("/first", [first = c.first](const FakeRequest&) { return first; });
    server.route("/second", [](const FakeRequest&) { return FakeResponse::text(200, "ok"); });
    auto second =
        run([](http::Client cl, std::string first, std::string second, Read read) -> asio::awaitable<Got> {
          {
            auto res = co_await cl.get(first);
            if (res) co_await read(*res);
          }
          auto got = co_await fetch(cl, "GET", second);
          co_return got;
        }(plain(), server.url("/first"), server.url("/second"), c.read));
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.body, "ok");
    auto used = connections(server);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[1] == used[0], c.reused);
  }
}

// A kept connection the server closed while it was idle: the next request goes on a fresh
// one, whatever its method, and reaches the server once.
TEST(HttpClientPool, AConnectionClosedWhileIdleIsNotUsed) {
  for (std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    FakeHttpServer server;
    // A length of its own makes the fake close the connection after the body, without saying so.
    server.route("/bye", [](const FakeRequest&) {
      auto r = FakeResponse::text(200, "bye");
      r.content_length = 3;
      return r;
    });
    server.route("/next", [](const FakeRequest&) { return FakeResponse::text(200, "next"); });
    auto got = run([](http::Client c, std::string method, std::string bye, std::string next,
                      const FakeHttpServer* server) -> asio::awaitable<Got> {
      auto first = co_await fetch(c, "GET", bye);
      if (!first.error.empty()) co_return first;
      co_await wait_all_closed(server);
      auto got = co_await fetch(c, method, next);
      co_return got;
    }(plain(), method, server.url("/bye"), server.url("/next"), &server));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.body, "next");
    EXPECT_EQ(connections(server), (std::vector<std::size_t>{1, 2}));
  }
}

// Kept connections closed from another thread while their context runs (as the engine does
// once quiet): the server sees them close, and the next request opens a fresh one.
TEST(HttpClientPool, KeptConnectionsCloseOnRequestFromAnotherThread) {
  FakeHttpServer server;
  server.route("/a", [](const FakeRequest&) { return FakeResponse::text(200, "a"); });
  asio::io_context ctx;
  std::promise<void> fetched;
  io::Notify closed;
  auto fut = asio::co_spawn(
      ctx,
      [](http::Client c, std::string a, const FakeHttpServer* server, std::promise<void>* fetched,
         io::Notify* closed) -> asio::awaitable<Got> {
        auto first = co_await fetch(c, "GET", a);
        if (!first.error.empty()) co_return first;
        fetched->set_value();
        co_await closed->wait();
        co_await wait_all_closed(server);
        if (server->open_connections() != 0) co_return Got{0, {}, "the kept connection stayed open"};
        auto again = co_await fetch(c, "GET", a);
        co_return again;
      }(plain(), server.url("/a"), &server, &fetched, &closed),
      asio::use_future);
  std::thread worker([&] { ctx.run(); });
  fetched.get_future().wait();
  EXPECT_EQ(server.open_connections(), 1u);
  http::close_kept_connections();
  closed.notify_one();
  worker.join();
  auto got = fut.get();
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "a");
  EXPECT_EQ(connections(server), (std::vector<std::size_t>{1, 2}));
}

// The server takes a request on a kept connection and closes it without a word: a request
// that may be repeated is sent once more on a fresh connection; a POST is not repeated.
TEST(HttpClientPool, OnlyARepeatableRequestIsRetriedAfterAKeptConnectionFails) {
  struct Case {
    const char* method;
    bool answered;
  };
  for (auto c : {Case{"GET", true}, Case{"DELETE", true}, Case{"POST", false}}) {
    SCOPED_TRACE(c.method);
    FakeHttpServer server;
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.route("/r", [calls](const FakeRequest&) {
      // The first answers, the second (on the kept connection) gets no answer.
      return ++*calls == 2 ? FakeResponse::close_without_answer() : FakeResponse::text(200, "ok");
    });
    auto got = run([](http::Client cl, std::string method, std::string url) -> asio::awaitable<Got> {
      auto first = co_await fetch(cl, "GET", url);
      if (!first.error.empty()) co_return first;
      auto got = co_await fetch(cl, method, url);
      co_return got;
    }(plain(), c.method, server.url("/r")));
    if (c.answered) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(connections(server), (std::vector<std::size_t>{1, 1, 2}));
    } else {
      EXPECT_NE(got.error, "");
      EXPECT_EQ(connections(server), (std::vector<std::size_t>{1, 1}));
    }
  }
}

// A kept connection serves only the client that made it, for the host it was made for: a
// pinned client never gets a connection another client (or another host name) opened.
TEST(HttpClientPool, AConnectionIsNeverSharedAcrossClientsOrHosts) {
  FakeHttpServer server;
  server.fallback([](const FakeRequest&) { return FakeResponse::text(200, "ok"); });
  auto port = std::to_string(server.port());
  auto pinned_a = plain(http::Client::builder().pin("a.test", {"127.0.0.1"}));
  auto pinned_b = plain(http::Client::builder().pin("b.test", {"127.0.0.1"}));
  http::Resolver loopback = [](const std::string&) -> http::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto resolving = plain(http::Client::builder().resolver(loopback));
  using Step = std::pair<const http::Client*, std::string>;
  std::vector<Step> steps = {
      {&pinned_a, "http://a.test:" + port + "/1"},   // connection 1
      {&pinned_b, "http://b.test:" + port + "/2"},   // 2: another client
      {&pinned_b, "http://a.test:" + port + "/3"},   // refused: not the pinned host
      {&resolving, "http://a.test:" + port + "/4"},  // 3: another client
      {&resolving, "http://c.test:" + port + "/5"},  // 4: another host
      {&pinned_a, "http://a.test:" + port + "/6"},   // 1 again
      {&resolving, "http://c.test:" + port + "/7"},  // 4 again
  };
  auto got = run([](const std::vector<Step>* steps) -> asio::awaitable<std::vector<Got>> {
    std::vector<Got> out;
    for (const auto& [client, url] : *steps) {
      auto g = co_await fetch(*client, "GET", url);
      out.push_back(std::move(g));
    }
    co_return out;
  }(&steps));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_NE(got[2].error, "");
  for (std::size_t i : {0, 1, 3, 4, 5, 6}) EXPECT_EQ(got[i].error, "") << i;
  EXPECT_EQ(connections(server), (std::vector<std::size_t>{1, 2, 3, 4, 1, 4}));
}

namespace {
asio::awaitable<void> fetch_into(const http::Client* c, std::string url, std::optional<Got>* out,
                                 io::Notify* done) {
  *out = co_await fetch(*c, "GET", url);
  done->notify_one();
}
}  // namespace

// A server that wrongly sends bytes after an answer that has no body by rule (here a 204):
// the connection is looked at before it is reused, however soon, so the next request never
// reads those bytes as its answer.
TEST(HttpClientPool, BytesSentAfterABodilessAnswerNeverBecomeTheNextAnswer) {
  using tcp = asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  auto got = run([]() -> asio::awaitable<Got> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/r";
    auto client = plain();
    std::optional<Got> result;
    io::Notify done;
    std::string head;
    auto take_request = [&head](tcp::socket& s) {
      head.clear();
      return asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    };

    asio::co_spawn(ex, fetch_into(&client, url, &result, &done), asio::detached);
    auto first = co_await acceptor.async_accept(asio::use_awaitable);
    co_await take_request(first);
    co_await asio::async_write(first, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\n\r\n")),
                               asio::use_awaitable);
    co_await done.wait();
    EXPECT_EQ(result->status, 204u) << result->error;
    // Kept by the client; the stray answer is in its socket before the next request.
    co_await asio::async_write(
        first, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray")),
        asio::use_awaitable);

    asio::co_spawn(ex, fetch_into(&client, url, &result, &done), asio::detached);
    // A request that went on the first connection has its "answer" already.
    auto next = co_await (acceptor.async_accept(asio::use_awaitable) || done.wait());
    if (next.index() == 1) co_return *result;
    auto second = std::move(std::get<0>(next));
    co_await take_request(second);
    co_await asio::async_write(
        second, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")),
        asio::use_awaitable);
    co_await done.wait();
    co_return *result;
  }());
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "next");
}
