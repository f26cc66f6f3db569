// Help in the cloud in process: where the device seed comes from, the id made once, one
// exchange with a fake backend, and how its replies become the engine's answers.
#include "help/help_api.hpp"

#include <fake_http_server.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace help = zorvelle_engine::help_api;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::run_to_end;

// Each test gets its own temp directory, removed with everything in it when the fixture is
// destroyed. files() names the machine-id file directly in it and the help-device file inside a
// root subdirectory, which exists only after root() is called.
class Seeds : public ::testing::Test {
 protected:
  ~Seeds() override { fs::remove_all(dir_); }
  help::SeedFiles files() const { return {dir_ / "machine-id", dir_ / "root" / "help-device"}; }
  void root() const { fs::create_directories(dir_ / "root"); }

  fs::path dir_ = test_support::make_temp_dir();
};

TEST_F(Seeds, TheMachineIdComesFirstThenHelpDeviceEachTrimmed) {
  root();
  struct Case {
    const char* machine_id;  // nullptr: no file
    const char* help_device;
    std::string seed;
  };
  // A machine id with text wins after trimming. One that is only whitespace, empty or absent falls
  // through to help-device, which is trimmed too, including U+3000 and a CRLF ending.
  const Case cases[] = {
      {"m-1\n", "h-1", "m-1"},
      {" \n\t", "h-1\n", "h-1"},
      {nullptr, "\u3000h-2\r\n", "h-2"},
      {"", "h-3", "h-3"},
  };
  for (const auto& c : cases) {
    // Removing an absent file is harmless, so each case starts with no machine id and writes one
    // only when the case gives one.
    fs::remove(files().machine_id);
    if (c.machine_id) test_support::write_file(files().machine_id, c.machine_id);
    test_support::write_file(files().help_device, c.help_device);
    // The help-device text is streamed on failure to tell the cases apart.
    EXPECT_EQ(help::device_seed(files()), c.seed) << c.help_device;
  }
}

