// The HTTP client against fake servers on loopback: bodies, truncation, redirects, TLS
// checks, time-outs and cancellation.
#include <http/client.hpp>

#include "connection.hpp"
#include "recent_urls.hpp"

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <seams_from_environment.hpp>
#include <test_ca.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

namespace {

// Drives one coroutine to completion on a fresh io_context, spawned on a strand so its handlers
// never run at the same time. ctx.run() returns once no work is left. fut.get() then gives the
// result, or rethrows an exception the coroutine let escape.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(asio::make_strand(ctx), std::move(coro), asio::use_future);
  ctx.run();
  return fut.get();
}

// Builds from the given builder, or the default one. If building fails, it records a nonfatal test
// failure with the builder's error text, so a bad option shows up as that message.
http::Client client(http::ClientBuilder b = http::Client::builder()) {
  auto c = b.build();
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

// Sends `req` and reads the whole body (up to 1 MiB); the error of whichever step failed.
struct Outcome {
  // Stays 0 when send itself failed, which lets a case tell a failure before any answer from an
  // HTTP status.
  unsigned status = 0;
  std::string body;
  std::string error;
  http::Headers headers;
  // The address of the answer actually returned, after any redirects that were followed.
  std::string final_url;
};

// Fills the Outcome in two stages. If send fails, only error is set. Once a response exists, its
// status, headers and final URL are kept even when reading the body then fails. That is how the
// truncation cases see status 200 together with an error.
asio::awaitable<Outcome> fetch(http::Client c, http::ClientRequest req) {
  Outcome out;
  auto res = co_await c.send(std::move(req));
  if (!res) {
    out.error = res.error();
    co_return out;
  }
  out.status = res->status();
  out.headers = res->headers();
  out.final_url = res->url().href();
  // 1 << 20 is 1,048,576 bytes, the 1 MiB cap. A longer body makes read_all fail instead of
  // growing without bound.
  auto body = co_await res->read_all(1 << 20);
  if (!body)
    out.error = body.error();
  else
    out.body = *body;
  co_return out;
}

// A plain GET with every other request field left at its default, run to completion on this
// thread.
Outcome get(http::Client c, std::string url) {
  http::ClientRequest req;
  req.url = std::move(url);
  return run(fetch(std::move(c), std::move(req)));
}

http::Resolver to_loopback() {
  return [](const std::string&) -> http::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
}

}  // namespace

TEST(HttpClient, StreamedBodyReachesTheCallerInOrder) {
  FakeHttpServer server;
  std::vector<std::string> pieces;
  std::string whole;
  // Builds forty pieces of growing size. Piece i carries i*97 filler letters; for example, piece 2
  // is "piece-2", then 194 'c', then ";". The filler alone totals 97*780 = 75,660 bytes, so the
  // body spans many reads.
  for (int i = 0; i < 40; ++i) {
    pieces.push_back("piece-" + std::to_string(i) + std::string(i * 97, char('a' + i % 26)) + ";");
    whole += pieces.back();
  }
  // Both framings are tried in turn: chunked transfer encoding, then a Content-Length body. Each
  // sends its pieces with a 1 ms pause between them.
  for (bool chunked : {true, false}) {
    server.route("/stream", [&](const FakeRequest&) { return FakeResponse::stream(pieces, 1ms, chunked); });
    auto received = run([](http::Client c, std::string url) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      auto res = co_await c.get(url);
      EXPECT_TRUE(res.has_value()) << res.error();
      if (!res) co_return got;
      for (;;) {
        auto piece = co_await res->next();
        EXPECT_TRUE(piece.has_value()) << piece.error();
        // next() yields a Result holding an optional piece. An error stops the loop after being
        // recorded, and an empty optional marks the end of the body.
        if (!piece || !*piece) break;
        got.push_back(std::move(**piece));
      }
      co_return got;
    }(client(), server.url("/stream")));
    std::string joined;
    for (const auto& p : received) joined += p;
    EXPECT_EQ(joined, whole) << (chunked ? "chunked" : "with length");
    // Getting more than one piece shows next() hands data over as it arrives, rather than
    // buffering the whole body first.
    EXPECT_GT(received.size(), 1u) << "the body must arrive piece by piece, not held whole";
  }
}

