// Hosted models in pieces: the mapping of backend failures, the catalog entries, the
// catalog's freshness on a fake clock, and the order in which an answer lets go.
#include "model_choice/hosted_api/hosted_api.hpp"
#include "model_choice/hosted_catalog.hpp"
#include "host/lifecycle.hpp"

#include <fake_http_server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace zorvelle_engine;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

// Runs one coroutine to completion on its own io_context, so no state is shared between calls, and
// returns its result; fut.get() rethrows any exception the coroutine ended with.
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return fut.get();
}

// Expected fixed messages: kAgain for any 401 whatever the body says, kDown for 503 and for
// statuses out of range, kRefused for other refusals whose body gives no usable message.
constexpr const char* kAgain = "Sign in to Zorvelle Hub again to use Zorvelle Models.";
constexpr const char* kDown = "Zorvelle Models are not answering right now. Try again in a moment.";
constexpr const char* kRefused = "Zorvelle Models refused this request.";

// Each case pairs a backend status and raw body with the status the engine answers and the JSON
// object it sends. For example, status 1001 is not a valid HTTP status, so it is answered as 502
// with the unavailable code. An inner "error" object is passed on whole only when it carries its
// own "code".
TEST(HostedErrorMessage, MapsBackendFailures) {
  struct Case {
    const char* name;
    std::uint64_t status;
    std::string body;
    unsigned answered;
    json object;
  } cases[] = {
      {"401 says sign in again whatever the body says",
       401,
       R"({"message":"jwt expired","statusCode":401})",
       401,
       {{"code", "sign_in_required"}, {"message", kAgain}}},
      {"401 keeps a code the backend names",
       401,
       R"({"error":"token_revoked","message":"gone"})",
       401,
       {{"code", "token_revoked"}, {"message", kAgain}}},
      {"402 passes the balance on",
       402,
       R"({"error":"insufficient_credits","message":"Your credits ran out.","balance":0.25})",
       402,
       {{"balance", 0.25}, {"code", "insufficient_credits"}, {"message", "Your credits ran out."}}},
      {"404 with an empty body", 404, "", 404, {{"code", "zorvelle_error"}, {"message", kRefused}}},
      {"409 passes an inner object with a code whole",
       409,
       R"({"error":{"code":"busy","message":"One at a time.","retryIn":5},"statusCode":409})",
       409,
       {{"code", "busy"}, {"message", "One at a time."}, {"retryIn", 5}}},
      {"409 drops an inner object without a code",
       409,
       R"({"error":{"message":"One at a time.","retryIn":5},"statusCode":409})",
       409,
       {{"code", "zorvelle_error"}, {"message", kRefused}}},
      {"503 with an empty body", 503, "", 503, {{"code", "zorvelle_unavailable"}, {"message", kDown}}},
      {"a status out of range becomes 502",
       1001,
       "",
       502,
       {{"code", "zorvelle_unavailable"}, {"message", kDown}}},
      {"text that is not JSON counts as nothing",
       429,
       "<html>slow down</html>",
       429,
       {{"code", "rate_limited"}, {"message", kRefused}}},
  };
  // SCOPED_TRACE puts the case name on any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = hosted_api::error_message(c.status, c.body);
    EXPECT_EQ(e.status, c.answered);
    EXPECT_EQ(e.object, c.object);
  }
}

// Only objects with a string "id" survive. "choice" is rewritten to "zorvelle:" plus the id, so
// "x" becomes "zorvelle:m1". A "models" field that is not an array, or a missing "open", gives an
// empty list and open false.
TEST(HostedCatalog, KeepsObjectsWithAStringIdWhole) {
  auto value = hosted_catalog::from_answer(json::parse(
      R"({"open":true,"models":[{"id":"m1","name":"Model One","choice":"x"},{"name":"no id"},7,{"id":3}]})"));
  EXPECT_EQ(value,
            json::parse(R"({"open":true,"models":[{"id":"m1","name":"Model One","choice":"zorvelle:m1"}]})"));
  EXPECT_EQ(hosted_catalog::from_answer(json::parse(R"({"models":"m1"})")),
            json::parse(R"({"models":[],"open":false})"));
}

// One cache, fake clock and fake backend are shared by every fetch in a test. What each fetch
// returns therefore depends on the order of earlier fetches and clock advances.
class HostedCatalogFreshness : public ::testing::Test {
 protected:
  // Fetches with the default time bound against the fake backend's root URL.
  json fetch() { return run(hosted_catalog::fetch(cache_, clock_, backend_.url("/"))); }
  // Sets the reply for GET /models/hosted; the tests call it again to change what later requests
  // get.
  void answer(FakeResponse r) {
    backend_.route("GET", "/models/hosted", [r](const FakeRequest&) { return r; });
  }

  FakeHttpServer backend_;
  hosted_catalog::Cache cache_;
  platform::FakeClock clock_;
};