TEST_F(Seeds, ANewSeedIsWrittenWholeWithoutALineEndAndKeptForTheNextRun) {
  root();
  // Neither seed file exists yet but root does, so a new seed is made and stored.
  const auto seed = help::device_seed(files());
  EXPECT_EQ(test_support::read_file(files().help_device), seed);
  // 36 characters with a '4' at index 14 fit the text form of a version 4 UUID.
  EXPECT_EQ(seed.size(), 36u);
  EXPECT_EQ(seed[14], '4');
  // Only the owner may read or write the stored seed.
  EXPECT_EQ(fs::status(files().help_device).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No .tmp sibling is left behind once the seed is written.
  EXPECT_FALSE(fs::exists(files().help_device.string() + ".tmp"));
  // The second call reads the stored file instead of making another seed.
  EXPECT_EQ(help::device_seed(files()), seed);
}

TEST(DeviceIdText, IsTheHexDigestOfTheTaggedSeed) {
  // printf 'wobbly-ticket:abc' | sha256sum
  EXPECT_EQ(help::device_id_of("abc"), "daf0f9f4b1ad19c1628731571ca17e18be8f3d37843d111c75d57711317955d2");
}

// Awaits one id from the shared DeviceId and appends it; both pointers must outlive the io_context
// run that drives the coroutine.
asio::awaitable<void> id_into(help::DeviceId* ids, std::vector<std::string>* out) {
  auto pending = ids->get();
  std::string id = co_await std::move(pending);
  out->push_back(std::move(id));
}

TEST_F(Seeds, WithoutAPlaceToKeepItEveryRunGetsANewIdAndEachRunKeepsItsOwn) {
  // No machine id and a data root that does not exist: the seed cannot be kept.
  help::DeviceId first([this] { return files(); });
  // Both instances point at the same files, which cannot be written, so nothing stored could make
  // them agree.
  help::DeviceId second([this] { return files(); });
  std::vector<std::string> ids;
  asio::io_context ctx;
  // Ten coroutines ask the same instance at once, before any of them has an id.
  for (int i = 0; i < 10; ++i) asio::co_spawn(ctx, id_into(&first, &ids), asio::detached);
  ctx.run();
  ASSERT_EQ(ids.size(), 10u);
  // All ten share one id, so concurrent first requests do not each make their own.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // The instance keeps its id for later calls, while a second instance makes a different one
  // because nothing was stored.
  EXPECT_EQ(run_to_end(first.get()), ids[0]);
  EXPECT_NE(run_to_end(second.get()), ids[0]);
  // Making the id did not create the missing data root.
  EXPECT_FALSE(fs::exists(dir_ / "root"));
}

// --- one exchange with the backend

help::BackendCall call_to(const FakeHttpServer& server, std::optional<std::string> body,
                          std::chrono::milliseconds timeout = help::kAskTimeout) {
  // A body makes the call a POST and no body makes it a GET; "tok" and "dev" are the values the
  // header checks below expect.
  return {body ? "POST" : "GET", server.url("/help/v1/ask"), "tok", "dev", std::move(body), timeout};
}

// Builds a default client, runs the backend call to completion, and maps the reply or transport
// error to the engine's answer.
help::Answer exchange(help::BackendCall call) {
  auto client = http::Client::builder().build().value();
  return help::backend_answer(run_to_end(help::call_backend(client, std::move(call))));
}

TEST(HelpExchange, SendsTheTokenDeviceAndBytesAndJsonOnlyWithABody) {
  FakeHttpServer backend;
  backend.route("/help/v1/ask", [](const FakeRequest&) { return FakeResponse::text(200, R"({"a":1})"); });
  // One pass sends a body that is not valid JSON, which shows the bytes go out unparsed; the other
  // pass sends no body.
  for (std::optional<std::string> body :
       {std::optional<std::string>("{not json"), std::optional<std::string>()}) {
    auto answer = exchange(call_to(backend, body));
    EXPECT_EQ(answer.response.status, 200u);
    EXPECT_EQ(answer.response.body, R"({"a":1})");
    auto seen = backend.requests().back();
    EXPECT_EQ(seen.method, body ? "POST" : "GET");
    EXPECT_EQ(seen.headers.get("authorization"), "Bearer tok");
    EXPECT_EQ(seen.headers.get("x-zorvelle-device"), "dev");
    // Content-Type is set only when a body is sent.
    EXPECT_EQ(seen.headers.get("content-type"),
              body ? std::optional<std::string_view>("application/json") : std::nullopt);
    EXPECT_EQ(seen.body, body.value_or(""));
  }
}

TEST(HelpExchange, ARedirectElsewhereIsTheAnswerAndIsNotFollowed) {
  FakeHttpServer backend, elsewhere;
  backend.route("/help/v1/ask",
                [&](const FakeRequest&) { return FakeResponse::redirect(307, elsewhere.url("/steal")); });
  auto answer = exchange(call_to(backend, "{}"));
  // 307 is below 400, so it maps to a 200 answer like any other success, and the redirect target
  // never receives a request.
  EXPECT_EQ(answer.response.status, 200u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HelpExchange, AnAnswerNotReadWholeIsUnreachableAndAWholeOneNotJsonIsNull) {
  FakeHttpServer backend;
  backend.route("/hang", [](const FakeRequest&) { return FakeResponse::never_answer(); });
  backend.route("/huge", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, "");
    // Nine chunks of 1 MiB, 9 MiB in all, are not accepted as a whole answer.
    r.chunks = {std::string(1 << 20, ' ')};
    r.repeat = 9;
    return r;
  });
  backend.route("/cut", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, R"({"quota":1,"x":"...."})");
    // The connection ends after five bytes, so the JSON never arrives whole.
    r.cut_after = 5;
    return r;
  });
  backend.route("/stalls", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, R"({"quota":1,"x":"...."})");
    // Five bytes arrive and then nothing, so the timeout has to cover the whole body and not only
    // the first bytes.
    r.hang_after = 5;
    return r;
  });
  backend.route("/words", [](const FakeRequest&) { return FakeResponse::text(200, "not json"); });
  struct Case {
    std::string path;
    unsigned status;
    std::chrono::milliseconds timeout = help::kAskTimeout;
  };
  // The two cases that never finish use a 300 ms timeout to keep the run short; the rest use the
  // default.
  const Case cases[] = {{"/hang", 502, std::chrono::milliseconds(300)},
                        {"/huge", 502},
                        {"/cut", 502},
                        {"/stalls", 502, std::chrono::milliseconds(300)},
                        {"/words", 200}};
  for (const auto& c : cases) {
    auto call = call_to(backend, "{}", c.timeout);
    call.url = backend.url(c.path);
    auto answer = exchange(call);
    EXPECT_EQ(answer.response.status, c.status) << c.path;
    // A whole body that is not JSON still counts as success, with null as both body and value.
    if (c.status == 200) {
      EXPECT_EQ(answer.response.body, "null") << c.path;
      EXPECT_EQ(answer.value, json(nullptr)) << c.path;
      continue;
    }
    // Every read that fails becomes the 502 unreachable error with no value.
    auto error = json::parse(answer.response.body)["error"];
    EXPECT_EQ(error["code"], "zorvelle_unreachable") << c.path;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Could not reach Zorvelle: ")) << c.path;
    EXPECT_EQ(answer.value, std::nullopt) << c.path;
  }
}