// A streamed request body goes out as exactly its length: a source that ends early or
// fails fails the request, and bytes past the length are never sent.
TEST(HttpClient, StreamedRequestBodiesSendExactlyTheirLength) {
  FakeHttpServer server;
  server.route("PUT", "/up", [](const FakeRequest&) { return FakeResponse::text(201, ""); });
  struct Case {
    std::vector<std::string> pieces;  // "!" fails
    std::uint64_t length;
    std::string error;
  };
  // The cases cover four sources. The first yields exactly 6 bytes. The second offers 8 bytes, of
  // which only "ef" of the second piece may go out. The third yields an empty piece after 3 bytes,
  // which counts as its end. The fourth reports an error, whose text must become the request's
  // error unchanged.
  const Case cases[] = {
      {{"abcd", "ef"}, 6, ""},
      {{"abcd", "efgh"}, 6, ""},
      {{"abc", ""}, 6, "The request body ended after 3 of 6 bytes."},
      {{"abc", "!"}, 6, "disk gone"},
  };
  for (const auto& c : cases) {
    http::ClientRequest req;
    req.method = "PUT";
    req.url = server.url("/up");
    req.source = std::make_shared<http::BodySource>();
    req.source->length = c.length;
    // Hands out the pieces in order, then an empty string once they run out. The "!" marker
    // becomes an error instead of data.
    req.source->next = [pieces = c.pieces, i = std::size_t{0}]() mutable -> http::Result<std::string> {
      auto piece = i < pieces.size() ? pieces[i++] : std::string();
      if (piece == "!") return std::unexpected(std::string("disk gone"));
      return piece;
    };
    auto out = run(fetch(client(), std::move(req)));
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out.status, 201u);
    }
  }
  auto seen = server.requests();
  // Only the first two cases reach the server's log. Both bodies read "abcdef"; the second was
  // held to the declared 6 bytes.
  ASSERT_EQ(seen.size(), 2u) << "a short body never reaches the server as a request";
  EXPECT_EQ(seen[0].body, "abcdef");
  EXPECT_EQ(seen[1].body, "abcdef");
}

// The source claims 2^31 bytes and never runs dry, making 64 KiB per call. The request can
// therefore end only when the server stops reading. With write_stall_timeout at 200 ms, the error
// names that limit.
TEST(HttpClientTimeouts, APeerThatStopsTakingAStreamedBodyFailsAtTheWriteStall) {
  FakeHttpServer server;
  server.stall_body("/up");
  http::ClientRequest req;
  req.method = "PUT";
  req.url = server.url("/up");
  req.source = std::make_shared<http::BodySource>();
  req.source->length = 1ull << 31;
  req.source->next = [] { return http::Result<std::string>(std::string(64 * 1024, 'x')); };
  auto out = run(fetch(client(http::Client::builder().write_stall_timeout(200ms)), std::move(req)));
  EXPECT_EQ(out.error, "The server at 127.0.0.1 took nothing for 200 ms.");
}

TEST(HttpClient, BodyCutShortIsAnError) {
  FakeHttpServer server;
  struct Case {
    const char* name;
    FakeResponse response;
  };
  // Three 10-byte pieces, 30 bytes in all, with the connection cut after byte 15. That falls in
  // the middle of the second piece, for either framing.
  auto cut = [](bool chunked) {
    auto r = FakeResponse::stream({"0123456789", "0123456789", "0123456789"}, 0ms, chunked);
    r.cut_after = 15;
    return r;
  };
  // "short" is 5 bytes but the header claims 100, so the connection ends 95 bytes early.
  auto claims_more = FakeResponse::text(200, "short");
  claims_more.content_length = 100;
  Case cases[] = {{"length, closed mid-body", cut(false)},
                  {"chunked, closed before the last chunk", cut(true)},
                  {"length larger than what is sent", claims_more}};
  for (auto& c : cases) {
    server.route("/cut", [r = c.response](const FakeRequest&) { return r; });
    auto out = get(client(), server.url("/cut"));
    // The status is still 200 because the head arrived whole; only the body read fails.
    EXPECT_EQ(out.status, 200u) << c.name;
    EXPECT_EQ(out.error, "The connection to 127.0.0.1 closed before the whole response body arrived.")
        << c.name;
  }
}

