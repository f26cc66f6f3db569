// The cloud media client in process: authorised requests against the fake backend over TLS
// (answers, refusals and what was sent), the cloud model list's cache on a hand-moved
// clock, and result downloads from a plain fake.
#include "studio/studio_api.hpp"

#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <fake_http_server.hpp>
#include <fake_sign_in.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

namespace {

using namespace zorvelle_engine;
using namespace zorvelle_engine::studio_api;
using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets a TLS fake backend the client trusts through the extra CA file, an in-memory
// secret store and a state whose account points at the fake. A hand-moved clock drives the model
// cache.
class MediaClient : public ::testing::Test {
 protected:
  MediaClient() {
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    state_ = state_with_account_at(fake_, home_);
    state_->clock = clock_;
  }
  // The state is released before the process-wide CA file and secret store are cleared, so no
  // later test inherits them.
  ~MediaClient() override {
    state_.reset();
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  // Posts a fixed prompt to the jobs endpoint. app is the value offered for the app header, and
  // nullopt offers none.
  std::expected<json, JobFailure> submit(std::optional<std::string> app = "hub") {
    return run_to_end(
        media_request(state_, "POST", "/media/jobs", json{{"prompt", "a cat"}}, std::move(app)));
  }
  std::expected<json, std::string> models() { return run_to_end(cloud_models(state_)); }
  void models_answer(FakeResponse answer) {
    fake_.route("GET", "/media/models", [answer](const FakeRequest&) { return answer; });
  }

  TempHome home_;
  FakeSignIn fake_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  std::shared_ptr<api::AppState> state_;
};

}  // namespace

TEST_F(MediaClient, SignedOutNothingIsSent) {
  // Without a sign-in the request fails before anything is sent. The code is sign_in_required and
  // the detail is null.
  auto answer = submit();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Sign in to Zorvelle Hub to make images and videos.");
  EXPECT_EQ(answer.error().code, "sign_in_required");
  EXPECT_TRUE(answer.error().detail.is_null());
  EXPECT_TRUE(fake_.requests("/media/jobs").empty());
}

TEST_F(MediaClient, AnswersAndRefusalsBecomeJsonOrAFailureWithTheServicesObject) {
  ASSERT_TRUE(sign_in_in_process(state_));
  // This route exists only to detect a followed redirect, and it must receive no request.
  fake_.route("GET", "/elsewhere", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"id", "stolen"}});
  });
  struct Case {
    FakeResponse answer;
    json result;  // on success
    std::string message;
    std::optional<std::string> code;
    json detail;
  } cases[] = {
      {FakeSignIn::json(200, {{"id", "j1"}}), {{"id", "j1"}}, "", {}, nullptr},
      {FakeResponse::text(200, "queued, thanks"), nullptr, "", {}, nullptr},
      {FakeSignIn::json(402, {{"error", "insufficient_credits"}, {"message", "No."}, {"balance", 3}}),
       nullptr,
       "Not enough credits for this. Top up to keep going.",
       "insufficient_credits",
       {{"balance", 3}, {"code", "insufficient_credits"}, {"message", "No."}}},
      {FakeSignIn::json(403, {{"error", "media_not_open"}}),
       nullptr,
       "Cloud images and videos open soon.",
       "media_not_open",
       {{"code", "media_not_open"}, {"message", "Zorvelle Models refused this request."}}},
      {FakeSignIn::json(400, {{"error", {{"code", "bad_prompt"}}}}),
       nullptr,
       "Zorvelle refused this job.",
       "bad_prompt",
       {{"code", "bad_prompt"}}},
      {FakeSignIn::json(400, {{"error", "nsfw"}, {"message", "Try another prompt."}}),
       nullptr,
       "Try another prompt.",
       "nsfw",
       {{"code", "nsfw"}, {"message", "Try another prompt."}}},
      {FakeResponse::text(503, "<html>down</html>"),
       nullptr,
       "Zorvelle Models are not answering right now. Try again in a moment.",
       "zorvelle_unavailable",
       {{"code", "zorvelle_unavailable"},
        {"message", "Zorvelle Models are not answering right now. Try again in a moment."}}},
      // The token stays with the backend: the redirect is not followed.
      {FakeResponse::redirect(302, fake_.backend() + "/elsewhere"),
       nullptr,
       "Zorvelle answered HTTP 302, a redirect, which is not followed.",
       "zorvelle_unreachable",
       {{"code", "zorvelle_unreachable"},
        {"message", "Zorvelle answered HTTP 302, a redirect, which is not followed."}}},
  };
  for (const auto& c : cases) {
    fake_.route("POST", "/media/jobs", [answer = c.answer](const FakeRequest&) { return answer; });
    auto got = submit();
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.result);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.detail);
  }
  EXPECT_TRUE(fake_.requests("/elsewhere").empty());
  // The first request checks what every submit sends: a Bearer token, the app header, a JSON
  // content type and the body.
  auto sent = fake_.requests("/media/jobs").front();
  EXPECT_EQ(sent.headers.get("authorization").value_or("").substr(0, 7), "Bearer ");
  EXPECT_EQ(sent.headers.get("x-zorvelle-app"), "hub");
  EXPECT_EQ(sent.headers.get("content-type"), "application/json");
  EXPECT_EQ(json::parse(sent.body), json({{"prompt", "a cat"}}));
}

