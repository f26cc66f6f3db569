// The server and router together, in-process over loopback.
#include <http/extract.hpp>
#include <http/router.hpp>
#include <io/notify.hpp>
#include <io/sanitized.hpp>

#include <engine_process.hpp>
#include <http_client.hpp>
#include <in_process_server.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <tuple>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using test_support::HttpConn;
using test_support::request_text;

// Fields the /record route fills from a JSON body; both must be present for a request to succeed.
struct Rec {
  std::string name;
  int count = 0;
};
// Found by nlohmann's lookup for conversions and used by http::json_record. `at` throws when a key
// is missing and `get_to` throws when the type differs; the test expects both cases,
// {"name":1,...} and {"name":"a"}, to be answered 422.
void from_json(const nlohmann::json& j, Rec& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

// Counts live guards so a test can see each one released exactly once.
struct Probe {
  // Guards alive right now; goes back to zero once every guard is gone.
  std::atomic<int> live{0};
  // Guards destroyed so far; it only grows. With `live`, it shows whether one guard was released
  // exactly once (released == 1, live == 0) or never.
  std::atomic<int> released{0};
};
// Tied to a scope or an owning object: construction adds one to `live`, and destruction takes one
// from `live` and adds one to `released`. Where it is released shows what the server destroyed and
// when.
struct Held {
  explicit Held(Probe* p) : p(p) { ++p->live; }
  ~Held() {
    --p->live;
    ++p->released;
  }
  Probe* p;
};

// Yields "first", then waits for ever, holding a guard.
class EndlessStream : public http::BodyStream {
 public:
  // The stream owns its guard, so the guard goes when the server drops the stream object, not when
  // the handler returns.
  EndlessStream(Probe* p, io::Notify* never) : held_(p), never_(never) {}
  // The first call yields one line. Every later call waits on `never_`, which no test notifies, so
  // the stream never ends by itself; only cancelling or destroying it ends the wait.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::string("first\n");
    }
    co_await never_->wait();
    co_return std::nullopt;
  }

 private:
  Held held_;
  io::Notify* never_;
  bool sent_ = false;
};

// Every route in these tests answers 200 with a plain-text body built by this helper.
Response text(std::string s) { return Response::text(200, std::move(s)); }

// The members are declared in this order so that `probe_` and `never_` are built before `server_`
// and destroyed after it. Handlers that point at them stay valid while the server shuts down and
// cancels them.
class ServerTest : public ::testing::Test {
 protected:
  // make_router captures `this` to reach `probe_` and `never_`; those are already constructed here
  // because they are declared earlier.
  ServerTest() : server_(make_router()) {}