// One 3000-byte piece against a 2999-byte cap. A single byte over is enough for read_all to fail,
// and the message names the cap.
TEST(HttpClient, ReadWholeStopsAtItsCap) {
  FakeHttpServer server;
  server.route("/big",
               [](const FakeRequest&) { return FakeResponse::stream({std::string(3000, 'x')}, 0ms, false); });
  auto out = run([](http::Client c, std::string url) -> asio::awaitable<std::string> {
    auto res = co_await c.get(url);
    auto body = co_await res->read_all(2999);
    co_return body ? std::string("read") : body.error();
  }(client(), server.url("/big")));
  EXPECT_EQ(out, "The response from 127.0.0.1 is larger than 2999 bytes.");
}

// The padding value alone is max_header_bytes long. With the header name, the status line and the
// other headers added, the section must exceed the limit.
TEST(HttpClient, OversizedHeaderSectionFails) {
  FakeHttpServer server;
  server.route("/", [](const FakeRequest&) {
    return FakeResponse::text(200, "ok").header("X-Padding", std::string(http::max_header_bytes, 'p'));
  });
  EXPECT_EQ(get(client(), server.url("/")).error, "The response headers from 127.0.0.1 are too large.");
}

TEST(HttpClient, CloseWithoutAnswerIsAnError) {
  FakeHttpServer server;
  server.route("/", [](const FakeRequest&) { return FakeResponse::close_without_answer(); });
  EXPECT_EQ(get(client(), server.url("/")).error,
            "The server at 127.0.0.1 closed the connection without answering.");
}

// bytes() is handed the request so it can honour Range. "bytes=4-" asks for offset 4 to the end of
// the 10-byte body, giving 206, "456789" and Content-Range 4-9 of 10.
TEST(HttpClient, RangeRequestsGetPartialContent) {
  FakeHttpServer server;
  server.route("/file", [](const FakeRequest& r) { return FakeResponse::bytes(r, "0123456789"); });
  http::ClientRequest req;
  req.url = server.url("/file");
  req.headers.set("Range", "bytes=4-");
  auto out = run(fetch(client(), req));
  EXPECT_EQ(out.status, 206u);
  EXPECT_EQ(out.body, "456789");
  EXPECT_EQ(out.headers.get("Content-Range"), "bytes 4-9/10");
}

TEST(HttpClient, RedirectsFollowTheMethodRules) {
  FakeHttpServer server;
  server.route("/target",
               [](const FakeRequest& r) { return FakeResponse::text(200, r.method + " " + r.body); });
  struct Case {
    unsigned status;
    const char* method;
    const char* seen;  // method and body at the target
  } cases[] = {
      {301, "POST", "GET "},      {302, "POST", "GET "},    {303, "POST", "GET "},    {303, "PUT", "GET "},
      {307, "POST", "POST data"}, {308, "PUT", "PUT data"}, {301, "PUT", "PUT data"},
  };
  for (const auto& c : cases) {
    // "../target" is resolved against /from/here, giving /target on the same server. final_url
    // checks that resolution.
    server.route("/from/here",
                 [&](const FakeRequest&) { return FakeResponse::redirect(c.status, "../target"); });
    http::ClientRequest req;
    req.method = c.method;
    req.url = server.url("/from/here");
    req.body = "data";
    // unchecked() is required here, because the default policy follows no redirects, as the next
    // test shows.
    auto out = run(fetch(client(http::Client::builder().redirect(http::RedirectPolicy::unchecked())), req));
    EXPECT_EQ(out.error, "") << c.status << " " << c.method;
    EXPECT_EQ(out.body, c.seen) << c.status << " " << c.method;
    EXPECT_EQ(out.final_url, server.url("/target"));
  }
  // The table's last case is 301 with PUT, which kept its body. The resent request must therefore
  // carry Content-Length 4 for "data".
  auto last = server.requests().back();
  EXPECT_EQ(last.headers.get("Content-Length"), "4") << "a kept body keeps its length";
}

