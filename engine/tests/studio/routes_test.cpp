// The studio routes' pieces: the agents' image model, picture sizes, speech audio, credit
// texts, saving a copy, and taking a waiting job back.
#include "studio/studio_api.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/time.hpp>

#include <http/client.hpp>
#include <platform/secret_store.hpp>

#include <fake_http_server.hpp>
#include <fake_sign_in.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using namespace zorvelle_engine::studio_api;
using nlohmann::json;

// Builds one model-list entry. When the discarded marker is passed as the price, the
// "creditsPerUnit" member is left out entirely. This lets cases tell an absent price apart from a
// null or text price.
json model(std::string id, json price, bool featured = true, std::string kind = "image") {
  json m = {{"id", std::move(id)}, {"kind", std::move(kind)}, {"featured", featured}};
  if (!price.is_discarded()) m["creditsPerUnit"] = std::move(price);
  return m;
}
// A discarded json value used only as the "no price member" marker. model() tests it with
// is_discarded() and never stores it.
const json kNoPrice = json(json::value_t::discarded);

// Reduces pick_image_model's result to the chosen entry's id, or nullopt when nothing qualifies,
// so each case compares plain strings.
std::optional<std::string> picked(const json& models, std::string_view quality) {
  auto chosen = pick_image_model(models, quality);
  if (!chosen) return std::nullopt;
  return (*chosen)["id"].get<std::string>();
}

std::string file_text(const fs::path& p) { return engine_core::files::read_text(p).value_or("<none>"); }

// The voice routes against the fake backend, in process.
class VoiceRoutes : public ::testing::Test {
 protected:
  // The extra CA file lets the HTTP client accept the test server's certificate, and the in-memory
  // secret store holds the account secrets. Both settings are process-wide, which is why the
  // destructor clears them. state_with_account_at then builds app state already signed in against
  // that server under the temporary home.
  VoiceRoutes() {
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    state_ = test_support::state_with_account_at(fake_, home_);
  }
  // The state is dropped before the process-wide settings are cleared, the reverse of the order
  // the constructor set them up in.
  ~VoiceRoutes() override {
    state_.reset();
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }
  // Each helper runs the route's coroutine to completion on the spot. sample() puts the id where
  // the route reads its path parameter.
  http::Response voices() { return test_support::run_to_end(list_voices(state_, http::Request{})); }
  http::Response sample(std::string id) {
    http::Request req;
    req.params["id"] = std::move(id);
    return test_support::run_to_end(voice_sample(state_, std::move(req)));
  }
  // Parses the body and returns its "error" object; this throws if the body is not JSON.
  static json error_of(const http::Response& r) { return json::parse(r.body)["error"]; }

  // Declaration order matters: home_ and fake_ are built before state_, which the constructor
  // makes from them, and they are destroyed after it.
  test_support::TempHome home_;
  test_support::FakeSignIn fake_;
  std::shared_ptr<api::AppState> state_;
};

}  // namespace

// From the cases: "fast" is the first featured image entry in price order, and "best" is the last.
// Numeric prices sort ascending, ties keep list order, and an entry with no numeric price (absent,
// null or text) sorts after every priced one. The one exception is "flux-3", which is taken as
// best wherever it sorts. An entry counts only if it is an object of kind "image" whose "featured"
// is the boolean true.
TEST(AgentImageModel, FeaturedImageModelsByPriceWithUnpricedLastAndTiesInListOrder) {
  struct Case {
    const char* what;
    json list;
    std::optional<std::string> fast, best;
  } cases[] = {
      {"cheapest and dearest", {model("b", 5), model("a", 2)}, "a", "b"},
      {"flux-3 wins best wherever it sorts",
       {model("a", 2), model("flux-3", 3), model("c", 9)},
       "a",
       "flux-3"},
      {"ties keep list order", {model("first", 2), model("second", 2)}, "first", "second"},
      {"unpriced sorts last", {model("free", kNoPrice), model("a", 7)}, "a", "free"},
      {"a text price counts as unpriced", {model("t", "1"), model("a", 7)}, "a", "t"},
      {"integers and fractions compare as numbers", {model("x", 3), model("y", 2.5)}, "y", "x"},
      {"two unpriced keep list order", {model("u1", kNoPrice), model("u2", nullptr)}, "u1", "u2"},
      {"not featured, other kinds and non-objects are skipped",
       {model("nf", 1, false), model("v", 1, true, "video"), "image", model("ok", 4)},
       "ok",
       "ok"},
      {"only non-featured", {model("nf", 1, false)}, std::nullopt, std::nullopt},
      {"featured given as text",
       {json{{"id", "s"}, {"kind", "image"}, {"featured", "true"}}},
       std::nullopt,
       std::nullopt},
  };
  // "Best" with a capital letter picks the same entry as "fast", so only the exact word "best"
  // selects the far end of the order.
  for (const auto& c : cases) {
    json models = {{"models", c.list}};
    EXPECT_EQ(picked(models, "fast"), c.fast) << c.what;
    EXPECT_EQ(picked(models, "best"), c.best) << c.what;
    EXPECT_EQ(picked(models, "Best"), c.fast) << c.what;
  }
  // A null, an array, a non-array "models" member or an empty object all yield no choice.
  for (const json& odd : {json(nullptr), json::array(), json{{"models", "x"}}, json::object()})
    EXPECT_EQ(picked(odd, "fast"), std::nullopt) << odd.dump();
  // The entry comes back whole.
  json full = {{"models", {{{"id", "a"}, {"kind", "image"}, {"featured", true}, {"name", {{"en", "A"}}}}}}};
  // The result is the whole entry, including members such as "name" that the choice never looks
  // at.
  EXPECT_EQ(pick_image_model(full, "fast"), full["models"][0]);
}

