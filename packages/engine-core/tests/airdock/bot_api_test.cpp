// One Bot API call against a fake Telegram on loopback: the address it goes to, what
// counts as success, and the status and sentence of every failure, never with the token.
#include <engine_core/airdock/bot_api.hpp>
#include <engine_core/common/net.hpp>

#include <fake_http_server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

namespace asio = boost::asio;
namespace tg = engine_core::airdock::telegram;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

// An error message must never contain this value, or its tail from the fourth character on. It
// also fills the request path in the tests below.
const std::string kToken = "123456:ABCdef-ghi_jkl0123";

// Each call gets its own io_context and runs it until the coroutine ends. fut.get() returns the
// result or rethrows what the coroutine threw.
tg::CallResult call(const std::string& token, const std::string& method, json body) {
  asio::io_context ctx;
  auto client = tg::telegram_client();
  auto fut = asio::co_spawn(ctx, tg::bot_api(client, token, method, std::move(body)), asio::use_future);
  ctx.run();
  return fut.get();
}

// Points the client at a base for the life of the object.
class ApiBase {
 public:
  // This overwrites any value already set. The destructor unsets the variable rather than
  // restoring the old value, so no test may rely on a base set outside this object.
  explicit ApiBase(const std::string& base) { ::setenv("ZORVELLE_TELEGRAM_API", base.c_str(), 1); }
  ~ApiBase() { ::unsetenv("ZORVELLE_TELEGRAM_API"); }
};

TEST(TelegramApiBase, IsTheVariableLessTrailingSlashesOrThePublicEndpoint) {
  const std::string public_api(tg::kPublicApi);
  // Null, empty and blank values, and one holding an invalid UTF-8 byte, all fall back to the
  // public endpoint.
  EXPECT_EQ(tg::api_base_from(nullptr), public_api);
  EXPECT_EQ(tg::api_base_from(""), public_api);
  EXPECT_EQ(tg::api_base_from(" \t\xE3\x80\x80"), public_api);  // blank, an ideographic space included
  EXPECT_EQ(tg::api_base_from("http://127.0.0.1:9/x\xFF"), public_api);
  // Only trailing slashes are removed. Spaces around a value that is not blank are kept, and a
  // value made only of slashes becomes the empty string.
  EXPECT_EQ(tg::api_base_from("http://127.0.0.1:9/api///"), "http://127.0.0.1:9/api");
  EXPECT_EQ(tg::api_base_from(" http://h/ "), " http://h/ ");
  EXPECT_EQ(tg::api_base_from("///"), "");
  // api_base reads the variable set here and applies the same trimming.
  ApiBase set("http://127.0.0.1:9//");
  EXPECT_EQ(tg::api_base(), "http://127.0.0.1:9");
}

TEST(TelegramBotApi, PostsJsonToTheMethodUnderTheToken) {
  FakeHttpServer telegram;
  telegram.fallback([](const FakeRequest&) { return FakeResponse::text(200, R"({"ok":true,"result":{"id":7}})"); });
  // The trailing slashes are dropped from the base, so the target has no doubled slash before
  // "bot".
  ApiBase set(telegram.url("/tg") + "///");
  auto got = call(kToken, "getMe", json::object());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (json{{"id", 7}}));
  auto requests = telegram.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/tg/bot" + kToken + "/getMe");
  EXPECT_EQ(requests[0].headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(requests[0].body, "{}");

  // Characters that would end the path are escaped, so the method stays the one named.
  (void)call("1:a/b?c#d%e", "getMe", json::object());
  // '/', '?', '#' and '%' become %2F, %3F, %23 and %25, while ':' is left as it is.
  EXPECT_EQ(telegram.requests().back().target, "/tg/bot1:a%2Fb%3Fc%23d%25e/getMe");
}