// A 302 without Location comes back as the answer with its own body. A 301 under the default
// policy comes back untouched. A count of 2 shows /bare was fetched only once, directly, and never
// through the redirect.
TEST(HttpClient, RedirectWithoutLocationOrNotFollowedIsReturned) {
  FakeHttpServer server;
  server.route("/bare", [](const FakeRequest&) { return FakeResponse::text(302, "no location"); });
  server.route("/moved", [](const FakeRequest&) { return FakeResponse::redirect(301, "/bare"); });
  auto bare = get(client(), server.url("/bare"));
  EXPECT_EQ(bare.status, 302u);
  EXPECT_EQ(bare.body, "no location");
  auto kept = get(client(), server.url("/moved"));
  EXPECT_EQ(kept.status, 301u) << "none is the default";
  EXPECT_EQ(kept.headers.get("Location"), "/bare");
  EXPECT_EQ(server.request_count(), 2u);
}

// /hop?left=N redirects N times before answering "arrived". left=9 needs nine redirects and
// arrives; left=10 needs ten and fails. The cap therefore admits nine hops but not a tenth.
TEST(HttpClient, UncheckedRedirectsStopAtTheCap) {
  FakeHttpServer server;
  server.route("/hop", [](const FakeRequest& r) {
    // Reads the number after the first '=' of the request target, which includes the query.
    int n = std::stoi(r.target.substr(r.target.find('=') + 1));
    if (n == 0) return FakeResponse::text(200, "arrived");
    return FakeResponse::redirect(302, "/hop?left=" + std::to_string(n - 1));
  });
  auto follows = http::Client::builder().redirect(http::RedirectPolicy::unchecked());
  EXPECT_EQ(get(client(follows), server.url("/hop?left=9")).body, "arrived");
  EXPECT_EQ(get(client(follows), server.url("/hop?left=10")).error, "Too many redirects.");
}

TEST(HttpClient, CredentialsAndBodiesNeverFollowARedirectElsewhere) {
  FakeHttpServer home, elsewhere;
  elsewhere.fallback([](const FakeRequest&) { return FakeResponse::text(200, "elsewhere"); });
  home.route("/same", [](const FakeRequest&) { return FakeResponse::text(200, "same"); });
  // Per the table, Authorization, Cookie and Proxy-Authorization each stop a redirect, even one
  // back to the same server. A kept body (307 or 308) stops only a redirect to the other origin. A
  // 303 drops the body and may then go elsewhere.
  struct Case {
    std::string name;
    const char* method;
    std::string body;
    std::pair<const char*, const char*> header;
    unsigned status;
    bool same_origin;
    bool followed;
    std::string body_seen;  // when followed
  } cases[] = {
      {"bearer", "GET", "", {"Authorization", "Bearer secret"}, 307, false, false, ""},
      {"bearer at home", "GET", "", {"Authorization", "Bearer secret"}, 307, true, false, ""},
      {"cookie", "GET", "", {"Cookie", "session=1"}, 302, false, false, ""},
      {"proxy", "GET", "", {"Proxy-Authorization", "Basic eDp5"}, 301, false, false, ""},
      {"body kept", "POST", R"({"refresh_token":"rt"})", {"X-Other", "1"}, 307, false, false, ""},
      {"body kept at home", "POST", "{}", {"X-Other", "1"}, 308, true, true, "same"},
      {"body dropped", "POST", "{}", {"X-Other", "1"}, 303, false, true, "elsewhere"},
      {"plain", "GET", "", {"X-Other", "1"}, 307, false, true, "elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = c.same_origin ? home.url("/same") : elsewhere.url("/");
    // Captures c and target by reference. This is fine only because the handler runs inside this
    // iteration's fetch.
    home.route("/start", [&](const FakeRequest&) { return FakeResponse::redirect(c.status, target); });
    // The count taken before the request lets the cases that are not followed prove the other
    // server received nothing new.
    auto before = elsewhere.request_count();
    http::ClientRequest req;
    req.method = c.method;
    req.url = home.url("/start");
    req.body = c.body;
    req.headers.set(c.header.first, c.header.second);
    auto out = run(fetch(client(http::Client::builder().redirect(http::RedirectPolicy::unchecked())), req));
    EXPECT_EQ(out.error, "");
    if (c.followed) {
      EXPECT_EQ(out.body, c.body_seen);
    } else {
      // When the redirect is not followed, the caller gets the 3xx itself, and final_url stays at
      // /start.
      EXPECT_EQ(out.status, c.status) << "the redirect itself is the answer";
      EXPECT_EQ(out.final_url, home.url("/start"));
      EXPECT_EQ(elsewhere.request_count(), before) << "the other origin saw the request";
    }
  }
}

// Installs the test CA file as an extra trust root before each HTTPS test and clears it
// afterwards, so that trust never carries into later tests.
class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override { http::set_extra_ca_file(ca.ca_file().string()); }
  void TearDown() override { http::set_extra_ca_file(std::nullopt); }
  test_support::TestCa ca;
};