// Four aspect texts map to fixed sizes, with portrait being the landscape pair swapped; for
// example "16:9" gives 1344x768 and "9:16" gives 768x1344. Anything else falls back to 1024x1024,
// including near misses such as "16:9 " with a trailing space, "1:1" and no value at all.
TEST(AgentImageModel, SizesFollowTheAspectExactly) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(agent_image_size("4:3"), Size(1152, 896));
  EXPECT_EQ(agent_image_size("3:4"), Size(896, 1152));
  EXPECT_EQ(agent_image_size("16:9"), Size(1344, 768));
  EXPECT_EQ(agent_image_size("9:16"), Size(768, 1344));
  for (std::optional<std::string> other :
       {std::optional<std::string>("1:1"), std::optional<std::string>("square"),
        std::optional<std::string>("16:9 "), std::optional<std::string>()})
    EXPECT_EQ(agent_image_size(other), Size(1024, 1024)) << other.value_or("none");
}

TEST(Speech, OnlyACanonicalMpegDataAddressIsAudio) {
  // Wraps a value as the only element of "outputs", the shape speech_audio reads from.
  auto answer = [](json first) { return json{{"outputs", {std::move(first)}}}; };
  EXPECT_EQ(speech_audio(answer("data:audio/mpeg;base64,SUQz")), std::string("ID3"));
  // The expected value is built with an explicit length of four because it holds a NUL byte, which
  // a plain C-string constructor would cut off.
  EXPECT_EQ(speech_audio(answer("data:audio/mpeg;base64,SUQzAA==")), std::string("ID3\0", 4));
  // The unnoted cases cover a link instead of a data address, a number, an empty outputs array,
  // outputs given as a string, no outputs member, and null.
  const json refused[] = {
      answer("data:audio/mpeg;base64,SUQzAA"),    // padding left out
      answer("data:audio/mpeg;base64,SUQzAB=="),  // stray bits in the last character
      answer("data:audio/mpeg;base64,SU Qz"),     // white space
      answer("data:audio/wav;base64,SUQz"),       // another type
      answer("DATA:audio/mpeg;base64,SUQz"),      // another spelling
      answer("data:audio/mpeg;base64,"),          // nothing to play
      answer("https://cdn.example/a.mp3"),        //
      answer(42),                                 //
      json{{"outputs", json::array()}},           //
      json{{"outputs", "data:audio/mpeg;base64,SUQz"}},
      json::object(),
      json(nullptr),
  };
  for (const auto& a : refused) EXPECT_EQ(speech_audio(a), std::nullopt) << a.dump();
}

// Whole values print without a fraction, so 2.0 gives "2" and -1.0 gives "-1". 0.1 gives "0.1"
// rather than a longer binary expansion, and large whole numbers are not shown in exponent form.
TEST(Speech, CreditsAreShownInTheirShortestDecimalForm) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},     {0.5, "0.5"}, {-1.0, "-1"},          {0.1, "0.1"},
      {1.25, "1.25"}, {0.0, "0"},   {1234567.0, "1234567"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(credits_text(value), text) << value;
}