// The timeline starts with success at t=0. At t=599 the cached value is used. At t=600 it has
// expired, so a 500 comes back, the last good value is kept and the count is 2. That failure is
// held until t=659. At t=660 there is a third request, and a body that is not JSON also counts as
// a failure.
TEST_F(HostedCatalogFreshness, TenMinutesAfterAnAnswerOneAfterAFailureAndTheLastGoodValueStays) {
  const json good = json::parse(R"({"models":[{"id":"m1","choice":"zorvelle:m1"}],"open":true})");
  answer(FakeResponse::text(200, R"({"open":true,"models":[{"id":"m1"}]})"));
  EXPECT_EQ(fetch(), good);
  // The catalog request is sent without an authorization header.
  EXPECT_TRUE(backend_.requests().at(0).headers.get("authorization") == std::nullopt);

  answer(FakeResponse::text(500, "down"));
  clock_.advance(599s);
  EXPECT_EQ(fetch(), good);
  EXPECT_EQ(backend_.request_count(), 1u) << "fresh for 600 s";
  clock_.advance(1s);
  EXPECT_EQ(fetch(), good) << "a failure keeps the last good catalog";
  EXPECT_EQ(backend_.request_count(), 2u);

  answer(FakeResponse::text(200, "not json"));
  clock_.advance(59s);
  EXPECT_EQ(fetch(), good);
  EXPECT_EQ(backend_.request_count(), 2u) << "a failure is kept for 60 s";
  clock_.advance(1s);
  EXPECT_EQ(fetch(), good);
  EXPECT_EQ(backend_.request_count(), 3u);
}

// A closed connection at t=0 gives the closed value. At t=30 it is still inside the 60 s failure
// hold, so no second request is made.
TEST_F(HostedCatalogFreshness, BeforeAnySuccessTheModelsAreClosed) {
  const json closed = json::parse(R"({"models":[],"open":false})");
  answer(FakeResponse::close_without_answer());
  EXPECT_EQ(fetch(), closed);
  clock_.advance(30s);
  EXPECT_EQ(fetch(), closed);
  EXPECT_EQ(backend_.request_count(), 1u);
}

// The last argument bounds the wait. After 50 ms the fetch gives up and, with nothing cached,
// returns the closed value.
TEST_F(HostedCatalogFreshness, ABackendThatNeverAnswersIsGivenUpOnTheBound) {
  answer(FakeResponse::never_answer());
  auto value = run(hosted_catalog::fetch(cache_, clock_, backend_.url("/"), 50ms));
  EXPECT_EQ(value, json::parse(R"({"models":[],"open":false})"));
}

// A metered reply of two chunks that notes how many jobs were running when it went.
class Reply final : public http::BodyStream {
 public:
  // jobs_at_drop points into the test's frame and is written by the destructor, so it must outlive
  // the Reply.
  Reply(std::shared_ptr<lifecycle::Lifecycle> lc, std::optional<std::uint64_t>* jobs_at_drop)
      : lc_(std::move(lc)), jobs_at_drop_(jobs_at_drop) {}
  // Records the job count at the moment the reply is destroyed, so the test can tell whether the
  // job was still open then.
  ~Reply() override { *jobs_at_drop_ = lc_->jobs(); }
  // Yields "chunk" twice, then nullopt for every later call.
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return std::string("chunk");
  }

 private:
  std::shared_ptr<lifecycle::Lifecycle> lc_;
  std::optional<std::uint64_t>* jobs_at_drop_;
  int left_ = 2;
};

// Reads at most `pieces` chunks and stops early when the stream ends.
asio::awaitable<std::string> read_all(std::shared_ptr<http::BodyStream> s, int pieces) {
  std::string out;
  for (int i = 0; i < pieces; ++i) {
    auto piece = co_await s->next();
    if (!piece) break;
    out += *piece;
  }
  co_return out;
}

// The test runs twice. In the full read, the wrapped reply is released as soon as the stream ends,
// while the job still counts 1, and only then does the job end. In the drop after one chunk,
// resetting the body does the same. In both runs the job count finishes at 0 and not below.
TEST(HostedAnswerStream, LetsTheMeterGoBeforeTheJobEndsAndEndsItOnce) {
  for (bool to_the_end : {true, false}) {
    SCOPED_TRACE(to_the_end ? "read to the end" : "dropped after one chunk");
    auto lc = lifecycle::Lifecycle::create(std::nullopt);
    std::optional<std::uint64_t> jobs_at_drop;
    // start_job raises the lifecycle's job count to 1 before anything is read.
    auto body = hosted_api::answer_stream(std::make_shared<Reply>(lc, &jobs_at_drop), lc->start_job());
    EXPECT_EQ(lc->jobs(), 1u);
    EXPECT_EQ(run(read_all(body, to_the_end ? 10 : 1)), to_the_end ? "chunkchunk" : "chunk");
    if (to_the_end) {
      EXPECT_EQ(jobs_at_drop, 1u) << "the reply went while the job still ran";
      EXPECT_EQ(lc->jobs(), 0u);
      // A stream that has ended keeps returning nothing.
      EXPECT_FALSE(run(body->next()).has_value());
    }
    // After a full read this reset must not end the job a second time, so jobs stays 0.
    body.reset();
    EXPECT_EQ(jobs_at_drop, 1u);
    EXPECT_EQ(lc->jobs(), 0u);
  }
}

}  // namespace