// The cases cover a matching name, a matching IP, a different name, a name certificate where an IP
// was asked for, and a self-signed certificate. The text after the colon is the verifier's reason.
TEST_F(HttpsClient, AcceptsOnlyACertificateForTheRequestedName) {
  struct Case {
    const char* name;
    test_support::IssuedCert cert;
    const char* host;
    const char* error;  // empty: accepted
  } cases[] = {
      {"name from the CA", ca.issue({"api.zorvelle.test"}), "api.zorvelle.test", ""},
      {"IP from the CA", ca.issue({"127.0.0.1"}), "127.0.0.1", ""},
      {"other name", ca.issue({"other.zorvelle.test"}), "api.zorvelle.test",
       "The certificate of api.zorvelle.test was not accepted: hostname mismatch."},
      {"name where an IP is asked", ca.issue({"localhost"}), "127.0.0.1",
       "The certificate of 127.0.0.1 was not accepted: IP address mismatch."},
      {"self-signed", test_support::TestCa::self_signed({"api.zorvelle.test"}), "api.zorvelle.test",
       "The certificate of api.zorvelle.test was not accepted: self-signed certificate."},
  };
  for (auto& c : cases) {
    FakeHttpServer server(c.cert);
    server.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "secure"); });
    // The chosen host goes into the URL, while to_loopback sends the connection to 127.0.0.1. Only
    // the certificate decides the outcome.
    auto out = get(client(http::Client::builder().resolver(to_loopback())), server.url("/", c.host));
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.body, *c.error ? "" : "secure") << c.name;
    if (*c.error) {
      // A refused certificate must fail before any HTTP request is written, so the server records
      // none.
      EXPECT_EQ(server.request_count(), 0u) << c.name;
    }
  }
}

// The URL uses mixed case, but the Host header the server sees is lowercase with the port
// appended, and the certificate for the lowercase name is accepted.
TEST_F(HttpsClient, SendsTheNameForVirtualHosting) {
  FakeHttpServer server(ca.issue({"api.zorvelle.test"}));
  server.route(
      "/", [](const FakeRequest& r) { return FakeResponse::text(200, std::string(*r.headers.get("Host"))); });
  auto out =
      get(client(http::Client::builder().resolver(to_loopback())), server.url("/", "API.zorvelle.test"));
  EXPECT_EQ(out.body, "api.zorvelle.test:" + std::to_string(server.port()));
}

// The test CA can be trusted two ways: through set_extra_ca_file, or through the variable read by
// install_test_seams_from_environment. With neither, the chain fails as "unable to get local
// issuer certificate".
TEST(HttpsTrust, TheTestCaIsTrustedOnlyThroughTheSeam) {
  test_support::TestCa ca;
  FakeHttpServer server(ca.issue({"127.0.0.1"}));
  server.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "secure"); });
  auto fetch_with = [&](bool in_process, bool variable) {
    http::set_extra_ca_file(in_process ? std::optional(ca.ca_file().string()) : std::nullopt);
    // The variable is set only around the install call and unset right after. Trust then comes
    // from what the install read, not from the variable still being present.
    if (variable) {
      ::setenv("ZORVELLE_TEST_EXTRA_CA_FILE", ca.ca_file().c_str(), 1);
      test_support::install_test_seams_from_environment();
      ::unsetenv("ZORVELLE_TEST_EXTRA_CA_FILE");
    }
    auto out = get(client(), server.url("/"));
    // Both routes of trust are undone after each fetch, so the next call starts with none.
    http::set_extra_ca_file(std::nullopt);
    test_support::remove_name_seams();
    return out.error.empty() ? out.body : out.error;
  };
  EXPECT_EQ(fetch_with(true, false), "secure");
  EXPECT_EQ(fetch_with(false, true), "secure");
  EXPECT_EQ(fetch_with(false, false),
            "The certificate of 127.0.0.1 was not accepted: unable to get local issuer certificate.");
}

