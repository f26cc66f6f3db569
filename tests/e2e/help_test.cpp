// Help in the cloud, black-box: the real engine signed in through the fake sign-in service,
// whose backend side plays the help service with scripted answers.
#include <engine_core/common/text.hpp>

#include <nlohmann/json.hpp>

#include <engine_process.hpp>
#include <fake_sign_in.hpp>
#include <running_engine.hpp>
#include <temp_home.hpp>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using nlohmann::json;

// The generic message expected whenever the backend's error carries no usable message; the 503 and
// 418 cases below both end in it.
const std::string kFallback = "Help is not available right now. Try again in a moment.";

// Uses OpenSSL's one-shot digest and writes each byte as two lowercase hex digits, high nibble
// first. SHA-256 sets len to 32, so the result is 64 characters.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// The machine's own seed when it has one, else the one the engine kept in its data root.
std::string expected_device(const fs::path& home) {
  // If /etc/machine-id is missing or blank after trimming, the seed the engine stored under its
  // data root is read instead. The prefixed seed is then hashed, so the test works out the device
  // header on its own rather than copying the engine's value.
  std::ifstream in("/etc/machine-id");
  std::stringstream text;
  text << in.rdbuf();
  std::string seed(engine_core::text::trim(text.str()));
  if (seed.empty()) seed = read_file(home / ".zorvelle/help-device");
  return sha256_hex("wobbly-ticket:" + seed);
}

class HelpE2eTest : public ::testing::Test {
 protected:
  // Both backend paths answer with whatever answers_ holds at the moment of the request. The map
  // is read under mu_, the same lock answer() takes, so a test can swap an answer between calls.
  HelpE2eTest() {
    for (const char* path : {"/help/v1/ask", "/help/v1/quota"})
      fake_.route("", path, [this, path = std::string(path)](const FakeRequest&) {
        std::lock_guard g(mu_);
        // operator[] inserts a default-built FakeResponse for a path that has not been given an
        // answer yet.
        return answers_[path];
      });
  }
  ~HelpE2eTest() override { fs::remove_all(home_); }

  void answer(const std::string& path, FakeResponse r) {
    std::lock_guard g(mu_);
    answers_[path] = std::move(r);
  }
  void ask_answers(FakeResponse r) { answer("/help/v1/ask", std::move(r)); }
  // Starts from the fake's environment; entries in extra overwrite keys of the same name.
  std::unique_ptr<RunningEngine> start(std::map<std::string, std::string> extra = {}) {
    auto env = fake_.engine_env();
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<RunningEngine>(home_, env);
  }
  // The app's content type defaults to text/plain, but the backend is expected to receive
  // application/json whatever type the app sent.
  static HttpResponse ask(const RunningEngine& e, std::string_view body, std::string type = "text/plain") {
    auto h = e.hub();
    h.emplace_back("content-type", std::move(type));
    return http_call(e.port(), "POST", "/engine/v1/help/ask", h, body);
  }
  // Throws when the path saw no request, so a test fails loudly instead of reading the back of an
  // empty list.
  FakeRequest last(std::string_view path) const {
    auto seen = fake_.requests(path);
    if (seen.empty()) throw std::runtime_error("the backend saw nothing");
    return seen.back();
  }

  FakeSignIn fake_;
  fs::path home_ = make_temp_dir();
  std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
};

TEST_F(HelpE2eTest, AQuestionGoesAsBytesWithTokenAndDeviceAndItsAnswerAndQuotaComeBack) {
  // Trailing slashes on the backend address change no path.
  auto e = start({{"ZORVELLE_BACKEND_URL", fake_.backend() + "//"}});
  ASSERT_TRUE(sign_in(*e));
  EventReader events(*e);
  ask_answers(FakeSignIn::json(200, {{"answer", "hello"}, {"quota", 3}}));

  // The body goes out as text/plain and must arrive byte for byte.
  auto got = ask(*e, R"({"q":"hi"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body), json({{"answer", "hello"}, {"quota", 3}}));
  // The quota in a successful answer is announced on the event stream as help.usage.
  EXPECT_EQ(events.next_of({"help.usage"}).data, 3);
  auto seen = last("/help/v1/ask");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"q":"hi"})");
  EXPECT_EQ(seen.headers.get("content-type"), "application/json");
  EXPECT_EQ(seen.headers.get("authorization"), "Bearer at-signed-in");
  EXPECT_EQ(seen.headers.get("x-zorvelle-device"), expected_device(home_));

  // The limit is the question's own, whatever the body holds.
  const std::string full(65536, 'q');
  // Exactly 65536 bytes are accepted and forwarded unchanged; one byte more gives 413 and is never
  // sent.
  EXPECT_EQ(ask(*e, full).status, 200);
  EXPECT_EQ(last("/help/v1/ask").body, full);
  auto over = ask(*e, full + "q");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, error_body("too_large", "The question is too long."));
  // An empty question is still forwarded, with the JSON content type.
  EXPECT_EQ(ask(*e, "").status, 200);
  EXPECT_EQ(last("/help/v1/ask").body, "");
  EXPECT_EQ(last("/help/v1/ask").headers.get("content-type"), "application/json");
  // Three requests: "hi", the full-size question and the empty one.
  EXPECT_EQ(fake_.requests("/help/v1/ask").size(), 3u);

  // The quota route sends no body type and announces nothing: the next usage is the ask's.
  answer("/help/v1/quota", FakeSignIn::json(200, {{"quota", 99}}));
  auto quota = e->call("GET", "/engine/v1/help/quota");
  EXPECT_EQ(quota.status, 200);
  EXPECT_EQ(json::parse(quota.body), json({{"quota", 99}}));
  EXPECT_EQ(last("/help/v1/quota").method, "GET");
  EXPECT_FALSE(last("/help/v1/quota").headers.has("content-type"));
  EXPECT_EQ(last("/help/v1/quota").headers.get("x-zorvelle-device"), expected_device(home_));
  ask_answers(FakeSignIn::json(200, {{"quota", 2}}));
  ask(*e, "{}");
  EXPECT_EQ(events.next_of({"help.usage"}).data, 3);  // the full question's
  EXPECT_EQ(events.next_of({"help.usage"}).data, 3);  // the empty one's
  // The value 2 comes from the final ask, so the quota call in between announced nothing.
  EXPECT_EQ(events.next_of({"help.usage"}).data, 2);
}

