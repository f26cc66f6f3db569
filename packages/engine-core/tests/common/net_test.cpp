// The outgoing connection guard: which hosts count as loopback, what the host policy is
// asked, and that redirects are held to the same test and the chain cap.
#include <engine_core/common/net.hpp>
#include <engine_core/runtime/release.hpp>

#include <fake_http_server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace asio = boost::asio;
namespace net = engine_core::net;
using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

namespace {

// Installs a policy for one test and removes it after.
struct ScopedPolicy {
  // Installs the policy for the test's lifetime; the destructor clears it with nullptr so later
  // tests run with no policy.
  explicit ScopedPolicy(net::HostPolicy p) { net::set_host_policy(std::move(p)); }
  ~ScopedPolicy() { net::set_host_policy(nullptr); }
};

// Refuses only the exact text given; the guard lower-cases hosts before asking, so callers pass
// lower case.
net::HostPolicy refusing(std::string host) {
  return [host](std::string_view h) { return h != host; };
}

// GETs `url` with `client` and reads the body; the error of the step that failed.
std::string fetch(const http::Client& client, const std::string& url) {
  // A fresh io_context per call; run() returns once the coroutine and its reads are done, so
  // fut.get() does not block.
  asio::io_context ctx;
  auto fut = asio::co_spawn(
      asio::make_strand(ctx),
      [](http::Client c, std::string u) -> asio::awaitable<std::string> {
        auto res = co_await c.get(u);
        // A failed request returns its error text instead of a body.
        if (!res) co_return res.error();
        // Reads at most 1 << 20 bytes, that is 1,048,576.
        auto body = co_await res->read_all(1 << 20);
        co_return body ? *body : body.error();
      }(client, url),
      asio::use_future);
  ctx.run();
  return fut.get();
}

http::Client build(http::ClientBuilder b) {
  auto c = b.resolver([](const std::string&) -> http::Result<std::vector<std::string>> {
              return std::vector<std::string>{"127.0.0.1"};
            }).build();
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Redirects `left` more times, then answers "arrived".
void add_hops(FakeHttpServer& server) {
  server.route("/hop", [](const FakeRequest& r) {
    // Reads the number after "=": left=9 gives nine redirects and then the answer, ten requests in
    // all.
    int left = std::stoi(r.target.substr(r.target.find('=') + 1));
    if (left == 0) return FakeResponse::text(200, "arrived");
    return FakeResponse::redirect(302, "/hop?left=" + std::to_string(left - 1));
  });
}

}  // namespace

TEST(NetGuard, LoopbackIsJudgedOnTheTextAlone) {
  for (const char* host :
       {"localhost", "LOCALHOST", "[::1]", "::1", "127.0.0.1", "127.1.2.3", "app.localhost"})
    EXPECT_TRUE(net::is_loopback(host)) << host;
  for (const char* host : {"localhost.example.com", "0.0.0.0", "[::ffff:127.0.0.1]", "", "[]", "[[]]"})
    EXPECT_FALSE(net::is_loopback(host)) << host;
}

// Loopback hosts pass without the policy being asked; other hosts reach it lower-cased, with IPv6
// brackets kept.
TEST(NetGuard, HostPolicyDecidesOnOtherHostsOnly) {
  EXPECT_TRUE(net::host_allowed("anything.example")) << "no policy: every host is allowed";
  std::vector<std::string> asked;
  std::mutex mu;
  ScopedPolicy policy([&](std::string_view h) {
    std::lock_guard g(mu);
    asked.emplace_back(h);
    return false;
  });
  EXPECT_TRUE(net::host_allowed("LOCALHOST"));
  EXPECT_TRUE(net::check_host("[::1]", "Model download").has_value());
  auto refused = net::check_host("Blocked.Example", "Model download");
  ASSERT_FALSE(refused);
  // The message keeps the host as the caller spelled it.
  EXPECT_EQ(refused.error(), "This app does not connect to Blocked.Example. The connection was blocked.");
  EXPECT_FALSE(net::host_allowed("[2001:DB8::1]"));
  EXPECT_EQ(asked, (std::vector<std::string>{"blocked.example", "[2001:db8::1]"}));
}

// check parses the URL before testing its host; a data: URL has no host and passes, and a URL host
// reaches the policy lower-cased.
TEST(NetGuard, CheckTestsTheUrlsHost) {
  ScopedPolicy policy(refusing("blocked.example"));
  struct Case {
    const char* url;
    const char* error;  // empty: passes
  } cases[] = {
      {"foo/bar", "Invalid address: relative URL without a base"},
      {"http://", "Invalid address: empty host"},
      {"data:text/plain,hello", ""},
      {"https://allowed.example:8443/x", ""},
      {"http://127.1/", ""},
      {"ftp://BLOCKED.example:21/file",
       "This app does not connect to blocked.example. The connection was blocked."},
  };
  for (const auto& c : cases) {
    auto r = net::check(c.url, "Web page");
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.url;
  }
}

TEST(NetGuard, RedirectsStopAtTheTenthHop) {
  FakeHttpServer server;
  add_hops(server);
  auto client = build(net::client_builder("Model runtime download"));
  // Nine redirects are followed; a chain that needs ten fails with "Too many redirects.".
  EXPECT_EQ(fetch(client, server.url("/hop?left=9")), "arrived");
  EXPECT_EQ(server.request_count(), 10u);
  EXPECT_EQ(fetch(client, server.url("/hop?left=10")), "Too many redirects.");
}

// The redirect target is tested before any connection, so the refused server gets no request.
TEST(NetGuard, RedirectToARefusedHostSendsItNothing) {
  ScopedPolicy policy(refusing("blocked.example"));
  FakeHttpServer start, refused;
  refused.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "should not be reached"); });
  start.route("/", [&](const FakeRequest&) {
    // The mixed-case host is lower-cased before the policy sees it.
    return FakeResponse::redirect(302, refused.url("/", "Blocked.Example"));
  });
  auto client = build(net::client_builder("Image pack download"));
  EXPECT_EQ(fetch(client, start.url("/")),
            "This app does not connect to blocked.example. The connection was blocked.");
  EXPECT_EQ(refused.request_count(), 0u);
  // The refused server is up: the count above is the guard's doing.
  EXPECT_EQ(fetch(client, refused.url("/", "allowed.example")), "should not be reached");
}

// The release client allows ten seconds to connect and sets no overall or read-stall timeout, so
// slow replies still finish; redirects keep the same cap.
TEST(ReleaseClient, ConnectsWithinTenSecondsAndWaitsForSlowAnswers) {
  auto client = engine_core::release::http();
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->timeouts().connect, std::chrono::milliseconds(10s));
  EXPECT_FALSE(client->timeouts().overall);
  EXPECT_FALSE(client->timeouts().read_stall);

  FakeHttpServer server;
  server.route("/catalog", [](const FakeRequest&) {
    // Two chunks sent 200 ms apart, after a 300 ms delay before the reply starts.
    auto r = FakeResponse::stream({"signed ", "catalog"}, 200ms, true);
    r.delay = 300ms;
    return r;
  });
  add_hops(server);
  EXPECT_EQ(fetch(*client, server.url("/catalog")), "signed catalog");
  EXPECT_EQ(fetch(*client, server.url("/hop?left=10")), "Too many redirects.")
      << "the guard's redirect policy";
}