  http::Handler make_router() {
    http::Router r;
    // Both this literal and the {id} pattern below match /a/literal. The table expects the literal
    // to win.
    r.get("/a/literal", [](Request) -> asio::awaitable<Response> { co_return text("literal"); });
    // The parameter is decoded only after matching: /a/x%2F..%00y reaches here as one segment
    // holding a slash, dots and a NUL byte.
    r.get("/a/{id}",
          [](Request q) -> asio::awaitable<Response> { co_return text("param:" + q.params["id"]); });
    // Matched only with exactly one segment between /a/ and /x, so /a/b/x gives id "b".
    r.get("/a/{id}/x",
          [](Request q) -> asio::awaitable<Response> { co_return text("param-x:" + q.params["id"]); });
    // A catch-all taking the rest of the path, decoded. /files/ with nothing after it is expected
    // to get 404, not an empty `path`.
    r.get("/files/{*path}",
          [](Request q) -> asio::awaitable<Response> { co_return text("rest:" + q.params["path"]); });
    r.post("/models/pull", [](Request) -> asio::awaitable<Response> { co_return text("pull"); });
    r.del("/models/{id}",
          [](Request q) -> asio::awaitable<Response> { co_return text("delete:" + q.params["id"]); });
    // GET here and PUT below on the same path. A POST is expected to get 405 with allow "GET,
    // HEAD, PUT", so a GET route answers HEAD too.
    r.get("/both", [](Request) -> asio::awaitable<Response> { co_return text("get"); });
    r.put("/both", [](Request) -> asio::awaitable<Response> { co_return text("put"); });
    // Matches every method; the answer echoes the method, for example "PATCH".
    r.any("/proxy/{*path}", [](Request q) -> asio::awaitable<Response> { co_return text(q.method); });
    // Answers with the number of body bytes buffered, so a body of "abc" gives "3".
    auto size = [](Request q) -> asio::awaitable<Response> { co_return text(std::to_string(q.body.size())); };
    // /small keeps the default body limit, which refuses 3 MiB with 413. /big raises its own limit
    // to 4 MiB and so accepts it.
    r.post("/small", size);
    r.post("/big", size);
    r.body_limit("/big", 4 * 1024 * 1024);
    // Reads its body piece by piece: "<total> <pieces> <largest piece>".
    r.put("/pieces", [](Request q) -> asio::awaitable<Response> {
      // Totals for the answer "<total> <pieces> <largest>"; a request without a body leaves all
      // three at zero.
      std::size_t total = 0, pieces = 0, largest = 0;
      for (;;) {
        // Asks for up to 8 MiB, more than the route's 4 MiB limit. The test expects the limit and
        // the piece bound to hold anyway.
        auto piece = co_await q.read_piece(8 * 1024 * 1024);
        if (!piece) co_return http::body_error_response(piece.error());
        // An empty piece marks the end of the body, so it is never counted.
        if (piece->empty()) break;
        total += piece->size();
        ++pieces;
        largest = std::max(largest, piece->size());
      }
      co_return text(std::to_string(total) + " " + std::to_string(pieces) + " " + std::to_string(largest));
    });
    // Set on the path after the route: this route reads its body as it arrives, within 4 MiB,
    // instead of having it buffered.
    r.body_limit("/pieces", 4 * 1024 * 1024);
    r.stream_body("/pieces");
    r.post("/record", [](Request q) -> asio::awaitable<Response> {
      // On refusal, the error is itself a ready plain-text Response (415, 400 or 422) and is
      // returned as it stands.
      auto rec = http::json_record<Rec>(q);
      if (!rec) co_return std::move(rec.error());
      co_return text(rec->name + "=" + std::to_string(rec->count));
    });
    r.get("/query", [](Request q) -> asio::awaitable<Response> {
      // Only the listed keys are checked. A key among them given twice is refused with 400, while
      // repeats of any other key, like `other`, are left alone.
      auto f = http::query_fields(q, {"app", "nonce"});
      if (!f) co_return std::move(f.error());
      co_return text((*f)["app"] + "|" + (*f)["nonce"]);
    });
    r.get("/throws", [](Request) -> asio::awaitable<Response> {
      // The server is expected to turn the exception into a 500 and keep the connection for the
      // next request.
      throw std::runtime_error("boom");
      co_return text("unreachable");
    });
    // The guard lives in the coroutine frame, and `never_` is never notified. The frame is
    // destroyed, and the guard released, only when the server cancels the handler.
    r.get("/wait", [this](Request) -> asio::awaitable<Response> {
      Held h(&probe_);
      co_await never_.wait();
      co_return text("woke");
    });
    // The handler returns at once; the guard lives on inside the stream it hands to the server.
    r.get("/stream", [this](Request) -> asio::awaitable<Response> {
      Response res;
      res.headers.set("content-type", "text/plain");
      res.stream = std::make_shared<EndlessStream>(&probe_, &never_);
      co_return res;
    });
    // build() is called on an rvalue, so the router is given up to make the handler.
    return std::move(r).build();
  }

  // Opens a fresh connection for each call, so one case cannot affect the next through connection
  // state.
  test_support::HttpResponse call(std::string_view method, std::string_view target,
                                  std::string_view body = {}, test_support::HeaderList headers = {}) {
    // Put first so that every request carries a host header, which HTTP/1.1 requires; callers add
    // only their own headers.
    headers.insert(headers.begin(), {"host", "x"});
    return test_support::http_call(server_.port(), method, target, headers, body);
  }

  Probe probe_;
  io::Notify never_;
  test_support::InProcessServer server_;
};