// --- replies as answers

TEST(HelpAnswer, SuccessPassesTheValueAndErrorsTakeTheEngineShape) {
  struct Case {
    unsigned status;
    std::string body;
    unsigned answer_status;
    json answer;
  };
  // Nesting 600 levels deep is valid JSON, yet it is answered as null, like text that does not
  // parse.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string fallback = "Help is not available right now. Try again in a moment.";
  // Statuses under 400 become 200 with the parsed body. Errors keep their status. A non-empty
  // string error becomes the code; otherwise 429 gives help_limit, 401 sign_in_required, 5xx
  // help_unavailable and the rest help_error. A non-empty message is kept except under 401, which
  // always gets the sign-in text. Extra members such as retryAfter and detail are carried along,
  // while statusCode is dropped.
  const Case cases[] = {
      {200, R"({"answer":"hi","quota":3})", 200, {{"answer", "hi"}, {"quota", 3}}},
      {201, R"([1,2])", 200, json::array({1, 2})},
      {200, "<html>", 200, nullptr},
      {200, "", 200, nullptr},
      {200, deep, 200, nullptr},
      {429,
       R"({"statusCode":429,"error":"rate","message":"slow","retryAfter":5})",
       429,
       {{"error", {{"code", "rate"}, {"message", "slow"}, {"retryAfter", 5}}}}},
      {429, "{}", 429, {{"error", {{"code", "help_limit"}, {"message", fallback}}}}},
      {401,
       R"({"message":"expired"})",
       401,
       {{"error",
         {{"code", "sign_in_required"},
          {"message", "Sign in to Zorvelle Hub again to ask Help in the cloud."}}}}},
      {401,
       R"({"error":"token_old"})",
       401,
       {{"error",
         {{"code", "token_old"}, {"message", "Sign in to Zorvelle Hub again to ask Help in the cloud."}}}}},
      {503, "<html>down</html>", 503, {{"error", {{"code", "help_unavailable"}, {"message", fallback}}}}},
      {418, R"({"error":""})", 418, {{"error", {{"code", "help_error"}, {"message", fallback}}}}},
      {400,
       R"({"error":{"why":1},"message":"","code":"x"})",
       400,
       {{"error", {{"code", "help_error"}, {"message", fallback}}}}},
      {500,
       R"({"message":"busy","statusCode":500,"detail":[1]})",
       500,
       {{"error", {{"code", "help_unavailable"}, {"message", "busy"}, {"detail", json::array({1})}}}}},
  };
  for (const auto& c : cases) {
    auto answer = help::backend_answer(help::BackendReply{c.status, c.body});
    EXPECT_EQ(answer.response.status, c.answer_status) << c.body;
    EXPECT_EQ(json::parse(answer.response.body), c.answer) << c.body;
    // Only answers to statuses below 400 carry a value.
    EXPECT_EQ(answer.value.has_value(), c.status < 400) << c.body;
  }
  // A transport failure becomes 502, with its error text appended to the fixed prefix.
  auto unreachable = help::backend_answer(http::Result<help::BackendReply>(std::unexpect, "refused"));
  EXPECT_EQ(unreachable.response.status, 502u);
  EXPECT_EQ(json::parse(unreachable.response.body),
            json({{"error",
                   {{"code", "zorvelle_unreachable"}, {"message", "Could not reach Zorvelle: refused"}}}}));
}

TEST(HelpAnswer, TheQuotaIsTheMemberAsItIsOrNull) {
  // The quota member is returned unchanged whatever its type; a missing member, an array or null
  // gives null.
  EXPECT_EQ(help::quota_of({{"quota", 3}}), 3);
  EXPECT_EQ(help::quota_of({{"quota", {{"left", 1}}}}), json({{"left", 1}}));
  EXPECT_EQ(help::quota_of({{"answer", "x"}}), nullptr);
  EXPECT_EQ(help::quota_of(json::array({1})), nullptr);
  EXPECT_EQ(help::quota_of(nullptr), nullptr);
}

}  // namespace