// The same truncation as over plain HTTP, but through TLS: 500 of 1000 bytes, then a close. The
// wording must match the plain case.
TEST_F(HttpsClient, BodyCutShortIsAnError) {
  FakeHttpServer server(ca.issue({"127.0.0.1"}));
  server.route("/", [](const FakeRequest&) {
    auto r = FakeResponse::stream({std::string(1000, 'x')}, 0ms, false);
    r.cut_after = 500;
    return r;
  });
  EXPECT_EQ(get(client(), server.url("/")).error,
            "The connection to 127.0.0.1 closed before the whole response body arrived.");
}

TEST(HttpClientTimeouts, SilentServerFailsWithTheLimitThatApplies) {
  FakeHttpServer server;
  server.route("/silent", [](const FakeRequest&) { return FakeResponse::never_answer(); });
  // The head and the first bytes arrive, then the server hangs after 10 bytes. This exercises a
  // stall in the middle of the body rather than before the head.
  server.route("/stalls", [](const FakeRequest&) {
    auto r = FakeResponse::stream({"first part", "never sent"}, 0ms, true);
    r.hang_after = 10;
    return r;
  });
  // Each Timeouts sets a single limit: overall bounds the whole request at 300 ms, and read_stall
  // allows 150 ms of silence. The table expects the error to name whichever limit is set, both
  // when nothing arrives and when the body stalls.
  http::Timeouts overall, stall;
  overall.overall = 300ms;
  stall.read_stall = 150ms;
  struct Case {
    const char* path;
    http::Timeouts limits;
    const char* error;
  } cases[] = {
      {"/silent", overall, "The request to 127.0.0.1 timed out."},
      {"/silent", stall, "The server at 127.0.0.1 sent nothing for 150 ms."},
      {"/stalls", stall, "The server at 127.0.0.1 sent nothing for 150 ms."},
      {"/stalls", overall, "The request to 127.0.0.1 timed out."},
  };
  for (const auto& c : cases) {
    http::ClientRequest req;
    req.url = server.url(c.path);
    req.timeouts = c.limits;
    EXPECT_EQ(run(fetch(client(), req)).error, c.error) << c.path;
  }
}

// The same 150 ms connect limit must fail against the stalled listener, yet still allow an answer
// that comes 400 ms after connecting. This shows the limit ends once the connection is made.
TEST(HttpClientTimeouts, ConnectionTimeoutCoversOnlyTheConnection) {
  test_support::StalledListener stalled;
  auto c = client(http::Client::builder().connect_timeout(150ms));
  EXPECT_EQ(get(c, "http://127.0.0.1:" + std::to_string(stalled.port()) + "/").error,
            "Connecting to 127.0.0.1 timed out.");
  FakeHttpServer slow;
  slow.route("/", [](const FakeRequest&) {
    auto r = FakeResponse::text(200, "late but whole");
    r.delay = 400ms;
    return r;
  });
  EXPECT_EQ(get(c, slow.url("/")).body, "late but whole");
}

TEST(HttpClient, CancellingTheCallerClosesTheCall) {
  FakeHttpServer server;
  server.route("/silent", [](const FakeRequest&) { return FakeResponse::never_answer(); });
  auto winner = run([](http::Client c, std::string url) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // The || operator runs the request and a 100 ms timer together and returns a variant for
    // whichever finishes first, cancelling the other. Index 1 means the timer won.
    auto r = co_await (c.get(url) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }(client(), server.url("/silent")));
  EXPECT_EQ(winner, 1u);
  // The server may notice the close only after the coroutine has returned, so the check is retried
  // rather than made once.
  EXPECT_TRUE(test_support::eventually([&] { return server.open_connections() == 0; }))
      << "the cancelled call must close its connection";
}

TEST(HttpClient, AFailedBodyStaysFailed) {
  FakeHttpServer server;
  server.route("/", [](const FakeRequest&) {
    auto r = FakeResponse::stream({"abc", "def"}, 0ms, false);
    r.cut_after = 4;
    return r;
  });
  auto errors = run([](http::Client c, std::string url) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    auto res = co_await c.get(url);
    // The body is "abcdef" with a declared length, cut after 4 bytes. The loop asks up to 10 times
    // and stops after collecting two errors or end markers. The second answer must repeat the
    // first error.
    for (int i = 0; i < 10 && errors.size() < 2; ++i) {
      auto piece = co_await res->next();
      if (!piece)
        errors.push_back(piece.error());
      else if (!*piece)
        errors.push_back("end");
    }
    co_return errors;
  }(client(), server.url("/")));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], errors[0]) << "asking again must not look like the end of the body";
}

