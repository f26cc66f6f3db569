// Preparing the active alias and looking up model facts, against a stand-in runtime on
// the runtime's port.
#include <engine_core/model_choice/state.hpp>
#include <engine_core/runtime/ollama.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace am = engine_core::active_model;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

// Runs one awaitable to completion on its own io_context and returns its value. result.get()
// rethrows any exception the coroutine ended with, so a throwing operation fails the test.
// ctx.run() returns only when no work is left, so an awaitable that never finishes blocks here.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::move(work), asio::use_future);
  ctx.run();
  return result.get();
}

// Serialises the body and tags the reply with the JSON content type, so the code under test reads
// it as JSON rather than plain text.
FakeResponse json_reply(unsigned status, const json& body) {
  auto r = FakeResponse::text(status, body.dump());
  return r.header("Content-Type", "application/json");
}

class PrepareTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory and a FakeHttpServer on the runtime's port. The
  // settings file gives the active model contextLength 8192 with thinking off, and the routes
  // below succeed by default. Tests replace single routes after construction.
  PrepareTest() : dir(test_support::make_temp_dir()), runtime(test_support::runtime_port()) {
    test_support::write_file(
        dir / "llm.json",
        R"({"active":"qwen3.5:0.8b","settings":{"qwen3.5:0.8b":{"contextLength":8192,"thinking":false}}})");
    // Default replies: generate says done, show returns an empty object, tags lists no models and
    // create says success. Any call the preparation makes therefore gets an answer unless a test
    // overrides that route.
    runtime.route("POST", "/api/generate", [](const FakeRequest&) {
      return json_reply(200, {{"done", true}});
    });
    runtime.route("POST", "/api/show", [](const FakeRequest&) { return json_reply(200, json::object()); });
    runtime.route("GET", "/api/tags", [](const FakeRequest&) {
      return json_reply(200, {{"models", json::array()}});
    });
    runtime.route("POST", "/api/create", [](const FakeRequest&) {
      return json_reply(200, {{"status", "success"}});
    });
  }
  ~PrepareTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  // Loads a fresh ActiveModel from the test directory, with the runtime log also kept there. Tests
  // that do not pass shorter Limits get the defaults.
  std::shared_ptr<am::ActiveModel> state(am::Limits limits = {}) {
    am::Options o;
    o.dir = dir;
    o.runtime_log = dir / "ollama.log";
    o.limits = limits;
    return am::ActiveModel::load(std::move(o));
  }
  // Counts every recorded request to the given path since the fixture was built, whichever handler
  // answered it.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : runtime.requests())
      if (r.path == path) ++n;
    return n;
  }

  fs::path dir;
  FakeHttpServer runtime;
};

// The create handler changes the settings only on its first call, so the second apply's create is
// not interrupted and can mark the alias prepared. The first apply still returns success but
// leaves applied() false. The third apply finds a prepared alias, sends no create and leaves the
// count at 2.
TEST_F(PrepareTest, AnInvalidationDuringTheCreateKeepsTheAliasUnprepared) {
  auto s = state();
  am::ActiveModel* raw = s.get();
  // This counter is atomic because the route handler updates it while the test body reads it after
  // each run.
  std::atomic<int> creates = 0;
  runtime.route("POST", "/api/create", [raw, &creates](const FakeRequest&) {
    // The user changes the model's settings while the runtime builds the alias.
    if (creates++ == 0) raw->invalidate_applied();
    return json_reply(200, {{"status", "success"}});
  });
  auto first = run(s->apply());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(s->applied()) << "the alias was built from settings that changed meanwhile";
  auto second = run(s->apply());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(s->applied());
  EXPECT_EQ(creates.load(), 2);
  EXPECT_TRUE(run(s->apply()).has_value());
  EXPECT_EQ(creates.load(), 2) << "a prepared alias sends nothing";
}

// The create route never answers, so apply must give up after Limits::create, here 200 ms. The
// error carries the model prefix, the alias stays unprepared, and prepare_lock must be free again
// so a later attempt is not blocked.
TEST_F(PrepareTest, AHungRuntimeGivesUpAndFreesTheLock) {
  runtime.route("POST", "/api/create", [](const FakeRequest&) { return FakeResponse::never_answer(); });
  am::Limits quick;
  quick.create = std::chrono::milliseconds(200);
  auto s = state(quick);
  auto res = run(s->apply());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().starts_with("Could not prepare qwen3.5:0.8b: ")) << res.error();
  EXPECT_FALSE(s->prepare_lock.is_locked());
  EXPECT_FALSE(s->applied());
}

// Each case pairs the body of a 500 reply with the expected message. For a JSON body, the error
// field's text is used. A non-JSON body is passed on as it is, and an empty body leaves nothing
// after the prefix.
TEST_F(PrepareTest, CreateRefusalsNameTheRuntimesDetail) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"error":"no space left"})", "Could not prepare qwen3.5:0.8b: no space left"},
      {"plain trouble", "Could not prepare qwen3.5:0.8b: plain trouble"},
      {"", "Could not prepare qwen3.5:0.8b: "},
  };
  for (const auto& c : cases) {
    runtime.route("POST", "/api/create",
                  [body = c.body](const FakeRequest&) { return FakeResponse::text(500, body); });
    auto s = state();
    auto res = run(s->apply());
    ASSERT_FALSE(res.has_value()) << c.body;
    EXPECT_EQ(res.error(), c.message);
    EXPECT_FALSE(s->applied());
  }
  // Checks the first create's body: from names the configured model, model names the fixed active
  // alias, num_ctx is the 8192 from the settings file, and stream is false.
  auto creates = runtime.requests();
  std::erase_if(creates, [](const FakeRequest& r) { return r.path != "/api/create"; });
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(json::parse(creates[0].body), (json{{"from", "qwen3.5:0.8b"},
                                                {"model", "zorvelle/active"},
                                                {"parameters", {{"num_ctx", 8192}}},
                                                {"stream", false}}));
}