TEST_F(MediaClient, AnAppIdThatCouldEndTheHeaderLineIsLeftOut) {
  ASSERT_TRUE(sign_in_in_process(state_));
  fake_.route("POST", "/media/jobs", [](const FakeRequest&) {
    return FakeSignIn::json(200, {{"id", "j1"}});
  });
  // Every app id containing CR, LF, tab, NUL or DEL is left out of the headers entirely. The
  // request is still sent, so all five succeed, and no injected header appears.
  for (std::string app : {std::string("Bot\r\nX-Evil: 1"), std::string("tab\there"), std::string("nul\0", 4),
                          std::string("del\x7f")})
    ASSERT_TRUE(submit(app));
  ASSERT_TRUE(submit(std::nullopt));
  auto sent = fake_.requests("/media/jobs");
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& r : sent) {
    EXPECT_FALSE(r.headers.has("x-zorvelle-app"));
    EXPECT_FALSE(r.headers.has("x-evil"));
  }
}

TEST_F(MediaClient, TheModelListIsReusedFor60SecondsAndAFailedFetchIsReported) {
  models_answer(FakeSignIn::json(200, {{"models", {{{"id", "m1"}}}}}));
  ASSERT_EQ(models(), json({{"models", {{{"id", "m1"}}}}}));
  // A reading 5 seconds before the fetch still counts as fresh.
  clock_->advance(-5s);  // a clock reading before the fetch finds it fresh
  ASSERT_TRUE(models());
  // 64 seconds forward is 59 seconds after the fetch, so the cached list is reused. One more
  // second reaches 60 and triggers a second fetch.
  clock_->advance(64s);
  ASSERT_TRUE(models());
  EXPECT_EQ(fake_.requests("/media/models").size(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(models());
  EXPECT_EQ(fake_.requests("/media/models").size(), 2u);
  // The model list is fetched without the account's token.
  EXPECT_FALSE(fake_.requests("/media/models").back().headers.has("authorization"));

  struct Case {
    FakeResponse answer;
    std::string message;  // empty: any text
  } failures[] = {
      {FakeSignIn::json(500, {{"error", "down"}}), "Could not read the cloud models (HTTP 500)."},
      {FakeResponse::text(200, "{\"models\":"), ""},
  };
  for (const auto& c : failures) {
    models_answer(c.answer);
    // Each failure first moves 60 seconds on, so the cache has expired and a fetch happens.
    // Unreadable JSON yields some non-empty message.
    clock_->advance(60s);
    auto got = models();
    ASSERT_FALSE(got);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error(), c.message);
    }
    EXPECT_FALSE(got.error().empty());
  }
  // Failed fetches leave nothing cached, so this fetch happens without moving the clock.
  models_answer(FakeSignIn::json(200, {{"models", json::array()}}));
  EXPECT_EQ(models(), json({{"models", json::array()}}));
}

TEST(MediaDownload, ResultsComeWholeWithinTheLimitAndWithoutCredentials) {
  FakeHttpServer results;
  // Results come from a plain HTTP fake, unlike the TLS backend.
  results.route("GET", "/ok", [](const FakeRequest&) { return FakeResponse::text(200, "abcde"); });
  results.route("GET", "/moved",
                [&results](const FakeRequest&) { return FakeResponse::redirect(302, results.url("/ok")); });
  results.route("GET", "/gone", [](const FakeRequest&) { return FakeResponse::text(404, "no"); });
  results.route("GET", "/six", [](const FakeRequest&) { return FakeResponse::stream({"abc", "def"}); });
  results.route("GET", "/declared-over", [](const FakeRequest&) {
    FakeResponse r;
    r.content_length = kMaxResultBytes + 1;
    return r;
  });
  // Exactly the limit declared passes the length check; the body then ends early.
  results.route("GET", "/declared-limit", [](const FakeRequest&) {
    FakeResponse r;
    r.content_length = kMaxResultBytes;
    r.chunks = {"abc"};
    return r;
  });
  struct Case {
    std::string path;
    std::size_t cap;
    std::optional<std::string> bytes;
    std::string message;
  } cases[] = {
      {"/ok", kMaxResultBytes, "abcde", ""},
      {"/moved", kMaxResultBytes, "abcde", ""},
      {"/ok", 5, "abcde", ""},
      {"/six", 6, "abcdef", ""},
      {"/six", 5, std::nullopt, "The result is too big to save."},
      {"/declared-over", kMaxResultBytes, std::nullopt, "The result is too big to save."},
      {"/gone", kMaxResultBytes, std::nullopt, "Could not download the result (HTTP 404)."},
  };
  for (const auto& c : cases) {
    // Each download uses a 10-second timeout and the case's byte cap.
    auto got = run_to_end(download_result(results.url(c.path), 10s, c.cap));
    if (c.bytes) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.message) << c.path;
    }
  }
  // The declared length equals the limit, so the length check passes. The body then ends early,
  // and the error carries the download prefix.
  auto cut = run_to_end(download_result(results.url("/declared-limit"), 10s));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Could not download the result: ")) << cut.error();
  // No download carries an authorization header.
  for (const auto& r : results.requests()) EXPECT_FALSE(r.headers.has("authorization"));
}