TEST(TelegramBotApi, OnlyABooleanTrueOkSucceeds) {
  struct Case {
    std::string name;
    FakeResponse answer;
    // json(nullptr) means a success whose result is null; nullopt means the failure given by
    // status and message.
    std::optional<json> result;  // or the failure below
    unsigned status = 0;
    std::string message;
  };
  const std::string refused = "Telegram refused the request.";
  // The call succeeds only when ok is the boolean true. Otherwise the status comes from error_code
  // where the case accepts it, and from the HTTP status where it does not.
  const Case cases[] = {
      {"no result", FakeResponse::text(200, R"({"ok":true})"), json(nullptr), 0, ""},
      {"error code wins", FakeResponse::text(200, R"({"ok":false,"error_code":409,"description":"Conflict: x"})"),
       std::nullopt, 409, "Conflict: x"},
      {"bare refusal", FakeResponse::text(502, R"({"ok":false})"), std::nullopt, 502, refused},
      {"ok as text", FakeResponse::text(200, R"({"ok":"true","result":1})"), std::nullopt, 200, refused},
      {"ok as number", FakeResponse::text(200, R"({"ok":1,"result":1})"), std::nullopt, 200, refused},
      {"not an object", FakeResponse::text(401, "[1,2]"), std::nullopt, 401, refused},
      {"negative code", FakeResponse::text(400, R"({"ok":false,"error_code":-5,"description":7})"),
       std::nullopt, 400, refused},
      {"code past 16 bits", FakeResponse::text(200, R"({"ok":false,"error_code":65937})"), std::nullopt, 401,
       refused},
      {"fractional code", FakeResponse::text(403, R"({"ok":false,"error_code":404.0})"), std::nullopt, 403,
       refused},
  };
  FakeHttpServer telegram;
  const Case* current = nullptr;
  // The handler reads current when each request arrives, so the cases run one after another
  // against one server.
  telegram.fallback([&current](const FakeRequest&) { return current->answer; });
  ApiBase set(telegram.url(""));
  for (const auto& c : cases) {
    current = &c;
    auto got = call(kToken, "getUpdates", json::object());
    if (c.result) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.result) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // In "code past 16 bits", 65937 is 65536 + 401: the expected status is the low 16 bits of
      // the code, while the message falls back to the generic sentence. Negative and fractional
      // codes fall back to the HTTP status instead.
      EXPECT_EQ(got.error(), (tg::TelegramError{static_cast<std::uint16_t>(c.status), c.message})) << c.name;
    }
  }
}

TEST(TelegramBotApi, AnswersThatAreNotJsonOrTooLargeAreUnexpected) {
  FakeHttpServer telegram;
  // This token differs from kToken in its first three characters, so its path matches none of
  // kToken's routes while it shares the tail that the final check looks for.
  telegram.route("/botbig" + kToken.substr(3) + "/getMe", [](const FakeRequest&) {
    FakeResponse res;
    res.chunks = {std::string(64 * 1024, ' ')};
    // The server sends one more 64 KiB chunk than fits in kMaxAnswerBytes, so the answer always
    // passes the limit. With a 1 MiB limit, that would be 17 chunks.
    res.repeat = tg::kMaxAnswerBytes / (64 * 1024) + 1;
    return res;
  });
  telegram.route("/bot" + kToken + "/getMe", [](const FakeRequest&) {
    // The error page echoes the token, and the failure message must not carry it along.
    return FakeResponse::text(500, "<html><body>" + kToken + "</body></html>");
  });
  telegram.route("/bot" + kToken + "/deep", [](const FakeRequest&) {
    // 600 nested arrays are well-formed JSON, yet the test expects them to be reported as
    // unexpected.
    return FakeResponse::text(200, std::string(600, '[') + std::string(600, ']'));
  });
  ApiBase set(telegram.url(""));
  const std::string unexpected = "Telegram sent an unexpected answer: ";
  for (const auto& [token, method, status] : {std::tuple{kToken, "getMe", 500}, std::tuple{kToken, "deep", 200},
                                              std::tuple{"big" + kToken.substr(3), "getMe", 200}}) {
    auto got = call(token, method, json::object());
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().status, status) << method;
    EXPECT_TRUE(got.error().message.starts_with(unexpected)) << got.error().message;
    // The check searches for the tail, which all three tokens share.
    EXPECT_EQ(got.error().message.find(kToken.substr(3)), std::string::npos) << got.error().message;
  }
}

TEST(TelegramBotApi, NoAnswerIsStatusZeroWithoutTheToken) {
  FakeHttpServer silent;
  silent.fallback([](const FakeRequest&) { return FakeResponse::close_without_answer(); });
  const std::string no_answer = "Telegram did not answer: ";
  // A server that hangs up, a non-http scheme, an empty base and a base without a host all end
  // with status 0.
  for (const std::string& base : {silent.url(""), std::string("ftp://127.0.0.1/x"),
                                 std::string("///"), std::string("http://")}) {
    ApiBase set(base);
    auto got = call(kToken, "getMe", json::object());
    ASSERT_FALSE(got) << base;
    EXPECT_EQ(got.error().status, 0) << base;
    EXPECT_TRUE(got.error().message.starts_with(no_answer)) << got.error().message;
    EXPECT_EQ(got.error().message.find(kToken), std::string::npos) << got.error().message;
  }
  // The shared client's overall timeout is the one exported as kRequestTimeout.
  EXPECT_EQ(tg::telegram_client().timeouts().overall, std::chrono::milliseconds(tg::kRequestTimeout));
}

TEST(TelegramBotApi, ARefusedHostIsNeverAsked) {
  engine_core::net::set_host_policy([](std::string_view host) { return host != "api.example"; });
  ApiBase set("https://api.example");
  auto got = call(kToken, "getMe", json::object());
  // The policy is reset before the assertions, because a failing ASSERT returns early and would
  // leave the policy in place for later tests.
  engine_core::net::set_host_policy({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            (tg::TelegramError{0, "This app does not connect to api.example. The connection was blocked."}));
}

}  // namespace