TEST(HttpClient, RefusesHeadersThatWouldForgeOthers) {
  FakeHttpServer server;
  http::ClientRequest req;
  req.url = server.url("/");
  // A CR LF inside the value would start a new header line. The client must refuse before
  // connecting, as the zero request count shows.
  req.headers.set("Authorization", "Bearer x\r\nX-Injected: yes");
  EXPECT_EQ(run(fetch(client(), req)).error, "The header Authorization holds a line break.");
  EXPECT_EQ(server.request_count(), 0u);
}

// Parsed addresses are kept per thread for the local runtime's sake; one that may hold a
// secret (a bot's token in its path, a user part, a query) is not kept past its request.
TEST(HttpClient, KeepsParsedOnlyLocalAddressesWithoutSecrets) {
  struct Case {
    std::string url;
    bool kept;
  } cases[] = {
      {"http://127.0.0.1:48500/v1/chat/completions", true},
      {"http://127.9.9.9/api/chat", true},
      {"http://[::1]:48500/api/chat", true},
      {"http://localhost:48500/api/chat", true},
      {"https://api.telegram.org/bot123456:AAHx-secret/getUpdates", false},
      {"https://api.example.com/v1/chat/completions", false},
      {"http://8.8.8.8/x", false},
      {"http://[2606:4700::1111]/x", false},
      {"http://user:pw@127.0.0.1/x", false},
      {"http://127.0.0.1/x?key=secret", false},
      {"http://127.0.0.1/x#secret", false},
  };
  // With the flag false, an address is kept only when its host is loopback (a 127 address, ::1 or
  // localhost) and it has no user part, query or fragment. With the flag true, nothing is kept.
  for (const auto& c : cases) {
    http::detail::RecentUrls recent;
    ASSERT_TRUE(recent.parse(c.url, false).has_value()) << c.url;
    EXPECT_EQ(recent.holds(c.url), c.kept) << c.url;
    http::detail::RecentUrls told;
    ASSERT_TRUE(told.parse(c.url, true).has_value()) << c.url;
    EXPECT_FALSE(told.holds(c.url)) << c.url << " was said to hold a secret";
  }

  // A bot's address on loopback (where tests and local proxies put it): the request says so.
  FakeHttpServer server;
  server.fallback([](const FakeRequest&) { return FakeResponse::text(200, "{}"); });
  http::ClientRequest bot;
  bot.url = server.url("/bot123456:AAHx-secret/getUpdates");
  // The path holds a token-like segment on a loopback server. secret_in_address keeps it out of
  // the per-thread store, while the plain runtime address sent afterwards is kept.
  bot.secret_in_address = true;
  EXPECT_EQ(run(fetch(client(), bot)).status, 200);
  // recent_urls() is the calling thread's store, and run executes the coroutine on this thread
  // through ctx.run(), so the check sees what the send kept.
  EXPECT_FALSE(http::detail::recent_urls().holds(bot.url));
  const auto runtime = server.url("/v1/chat/completions");
  EXPECT_EQ(get(client(), runtime).status, 200);
  EXPECT_TRUE(http::detail::recent_urls().holds(runtime)) << "the thread that sent it keeps it";
}

TEST(HttpClient, RefusesWhatIsNotAnHttpAddress) {
  EXPECT_EQ(get(client(), "foo/bar").error, "Invalid address: relative URL without a base");
  EXPECT_EQ(get(client(), "ftp://127.0.0.1/x").error,
            "The address ftp://127.0.0.1/x is not an http or https address.");
}