// save_copy gives no value on success. On failure it gives a value carrying a refused flag and a
// message text.
TEST(AgentImageSave, TheCopyReplacesWholeMakesFoldersAndAFailureKeepsTheOldFile) {
  test_support::TempHome home;
  auto library = engine_core::library::Library::at(home.path() / ".zorvelle");
  const fs::path source = home.path() / "library.png";
  // write_atomic gives an empty (falsy) result on success, hence ASSERT_FALSE.
  ASSERT_FALSE(engine_core::files::write_atomic(source, "new picture"));
  // The folders a/b do not exist yet, so the expected text proves save_copy created them.
  const fs::path deep = home.path() / "a" / "b" / "pic.png";
  EXPECT_FALSE(save_copy(*library, source, deep));
  EXPECT_EQ(file_text(deep), "new picture");

  const fs::path existing = home.path() / "old.png";
  ASSERT_FALSE(engine_core::files::write_atomic(existing, "old picture, kept until the new one is whole"));
  EXPECT_FALSE(save_copy(*library, source, existing));
  EXPECT_EQ(file_text(existing), "new picture");

  // A copy that fails leaves the old file as it was and no temporary file beside it.
  ASSERT_FALSE(engine_core::files::write_atomic(existing, "old picture"));
  // A missing source counts as a failed copy rather than a refusal, and its text carries the
  // system's "No such file" message.
  auto failed = save_copy(*library, home.path() / "gone.png", existing);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->refused);
  EXPECT_NE(failed->text.find("No such file"), std::string::npos) << failed->text;
  EXPECT_EQ(file_text(existing), "old picture");
  // Counting the entries beside the target proves that no temporary file was left next to old.png.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home.path())) ++files;
  EXPECT_EQ(files, 3u);  // library.png, a/, old.png

  // A folder in the way is refused, not replaced.
  fs::create_directories(home.path() / "dir");
  // The target path is an existing folder. It is refused outright, and the folder is still there
  // afterwards.
  auto folder = save_copy(*library, source, home.path() / "dir");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->refused);
  EXPECT_TRUE(fs::is_directory(home.path() / "dir"));
}

// Three jobs are queued in order: the hub's "first", the agent's from make_image, and the hub's
// "last". waiting[1] is therefore the agent's job.
TEST(StudioCancel, AWaitingJobIsTakenBackAndItsImageCallerGetsTheCancelledRecord) {
  namespace asio = boost::asio;
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  JobRequest request;
  request.kind = "image";
  request.prompt = "first";
  ASSERT_TRUE(enqueue_job(*state, "hub", request));
  asio::io_context ctx;
  request.prompt = "an agent's";
  // poll() runs make_image only until it first suspends, after queueing its job, without blocking
  // on that job's outcome.
  auto made = asio::co_spawn(ctx, make_image(state, "agent", request), asio::use_future);
  ctx.poll();
  request.prompt = "last";
  ASSERT_TRUE(enqueue_job(*state, "hub", request));
  // The snapshot is taken before any cancel, so every id is known in queue order.
  auto waiting = state->studio.jobs.waiting_snapshot();
  ASSERT_EQ(waiting.size(), 3u);

  // The subscription comes before the cancel, so the events the cancel causes are captured.
  auto rx = state->events.subscribe();
  // Each cancel runs cancel_job on its own io_context until it finishes and returns the response.
  auto cancel = [&](std::string id) {
    http::Request req;
    req.params["id"] = std::move(id);
    asio::io_context c;
    auto answer = asio::co_spawn(c, cancel_job(state, std::move(req)), asio::use_future);
    c.run();
    return answer.get();
  };
  auto answer = cancel(waiting[1].id);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"cancelled":true})");
  // Resumes make_image, which now receives the cancelled record and completes the future.
  ctx.run();
  auto record = made.get();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, waiting[1].id);
  EXPECT_EQ(record->state, "cancelled");
  EXPECT_EQ(record->position, std::nullopt);

  // The expected events are the cancelled job with a null position, then each remaining job with
  // its 1-based place. "last" moves from third to second.
  std::vector<std::pair<std::string, json>> seen;
  while (auto item = rx.try_recv())
    if (auto* e = engine_core::events::event_of(*item); e && e->kind == "studio.job")
      seen.emplace_back(e->data["id"], e->data["position"]);
  const std::vector<std::pair<std::string, json>> expected = {
      {waiting[1].id, nullptr}, {waiting[0].id, 1}, {waiting[2].id, 2}};
  EXPECT_EQ(seen, expected);
  // No waiter is left behind for the cancelled job.
  EXPECT_TRUE(state->studio.jobs.waiters.empty());

  // A job that has already been taken back is no longer found, so the answer is 404.
  EXPECT_EQ(cancel(waiting[1].id).status, 404u);
  // A copy of a job with a new id is put on the running list under its mutex. Cancelling it gives
  // 409 already_running, and the waiting queue keeps its two entries.
  Job started = waiting[0];
  started.id = "0123456789abcdef0123456789abcdef";
  {
    std::lock_guard g(state->studio.jobs.running_mu);
    state->studio.jobs.running.push_back(started);
  }
  auto running = cancel(started.id);
  EXPECT_EQ(running.status, 409u);
  EXPECT_NE(running.body.find(R"("code":"already_running")"), std::string::npos) << running.body;
  EXPECT_EQ(state->studio.jobs.waiting_snapshot().size(), 2u);
}