TEST_F(HelpE2eTest, BackendAnswersReachTheAppInTheEnginesShape) {
  auto e = start();
  ASSERT_TRUE(sign_in(*e));
  EventReader events(*e);
  FakeHttpServer elsewhere;
  struct Case {
    FakeResponse backend;
    int status;
    json body;
  };
  // A 429 passes its code, message and retryAfter through; a 401 becomes sign_in_required in the
  // engine's own words; an HTML 503 and a 418 with an empty error fall back to kFallback under
  // help_unavailable and help_error. A 201 counts as success with status 200, while an unparseable
  // 200 or a redirect gives a null body.
  const Case cases[] = {
      {FakeSignIn::json(429,
                        {{"statusCode", 429}, {"error", "rate"}, {"message", "slow"}, {"retryAfter", 5}}),
       429,
       {{"error", {{"code", "rate"}, {"message", "slow"}, {"retryAfter", 5}}}}},
      {FakeSignIn::json(401, {{"message", "token expired"}}),
       401,
       {{"error",
         {{"code", "sign_in_required"},
          {"message", "Sign in to Zorvelle Hub again to ask Help in the cloud."}}}}},
      {FakeResponse::text(503, "<html>down</html>").header("content-type", "text/html"),
       503,
       {{"error", {{"code", "help_unavailable"}, {"message", kFallback}}}}},
      {FakeSignIn::json(418, {{"error", ""}}),
       418,
       {{"error", {{"code", "help_error"}, {"message", kFallback}}}}},
      {FakeSignIn::json(201, {{"quota", 1}}), 200, {{"quota", 1}}},
      {FakeResponse::text(200, "not json"), 200, nullptr},
      {FakeResponse::redirect(307, elsewhere.url("/help/v1/ask")), 200, nullptr},
  };
  for (const auto& c : cases) {
    ask_answers(c.backend);
    auto got = ask(*e, "{}");
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(json::parse(got.body), c.body);
  }
  // The redirect target was never contacted.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // Only the three answers that succeeded were announced, in order.
  EXPECT_EQ(events.next_of({"help.usage"}).data, 1);
  EXPECT_EQ(events.next_of({"help.usage"}).data, nullptr);
  EXPECT_EQ(events.next_of({"help.usage"}).data, nullptr);
}

// Signed out, the size check still comes first: 65537 bytes gets 413, not 401. Neither route
// contacts the backend.
TEST_F(HelpE2eTest, SignedOutTheQuestionIsSizedFirstAndNothingIsSent) {
  auto e = start();
  auto got = ask(*e, "{}");
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, error_body("sign_in_required", "Sign in to Zorvelle Hub to ask Help in the cloud."));
  EXPECT_EQ(e->call("GET", "/engine/v1/help/quota").body, got.body);
  EXPECT_EQ(ask(*e, std::string(65537, 'q')).status, 413);
  EXPECT_TRUE(fake_.requests("/help/v1/ask").empty());
  EXPECT_TRUE(fake_.requests("/help/v1/quota").empty());
}

TEST_F(HelpE2eTest, ARenewalThatFailsIsASignInFailureWithTheAccountsWords) {
  // A token that expires at once forces a refresh on the ask, and the refresh endpoint fails, so
  // the ask must end as 502 sign_in_failed without reaching the help path.
  auto answer = FakeSignIn::signed_in_answer();
  answer["expires_in"] = 0;  // every call renews
  fake_.on_code([answer](const FakeRequest&) { return FakeSignIn::json(200, answer); });
  fake_.on_refresh([](const FakeRequest&) { return FakeSignIn::json(500, {{"error", "server_error"}}); });
  auto e = start();
  ASSERT_TRUE(sign_in(*e));
  auto got = ask(*e, "{}");
  EXPECT_EQ(got.status, 502) << got.body;
  EXPECT_EQ(got.body, error_body("sign_in_failed", "Sign-in refresh failed."));
  EXPECT_TRUE(fake_.requests("/help/v1/ask").empty());
}

TEST_F(HelpE2eTest, AClosedBackendPortIsUnreachable) {
  auto e = start();
  ASSERT_TRUE(sign_in(*e));
  // The first engine is stopped before a second one starts on the same home. The second is not
  // signed in again, yet it is expected to try the backend rather than answer 401, so the sign-in
  // kept in home_ carries over.
  e.reset();
  // A port taken from free_port with nothing listening on it.
  e = start({{"ZORVELLE_BACKEND_URL", "https://127.0.0.1:" + std::to_string(free_port())}});
  auto got = ask(*e, "{}");
  EXPECT_EQ(got.status, 502);
  auto error = json::parse(got.body)["error"];
  EXPECT_EQ(error["code"], "zorvelle_unreachable");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not reach Zorvelle: ")) << error;
}

}  // namespace