TEST_F(HttpsClient, PinnedClientReachesOnlyTheCheckedAddresses) {
  FakeHttpServer endpoint(ca.issue({"api.zorvelle.test"}));
  endpoint.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "pinned"); });
  FakeHttpServer elsewhere(ca.issue({"api.zorvelle.test"}));  // where a second lookup would lead
  elsewhere.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "rebound"); });
  auto port = std::to_string(endpoint.port());
  // The name service now says ::1; the pin still holds the checked loopback address.
  auto rebound = [](const std::string&) -> http::Result<std::vector<std::string>> {
    return std::vector<std::string>{"::1"};
  };
  auto pinned = client(http::Client::builder().resolver(rebound).pin("api.zorvelle.test", {"127.0.0.1"}));
  EXPECT_EQ(get(pinned, endpoint.url("/", "api.zorvelle.test")).body, "pinned");
  EXPECT_EQ(get(pinned, endpoint.url("/", "other.zorvelle.test")).error,
            "The request to other.zorvelle.test was refused: only api.zorvelle.test may be reached.");
  EXPECT_EQ(get(pinned, endpoint.url("/", "127.0.0.1")).error,
            "The request to 127.0.0.1 was refused: only api.zorvelle.test may be reached.");
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // The certificate is still checked against the name, not the pinned address.
  FakeHttpServer wrong(ca.issue({"127.0.0.1"}));
  auto out = get(client(http::Client::builder().pin("api.zorvelle.test", {"127.0.0.1"})),
                 wrong.url("/", "api.zorvelle.test"));
  EXPECT_EQ(out.error, "The certificate of api.zorvelle.test was not accepted: hostname mismatch.");
}

TEST_F(HttpsClient, TestSeamsResolveNamesAndDialLoopbackInstead) {
  FakeHttpServer first(ca.issue({"api.zorvelle.test"}));
  first.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "first"); });
  FakeHttpServer later(ca.issue({"api.zorvelle.test"}));
  later.route("/", [](const FakeRequest&) { return FakeResponse::text(200, "later"); });
  // The public-looking address stands for the first fake; later lookups lead to loopback.
  ::setenv(test_support::kHostsVariable, "api.zorvelle.test=93.184.216.34>127.0.0.1;gone.zorvelle.test=", 1);
  // The dial rules send the public-looking address and port to the first fake. They then send
  // loopback at the first fake's port on to the later fake. The first request therefore answers
  // "first" and the next one "later".
  auto dial = "93.184.216.34:" + std::to_string(first.port()) + "=127.0.0.1:" + std::to_string(first.port()) +
              ";127.0.0.1:" + std::to_string(first.port()) + "=127.0.0.1:" + std::to_string(later.port());
  ::setenv(test_support::kDialVariable, dial.c_str(), 1);
  test_support::install_test_seams_from_environment();
  auto url = first.url("/", "api.zorvelle.test");
  EXPECT_EQ(get(client(), url).body, "first");
  EXPECT_EQ(get(client(), url).body, "later");
  // The empty mapping for this name makes the lookup fail with the system's not-found wording.
  EXPECT_EQ(get(client(), first.url("/", "gone.zorvelle.test")).error,
            "The host gone.zorvelle.test could not be found: Name or service not known.");
  // Removes the seams and the variables so that later tests resolve and dial normally.
  test_support::remove_name_seams();
  ::unsetenv(test_support::kHostsVariable);
  ::unsetenv(test_support::kDialVariable);
}

// With nobody listening on a loopback port of the ephemeral range, a connect may be given
// that very port as its source and join the socket to itself. Such a connection is refused.
TEST(HttpClientConnect, ASocketJoinedToItselfCountsAsRefused) {
  // Builds an IPv4 loopback address with the port in network byte order.
  auto loopback = [](std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  };
  // Reads back the local port the system bound the socket to.
  auto port_of = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  };
  // Binding to port 0 lets the system pick a free port. Connecting the socket to its own address
  // then completes as a simultaneous open, which connected_to_itself must detect.
  int self = ::socket(AF_INET, SOCK_STREAM, 0);
  auto any = loopback(0);
  ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  auto itself = loopback(port_of(self));
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&itself), sizeof itself), 0);
  EXPECT_TRUE(http::detail::connected_to_itself(self));

  // A real listener and client have different local and peer ports, so this pair must not be
  // reported as joined to itself.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  auto to_server = loopback(port_of(server));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to_server), sizeof to_server), 0);
  EXPECT_FALSE(http::detail::connected_to_itself(client));
  for (int fd : {self, server, client}) ::close(fd);
}