// The table covers these rules: a literal beats a parameter; escapes are decoded after matching,
// so %2F never splits a segment; a trailing slash, letter case and a bare / give 404; a known path
// with the wrong method gives 405 listing its methods; a malformed or non-UTF-8 escape gives 400.
TEST_F(ServerTest, MatchesTheMostSpecificPatternAndNeverFallsBack) {
  using namespace std::literals;
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string_view body;  // "*": any plain-text message
    const char* allow;      // expected `allow` header, or nullptr for none
  } cases[] = {
      {"GET", "/a/literal", 200, "literal", nullptr},
      {"GET", "/a/other", 200, "param:other", nullptr},
      {"GET", "/a/x%2F..%00y?q=1", 200, "param:x/..\0y"sv, nullptr},
      {"GET", "/a/b/x", 200, "param-x:b", nullptr},
      {"GET", "/files/one/two%20three", 200, "rest:one/two three", nullptr},
      {"GET", "/files/", 404, "", nullptr},
      {"GET", "/a/literal/", 404, "", nullptr},
      {"GET", "/A/literal", 404, "", nullptr},
      {"GET", "/", 404, "", nullptr},
      {"GET", "/nothing/here", 404, "", nullptr},
      {"DELETE", "/models/pull", 405, "", "POST"},
      {"GET", "/models/pull", 405, "", "POST"},
      {"DELETE", "/models/m1", 200, "delete:m1", nullptr},
      {"PUT", "/a/literal", 405, "", "GET, HEAD"},
      {"POST", "/both", 405, "", "GET, HEAD, PUT"},
      {"PATCH", "/proxy/x/y", 200, "PATCH", nullptr},
      {"GET", "/a/%zz", 400, "*", nullptr},
      {"GET", "/a/%C3%28", 400, "*", nullptr},
      {"GET", "/a/%4", 400, "*", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // "*" marks answers whose text is not fixed, so only the plain-text type and a non-empty
    // message are checked.
    if (c.body == "*") {
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(res.body.empty());
    } else {
      EXPECT_EQ(res.body, c.body);
    }
    // An allow header is expected only on 405 answers and absent on every other status.
    EXPECT_EQ(res.header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
  }
}

// The GET body "literal" is 7 bytes, so the HEAD answer announces length 7 while sending none.
TEST_F(ServerTest, HeadAnswersLikeGetWithoutABody) {
  HttpConn c(server_.port());
  c.send(request_text("HEAD", "/a/literal", {{"host", "x"}}));
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "7");
  EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
  // The same connection goes on: no stray body bytes came after the head.
  c.send(request_text("GET", "/a/literal", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().body, "literal");
}

TEST_F(ServerTest, BodyLimitsHoldPerPath) {
  // 3 MiB is over the default limit of /small and under the 4 MiB limit given to /big.
  const std::string three_mib(3 * 1024 * 1024, 'x');
  EXPECT_EQ(call("POST", "/small", three_mib).status, 413);
  auto big = call("POST", "/big", three_mib);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::to_string(three_mib.size()));

  // A chunked body is cut at the limit.
  HttpConn c(server_.port());
  c.send("POST /small HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n");
  std::string chunk(1024 * 1024, 'y');
  char size_line[32];
  // The chunk size in hex: 1 MiB gives "100000". Three chunks make 3 MiB, over the limit of
  // /small.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // A send can fail once the server has refused and closed mid-body, so the loop stops at the
  // first failure.
  for (int i = 0; i < 3; ++i)
    if (!c.send(size_line + chunk + "\r\n")) break;
  c.send("0\r\n\r\n");
  auto res = c.read_response();
  EXPECT_EQ(res.status, 413);
  // Rest of the body was never read, so the connection cannot go on and the server closes it.
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, AStreamedRouteReadsItsBodyInBoundedPiecesUpToItsLimit) {
  // Splits the route's answer "<total> <pieces> <largest>" into its three numbers.
  auto counts = [](const std::string& answer) {
    std::size_t total = 0, pieces = 0, largest = 0;
    std::istringstream(answer) >> total >> pieces >> largest;
    return std::tuple{total, pieces, largest};
  };
  const std::string three_mib(3 * 1024 * 1024, 'x');
  auto res = call("PUT", "/pieces", three_mib);
  ASSERT_EQ(res.status, 200) << res.body;
  auto [total, pieces, largest] = counts(res.body);
  EXPECT_EQ(total, three_mib.size());
  // 3 MiB arriving in at least three pieces shows the body was handed over in parts, not all at
  // once.
  EXPECT_GE(pieces, 3u);
  // No piece may be larger than kBodyPiece plus 128 KiB, whatever size the handler asked for.
  EXPECT_LE(largest, http::kBodyPiece + 128 * 1024);

  // No body: the first piece read is empty, so all three counts stay 0.
  EXPECT_EQ(call("PUT", "/pieces").body, "0 0 0");
  // The route's limit holds, whatever the handler asks for: declared, and cut while chunked.
  EXPECT_EQ(call("PUT", "/pieces", std::string(5 * 1024 * 1024, 'y')).status, 413);
  HttpConn c(server_.port());
  c.send("PUT /pieces HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n");
  const std::string chunk(1024 * 1024, 'z');
  for (int i = 0; i < 5; ++i)
    if (!c.send("100000\r\n" + chunk + "\r\n")) break;
  c.send("0\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 413);
}

TEST_F(ServerTest, OversizedContentLengthIsRefusedUnread) {
  HttpConn c(server_.port());
  // Only the head is sent: the answer must not wait for the 3 MiB announced.
  c.send("POST /small HTTP/1.1\r\nhost: x\r\ncontent-length: 3145728\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 413);
}

// Statuses by case: no JSON content type gives 415, unparseable text or invalid UTF-8 gives 400, a
// wrong type or missing field gives 422. The media type is matched case-insensitively with
// parameters allowed, and unknown fields are ignored.
TEST_F(ServerTest, JsonRecordRefusalsArePlainText) {
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* answer;  // nullptr: any plain-text message
  } cases[] = {
      {nullptr, R"({"name":"a","count":1})", 415, nullptr},
      {"text/plain", R"({"name":"a","count":1})", 415, nullptr},
      {"application/json", "{bad", 400, nullptr},
      {"application/json", "\"\xff\"", 400, nullptr},
      {"application/json", R"({"name":1,"count":1})", 422, nullptr},
      {"application/json", R"({"name":"a"})", 422, nullptr},
      {"application/json", R"({"name":"a","count":2})", 200, "a=2"},
      {"Application/JSON; charset=utf-8", R"({"name":"b","count":3,"extra":true})", 200, "b=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test_support::HeaderList headers;
    if (c.content_type) headers.emplace_back("content-type", c.content_type);
    auto res = call("POST", "/record", c.body, headers);
    EXPECT_EQ(res.status, c.status);
    // Every answer, refusals included, is checked for the plain-text content type.
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    if (c.answer)
      EXPECT_EQ(res.body, c.answer);
    else
      EXPECT_FALSE(res.body.empty());
  }
}

TEST_F(ServerTest, QueryRefusesARepeatedKeyItReads) {
  // In the query, %20 and + both decode to a space. `other` is repeated but never read, so it does
  // not cause a refusal.
  EXPECT_EQ(call("GET", "/query?app=a%20b&nonce=n+1&other=1&other=2").body, "a b|n 1");
  auto twice = call("GET", "/query?app=a&app=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  HttpConn c(server_.port());
  // All three requests go out in one write. The answers must come back in request order, and "3"
  // is the size of the body "abc".
  c.send(request_text("GET", "/a/one", {{"host", "x"}}) +
         request_text("POST", "/small", {{"host", "x"}}, "abc") +
         request_text("GET", "/a/two", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().body, "param:one");
  EXPECT_EQ(c.read_response().body, "3");
  EXPECT_EQ(c.read_response().body, "param:two");
}

TEST_F(ServerTest, AnUnreadBodyDoesNotBreakTheNextRequest) {
  HttpConn c(server_.port());
  // 405 before any handler reads the body: its bytes must not be taken for a request.
  c.send(request_text("PUT", "/a/literal", {{"host", "x"}}, "GET /a/evil HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_response().status, 405);
  c.send(request_text("GET", "/a/literal", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().body, "literal");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  // "{}" is a placeholder for the target. The announced 3-byte body is sent only after an interim
  // 100 arrives.
  const std::string head = "POST {} HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 3\r\n\r\n";
  auto with_target = [&](std::string target) {
    auto text = head;
    return text.replace(text.find("{}"), 2, target);
  };
  {
    HttpConn c(server_.port());
    c.send(with_target("/small"));
    // The 100 comes before any body byte has been sent, and the final answer follows once "abc" is
    // sent.
    EXPECT_EQ(c.read_response(true).status, 100);
    c.send("abc");
    auto res = c.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "3");
  }
  {
    // Refused before the body is read: no 100, and the connection is not reused.
    HttpConn c(server_.port());
    // No POST route exists for /a/literal, so it is refused from the head alone. The body is never
    // sent, hence the close.
    c.send(with_target("/a/literal"));
    auto res = c.read_response();
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndTheConnectionSurvives) {
  HttpConn c(server_.port());
  c.send(request_text("GET", "/throws", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().status, 500);
  c.send(request_text("GET", "/a/literal", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().status, 200);
}

// The inner scope closes the connection while the handler waits.
TEST_F(ServerTest, ClientLeavingCancelsAWaitingHandlerOnce) {
  {
    HttpConn c(server_.port());
    c.send(request_text("GET", "/wait", {{"host", "x"}}));
    // Wait until the handler has taken its guard, so the close comes while it is waiting.
    ASSERT_TRUE(test_support::eventually([&] { return probe_.live.load() == 1; }));
  }
  // After the client leaves, the handler is cancelled and its guard destroyed exactly once.
  EXPECT_TRUE(test_support::eventually([&] { return probe_.released.load() == 1; }));
  EXPECT_EQ(probe_.live.load(), 0);
}

TEST_F(ServerTest, ClientLeavingEndsAStreamOnce) {
  {
    HttpConn c(server_.port());
    c.send(request_text("GET", "/stream", {{"host", "x"}}));
    // A stream with no length is sent chunked. Its first line arrives, then next() waits for ever.
    auto head = c.read_head();
    EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    EXPECT_EQ(c.read_until("\n"), "first\n");
  }
  // Closing the connection drops the stream while it waits inside next(), which releases the guard
  // it owns.
  EXPECT_TRUE(test_support::eventually([&] { return probe_.released.load() == 1; }));
  EXPECT_EQ(probe_.live.load(), 0);
}

TEST_F(ServerTest, HeadOfAStreamSendsNoBodyAndDropsTheStream) {
  HttpConn c(server_.port());
  c.send(request_text("HEAD", "/stream", {{"host", "x"}}));
  // The stream is never read for a HEAD. It is dropped, releasing its guard, and the connection
  // goes on with the next request.
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(test_support::eventually([&] { return probe_.released.load() == 1; }));
  c.send(request_text("GET", "/a/literal", {{"host", "x"}}));
  EXPECT_EQ(c.read_response().body, "literal");
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  HttpConn c(server_.port());
  // A single 20000-byte header field is over the server's header limit, so the request gets 431
  // and the connection is closed.
  c.send(request_text("GET", "/a/literal", {{"host", "x"}, {"x-big", std::string(20000, 'a')}}));
  EXPECT_EQ(c.read_response().status, 431);
  EXPECT_TRUE(c.closed_by_peer());
}

// Raw request bytes answered without a socket meet the same parser, limits and router.
TEST_F(ServerTest, RawBytesAreAnsweredInProcessAsOverAConnection) {
  struct Case {
    std::string bytes;
    // When the status is empty, no answer may be produced at all.
    std::optional<unsigned> status;  // nothing: the connection would close unanswered
    std::string body;
  } cases[] = {
      {"GET /a/7 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "param:7"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcEXTRA", 200, "3"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       200, "3"},
      {"PUT /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, "3 1 3"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", 400,
       "Failed to read the request body: the connection closed"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Failed to read the request body: malformed framing"},
      {"GET /a/7 HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "Request header fields too large"},
      {"G(T / HTTP/1.1\r\n\r\n", 400, "Malformed HTTP request"},
      {"GET /a/7 HTTP/1.1\r\nHost: x\r\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  // One io_context serves every case, and the router is built directly, with no listener or
  // socket.
  asio::io_context ctx;
  auto handler = make_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    std::optional<Response> answer;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { answer = co_await http::answer_bytes(c.bytes, handler); },
        asio::detached);
    // run() returns once the previous case's work is done, and an io_context must be restarted
    // before it can run again.
    ctx.restart();
    ctx.run();
    // The byte cases: bytes past content-length ("EXTRA") are ignored; chunks of 2 and 1 bytes
    // give "3"; a declared 5 bytes with 2 sent counts as a closed connection; "zz" is not a hex
    // chunk size; a head without its blank line, or no bytes at all, gets no answer.
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

// Requests a strict HTTP/1.1 server refuses, so that nothing in front of it can read the
// same bytes as a different request; each is answered and the connection closed.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  // One chunk of 2 bytes, "{}", then the last chunk; a request that is accepted answers "2".
  const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    std::string what, head;
    int status;
  } cases[] = {
      {"another coding before chunked", "transfer-encoding: gzip, chunked\r\n", 501},
      {"chunked not last", "transfer-encoding: chunked, gzip\r\n", 400},
      {"chunked twice", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", 400},
      {"two hosts", "host: y\r\ntransfer-encoding: chunked\r\n", 400},
      {"folded line", "x-note: one\r\n two\r\ntransfer-encoding: chunked\r\n", 400},
  };
  // Each case gets a connection of its own, because each refusal closes its connection.
  for (const auto& c : cases) {
    HttpConn conn(server_.port());
    conn.send("POST /small HTTP/1.1\r\nhost: x\r\n" + c.head + "\r\n" + chunked_body);
    auto res = conn.read_response();
    // An unknown coding placed before chunked is 501; every other ambiguity here is 400.
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_TRUE(conn.closed_by_peer()) << c.what;
  }
  // Plain chunked framing is still taken.
  HttpConn conn(server_.port());
  conn.send("POST /small HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n" + chunked_body);
  EXPECT_EQ(conn.read_response().body, "2");
}

// A trailer the parser cannot hold (one field over 64 KiB makes Beast throw from inside its
// read) or that outgrows the connection's buffer ends that request only.
TEST_F(ServerTest, AnOversizedTrailerEndsItsConnectionOnly) {
  // 70'000 bytes is over the 64 KiB field limit, and 300'000 bytes is beyond the buffer, per the
  // comment above.
  for (std::size_t size : {70'000u, 300'000u}) {
    for (const char* target : {"/small", "/a/literal"}) {  // read by the route, or drained after
      HttpConn c(server_.port());
      c.send(std::string("POST ") + target +
             " HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nx-big: " +
             std::string(size, 'a') + "\r\n\r\n");
      auto res = c.read_response();
      // /small reads the body itself and meets the trailer, giving 400. /a/literal has no POST, so
      // it answers 405 and meets the trailer while draining.
      EXPECT_EQ(res.status, std::string(target) == "/small" ? 400 : 405) << target << " " << size;
      EXPECT_TRUE(c.closed_by_peer()) << target << " " << size;
    }
  }
  // A new connection is still served, so only the affected connections ended.
  EXPECT_EQ(call("GET", "/a/literal").body, "literal");
}

// Every wait on a client has a bound; these limits are tiny so the test waits only for the
// socket to close.
class ServerLimitsTest : public ::testing::Test {
 protected:
  // All three waits are 50 ms, so each case closes soon after its limit passes.
  static http::ServerLimits tiny() {
    http::ServerLimits l;
    l.head_timeout = std::chrono::milliseconds(50);
    l.body_idle = std::chrono::milliseconds(50);
    l.keep_alive_idle = std::chrono::milliseconds(50);
    return l;
  }
  // `pace_` is declared before `server_`, so it outlives the server and the stream that points at
  // it.
  ServerLimitsTest() : server_(make_router(), tiny()) {}

  // Yields "first", then "second" once paced, then ends.
  class PacedStream : public http::BodyStream {
   public:
    explicit PacedStream(io::Notify* pace) : pace_(pace) {}
    // `step_` counts calls: the first yields at once, the second waits for `pace_`, and any later
    // call ends the stream.
    asio::awaitable<std::optional<std::string>> next() override {
      switch (step_++) {
        case 0:
          co_return std::string("first\n");
        case 1:
          co_await pace_->wait();
          co_return std::string("second\n");
        default:
          co_return std::nullopt;
      }
    }

   private:
    io::Notify* pace_;
    int step_ = 0;
  };

  http::Handler make_router() {
    http::Router r;
    r.get("/a", [](Request) -> asio::awaitable<Response> { co_return text("a"); });
    r.post("/small",
           [](Request q) -> asio::awaitable<Response> { co_return text(std::to_string(q.body.size())); });
    r.get("/paced", [this](Request) -> asio::awaitable<Response> {
      Response res;
      res.stream = std::make_shared<PacedStream>(&pace_);
      co_return res;
    });
    return std::move(r).build();
  }

  io::Notify pace_;
  test_support::InProcessServer server_;
};

TEST_F(ServerLimitsTest, SlowOrSilentClientsAreClosed) {
  struct Case {
    std::string what, sent;
    // Expected results: nothing sent closes without an answer; half a head or a body stopped at 5
    // of 10 bytes gives 408; after a 200 the keep-alive idle limit closes the connection.
    int status;  // 0: closed without an answer
  } cases[] = {
      {"nothing sent", "", 0},
      {"half a head", "GET /a HTTP/1.1\r\nhost: x\r\n", 408},
      {"a body that stops", "POST /small HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n12345", 408},
      {"idle after an answer", "GET /a HTTP/1.1\r\nhost: x\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    HttpConn conn(server_.port());
    // An empty string is not sent at all, so the first case tests a connection that stays silent.
    if (!c.sent.empty()) conn.send(c.sent);
    if (c.status != 0) {
      EXPECT_EQ(conn.read_response().status, c.status) << c.what;
    }
    EXPECT_TRUE(conn.closed_by_peer()) << c.what;
  }
}

// The stream waits on `pace_` longer than every 50 ms limit, yet must not be closed while the
// server has an answer under way.
TEST_F(ServerLimitsTest, AStreamOutlivesTheLimitsWhileTheServerWrites) {
  HttpConn stream(server_.port());
  stream.send(request_text("GET", "/paced", {{"host", "x"}}));
  EXPECT_EQ(stream.read_head().status, 200);
  EXPECT_EQ(stream.read_until("\n"), "first\n");
  // Another connection left idle is closed: every limit has passed by then.
  HttpConn idle(server_.port());
  // Once this idle connection has been closed, every limit has passed while the stream was
  // waiting.
  ASSERT_TRUE(idle.closed_by_peer());
  pace_.notify_one();
  // The stream's connection survived the limits, so the paced second line still arrives.
  EXPECT_EQ(stream.read_until("\n"), "second\n");
}

}  // namespace

// Connections over the cap wait in the listen queue and are served once one closes.
TEST(ServerConnectionCap, AConnectionOverTheCapIsServedWhenOneCloses) {
  Probe probe;
  io::Notify never;
  http::Router r;
  r.get("/wait", [&](Request) -> asio::awaitable<Response> {
    Held h(&probe);
    co_await never.wait();
    co_return text("woke");
  });
  r.get("/released",
        [&](Request) -> asio::awaitable<Response> { co_return text(std::to_string(probe.released.load())); });
  http::ServerLimits limits;
  // Only two connections are served at a time.
  limits.max_connections = 2;
  test_support::InProcessServer server(std::move(r).build(), limits);

  auto a = std::make_unique<HttpConn>(server.port());
  auto b = std::make_unique<HttpConn>(server.port());
  for (auto* c : {a.get(), b.get()}) c->send(request_text("GET", "/wait", {{"host", "x"}}));
  // Both handlers are waiting, so both slots are taken.
  ASSERT_TRUE(test_support::eventually([&] { return probe.live.load() == 2; }));
  HttpConn c(server.port());
  // The third connection is accepted only once a slot frees, so this request waits until then.
  c.send(request_text("GET", "/released", {{"host", "x"}}));
  a.reset();
  // Served only after the first connection ended, its handler's guard released with it.
  EXPECT_EQ(c.read_response().body, "1");
  // No handler may still wait when the server goes.
  b.reset();
  // Closing the second connection cancels its handler too, leaving no guard alive.
  EXPECT_TRUE(test_support::eventually([&] { return probe.live.load() == 0; }));
}

// The engine binds its listener from a task on a strand; connections must still run in
// parallel on the workers, not one at a time on that strand.
TEST(ServerConcurrency, ConnectionsDoNotShareTheBindersStrand) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  http::Router r;
  r.get("/rendezvous", [&](Request) -> asio::awaitable<Response> {
    // Blocks this worker on purpose until a second request is being handled too.
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // A worker is blocked here until both requests are inside. If connections ran one at a time on
    // the strand, the second could not enter, and after 20 s the answer would be "alone".
    bool met = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; });
    co_return text(met ? "together" : "alone");
  });
  auto handler = std::move(r).build();

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  auto strand = asio::make_strand(ctx);
  // Bound through the strand, as the engine does, so that connections must not inherit it.
  auto listener = http::Listener::bind(strand, "127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  auto port = listener->port();
  auto serve = [](http::Listener* l, http::Handler h) -> asio::awaitable<void> {
    co_await l->serve(std::move(h));
  };
  auto task = io::spawn(strand, serve(&*listener, handler), "test server");
  std::vector<std::thread> workers;
  // Three workers, enough for both blocked handlers plus the listener.
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ctx.run(); });

  // An exception is stored as the result, so a request that was never served fails the EXPECT
  // rather than the thread.
  auto call = [port](std::string& into) {
    try {
      into = test_support::http_call(port, "GET", "/rendezvous", {{"host", "x"}}, "").body;
    } catch (const std::exception& e) {
      into = e.what();  // a request that never got served
    }
  };
  std::string a, b;
  std::thread ta(call, std::ref(a));
  std::thread tb(call, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a, "together");
  EXPECT_EQ(b, "together");
  // Shutdown order: end the serve task, drop the work guard, then stop and join the workers.
  task.abort();
  work.reset();
  ctx.stop();
  for (auto& t : workers) t.join();
}

// Out of descriptors, every accept fails at once. The loop must wait between tries (one
// that retried at once would never leave the ready queue) and serve again once some are free.
// The sanitizer runtimes open files of their own (the process's memory map) while they run
// and report; with every descriptor taken they fail before the code under test does.
const bool kSanitized = io::sanitized_process();

TEST(ServerAccept, OutOfDescriptorsTheLoopWaitsAndRecovers) {
  if (kSanitized) GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
  asio::io_context ctx;
  auto listener = http::Listener::bind(ctx.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  // The connection completes in the kernel's backlog before any accept runs, and its request waits
  // there too.
  HttpConn client(listener->port());  // waits in the backlog until accepted
  ASSERT_TRUE(client.send(request_text("GET", "/", {{"host", "x"}})));

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Only the soft limit is lowered, to 64, so the process can still raise it back later.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  // Opens /dev/null until an open fails, taking every free descriptor.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  // EMFILE confirms the failure came from the descriptor limit, not from something else.
  ASSERT_EQ(errno, EMFILE);

  auto serve = [](http::Listener* l) -> asio::awaitable<void> {
    co_await l->serve([](Request) -> asio::awaitable<Response> { co_return text("up"); });
  };
  auto task = io::spawn(ctx.get_executor(), serve(&*listener), "test server");
  int ran = 0;
  while (ran < 1000 && ctx.poll_one() > 0) ++ran;
  EXPECT_LT(ran, 1000) << "the accept loop retried at once";

  // Descriptors are freed and the limit restored before running on, so the waiting accept can now
  // succeed.
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  std::thread worker([&] { ctx.run(); });
  // The request queued before the outage is answered once the loop recovers.
  auto answer = client.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "up");
  task.abort();
  ctx.stop();
  worker.join();
}

// A broken escape is kept as written and decoding goes on after it. In "%%41", the first % is
// followed by a non-hex character and stays, then %41 gives A, so the result is "%A". A + becomes
// a space only when asked.
TEST(PercentDecodeLenient, KeepsBrokenEscapesAndNeverReadsPastTheEnd) {
  // `out` is compared byte for byte; "%E9%00" gives an E9 byte and a NUL byte, hence the string
  // built with an explicit length of 2.
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  } cases[] = {
      {"%3Csvg%3e", false, "<svg>"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"x%4", false, "x%4"},
      {"%zz%41", false, "%zzA"},
      {"%%41", false, "%A"},
      {"%E9%00", false, std::string("\xE9\0", 2)},
      {"", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::percent_decode_lenient(c.in, c.plus_is_space), c.out) << c.in << " " << c.plus_is_space;
}