// The test takes prepare_lock itself, so apply has to wait for it. poll runs only the ready
// handlers, so the coroutine reaches the wait and stays there. A posted terminal cancellation then
// ends the wait with an exception, and no create is ever sent.
TEST_F(PrepareTest, AWaiterForTheLockLeavesWithItsCaller) {
  auto s = state();
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  auto holder = s->prepare_lock.try_lock();
  ASSERT_TRUE(holder.owns_lock());
  // The completion handler keeps only the exception_ptr; a non-null one means the coroutine ended
  // by exception rather than with a Result.
  asio::co_spawn(ctx, s->apply(),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, am::Result<void>) { ended = e; }));
  ctx.poll();  // everything that can run without the lock
  ASSERT_FALSE(ended.has_value()) << "the preparation waits for the lock";
  asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // restart lets the context run again after poll has returned.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the waiter ended cancelled";
  holder.release();
  EXPECT_FALSE(s->prepare_lock.is_locked()) << "the cancelled waiter holds nothing";
  EXPECT_EQ(count("/api/create"), 0u);
}

// The first show answers 404, so model_info returns an empty Info and keeps nothing. The second
// call asks again and gets facts: thinking among the capabilities, 40960 as the context length,
// and the size 1000000 from the tags list. Those facts are cached, so the third call is answered
// without a show and the count stays at 2.
TEST_F(PrepareTest, OnlyASuccessfulShowIsRemembered) {
  std::atomic<int> shows = 0;
  runtime.route("POST", "/api/show", [&shows](const FakeRequest&) {
    if (shows++ == 0) return json_reply(404, {{"error", "model 'qwen3.5:0.8b' not found"}});
    return json_reply(200,
                      {{"capabilities", {"completion", "thinking"}},
                       {"model_info", {{"general.architecture", "qwen3"}, {"qwen3.context_length", 40960}}}});
  });
  runtime.route("GET", "/api/tags", [](const FakeRequest&) {
    return json_reply(200, {{"models", {{{"name", "qwen3.5:0.8b"}, {"size", 1'000'000}}}}});
  });
  auto s = state();
  auto missing = run(am::model_info(*s, "qwen3.5:0.8b"));
  EXPECT_EQ(missing, am::Info{});
  EXPECT_FALSE(s->cached_info("qwen3.5:0.8b").has_value()) << "an error answer is not kept as facts";
  auto found = run(am::model_info(*s, "qwen3.5:0.8b"));
  EXPECT_TRUE(found.can_think);
  EXPECT_EQ(found.max_context, 40960u);
  EXPECT_EQ(found.weights, 1'000'000u);
  EXPECT_EQ(s->cached_info("qwen3.5:0.8b"), found);
  EXPECT_EQ(run(am::model_info(*s, "qwen3.5:0.8b")), found);
  EXPECT_EQ(shows.load(), 2) << "remembered facts are not asked again";
}

// A session alias changed while its create ran is made again; its body says exactly what
// the model is served with, and a refusal leaves it unprepared.
TEST_F(PrepareTest, ASessionAliasIsMadeOnceAndAgainAfterAnInvalidation) {
  // The same first-create invalidation is applied here to a session alias, with the create
  // replying 201. The expected create body sets num_ctx to 32768.
  const std::string model = "qwen3.5:2b-q4_K_M", alias = "zorvelle/s-qwen3.5-2b-q4_K_M";
  auto s = state();
  am::ActiveModel* raw = s.get();
  std::atomic<int> creates = 0;
  runtime.route("POST", "/api/create", [raw, &creates](const FakeRequest&) {
    if (creates++ == 0) raw->invalidate_applied();
    return json_reply(201, {{"status", "success"}});
  });
  ASSERT_TRUE(run(s->prepare_alias(model, alias)).has_value());
  EXPECT_FALSE(s->is_applied_for(alias)) << "made from settings that changed meanwhile";
  ASSERT_TRUE(run(s->prepare_alias(model, alias)).has_value());
  EXPECT_TRUE(s->is_applied_for(alias));
  ASSERT_TRUE(run(s->prepare_alias(model, alias)).has_value());
  EXPECT_EQ(creates.load(), 2) << "a prepared alias sends nothing";
  EXPECT_EQ(count("/api/generate"), 0u) << "a session alias is not unloaded";
  for (const auto& r : runtime.requests()) {
    if (r.path != "/api/create") continue;
    EXPECT_EQ(r.body, R"({"from":"qwen3.5:2b-q4_K_M","model":"zorvelle/s-qwen3.5-2b-q4_K_M",)"
                      R"("parameters":{"num_ctx":32768},"stream":false})");
  }

  // invalidate_applied marks the prepared alias stale, so the next prepare_alias sends a create
  // again instead of skipping it. That create is refused with 500, which must leave the alias
  // unprepared and the lock free.
  runtime.route("POST", "/api/create", [](const FakeRequest&) {
    return json_reply(500, {{"error", "no space left"}});
  });
  s->invalidate_applied();
  auto refused = run(s->prepare_alias(model, alias));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Could not prepare qwen3.5:2b-q4_K_M: no space left");
  EXPECT_FALSE(s->is_applied_for(alias));
  EXPECT_FALSE(s->prepare_lock.is_locked());
}

}  // namespace