// Every cause answers 502 with code voices_failed; only the start of the message differs. The "not
// JSON" message is nlohmann's parse exception text. The 600-deep array hits the depth limit, and a
// closed connection gives the reach failure.
TEST_F(VoiceRoutes, EveryWayTheVoiceServiceFailsIsNamed) {
  using test_support::FakeResponse;
  struct Case {
    const char* what;
    FakeResponse answer;
    std::string message_start;
  } cases[] = {
      {"refused", test_support::FakeSignIn::json(500, {{"error", "down"}}),
       "Could not read the voices (HTTP 500)."},
      {"not JSON", FakeResponse::text(200, "voices!"), "[json.exception.parse_error.101]"},
      {"too deep", FakeResponse::text(200, std::string(600, '[') + std::string(600, ']')),
       "The voice list nests too deeply."},
      {"no answer", FakeResponse::close_without_answer(), "Could not reach Zorvelle: "},
  };
  for (const auto& c : cases) {
    // The route is replaced on each pass, so each case sees only its own answer.
    fake_.route("GET", "/media/voices",
                [answer = c.answer](const test_support::FakeRequest&) { return answer; });
    auto res = voices();
    EXPECT_EQ(res.status, 502u) << c.what;
    EXPECT_EQ(error_of(res)["code"], "voices_failed") << c.what;
    EXPECT_TRUE(error_of(res)["message"].get<std::string>().starts_with(c.message_start))
        << c.what << ": " << res.body;
  }
  // A good list passes through as parsed JSON and is dumped with sorted keys, so "a" comes before
  // "z" and "b" before "y".
  fake_.route("GET", "/media/voices", [](const test_support::FakeRequest&) {
    return test_support::FakeSignIn::json(200, {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
  });
  EXPECT_EQ(voices().body, R"({"a":{"b":3,"y":2},"z":1})");
}

TEST_F(VoiceRoutes, AVoiceIdIsCheckedBeforeItReachesTheAddress) {
  // Rejected ids: empty, upper case, a slash, "..", a space, a percent escape, non-ASCII, and 65
  // characters. The 64-character id below is accepted, so 64 is the longest allowed.
  for (const std::string& bad :
       std::vector<std::string>{"", "Abc", "a/b", "..", "a b", "a%2fb", "\u00e9", std::string(65, 'a')}) {
    auto res = sample(bad);
    EXPECT_EQ(res.status, 400u) << bad;
    EXPECT_EQ(error_of(res), json({{"code", "invalid_voice"}, {"message", "Unknown voice."}})) << bad;
  }
  // None of the rejected ids produced a request on the server.
  for (const char* path : {"/media/voices/Abc/sample", "/media/voices/a/b/sample", "/media/sample"})
    EXPECT_TRUE(fake_.requests(path).empty()) << path;

  using test_support::FakeResponse;
  const std::string id(64, 'a');
  fake_.route("GET", "/media/voices/" + id + "/sample",
              [](const test_support::FakeRequest&) { return FakeResponse::text(200, "ID3 sound"); });
  auto ok = sample(id);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "ID3 sound");
  // The server answers with text, yet the route still labels the sample as audio/mpeg.
  EXPECT_EQ(ok.headers.get("content-type"), "audio/mpeg");

  // The server cuts the connection after 10 of 1000 bytes. A short body becomes a 502
  // sample_failed with a non-empty message.
  fake_.route("GET", "/media/voices/cut/sample", [](const test_support::FakeRequest&) {
    auto r = FakeResponse::text(200, std::string(1000, 'x'));
    r.cut_after = 10;
    return r;
  });
  auto cut = sample("cut");
  EXPECT_EQ(cut.status, 502u);
  EXPECT_EQ(error_of(cut)["code"], "sample_failed");
  EXPECT_FALSE(error_of(cut)["message"].get<std::string>().empty());
}
