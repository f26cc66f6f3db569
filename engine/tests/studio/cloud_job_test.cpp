// One job's run in the cloud, in process: the model choice, the job body, the branded
// prompt and the credits as tables; then whole runs against the fake backend over TLS and a
// plain result server, with durations of a millisecond: every way a run fails, what a video
// and a 3D model leave on disk, and the job task's end however the run ends.
#include "studio/studio_api.hpp"

#include "media_fixtures.hpp"

#include <engine_core/host/paths.hpp>
#include <http/client.hpp>
#include <io/task.hpp>
#include <platform/secret_store.hpp>

#include <fake_http_server.hpp>
#include <fake_sign_in.hpp>
#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace zorvelle_engine;
using namespace zorvelle_engine::studio_api;
using namespace test_support;
using namespace std::chrono_literals;
using nlohmann::json;

// Five models, one per kind except image, which has two; only "star" and "vid" are featured.
// "plain" carries no maxInputs and "mesh" gives it as the string "8", and the cases below rely on
// both.
const json kModels = {
    {"models",
     {{{"id", "plain"}, {"kind", "image"}, {"name", "Plain"}},
      {{"id", "star"}, {"kind", "image"}, {"featured", true}, {"name", "Star"}, {"maxInputs", 4}},
      {{"id", "edit"}, {"kind", "edit"}, {"name", "Edit"}, {"maxInputs", 2}},
      {{"id", "vid"}, {"kind", "video"}, {"featured", true}, {"maxInputs", 1}, {"defaultDuration", 5}},
      {{"id", "mesh"}, {"kind", "3d"}, {"maxInputs", "8"}}}}};

// A request with only kind and prompt set; every other field keeps JobRequest's default.
JobRequest request(std::string kind, std::string prompt = "a cat") {
  JobRequest r;
  r.kind = std::move(kind);
  r.prompt = std::move(prompt);
  return r;
}

}  // namespace

// Worked cases: an image without references picks the featured "star"; with references it picks
// the "edit" kind instead, and is refused with no code when no edit model exists. An asked id wins
// when that model can take the job, so "plain" serves an image with references and "edit" serves
// one without, but "vid" for an image or an unknown id gives model_unavailable. A models value
// that is an array or a string gives the plain refusal.
TEST(StudioRun, TheModelIsTheOneAskedForWhenItFitsElseTheFeaturedOfTheWantedKind) {
  const json no_edit = {{"models", {kModels["models"][0], kModels["models"][1]}}};
  struct Case {
    json models;
    std::string kind;
    bool refs;
    std::optional<std::string> asked;
    std::string id;  // empty: refused
    std::string message;
    std::optional<std::string> code;
  } cases[] = {
      {kModels, "image", false, {}, "star", "", {}},
      {kModels, "image", true, {}, "edit", "", {}},
      {no_edit, "image", true, {}, "", "No cloud model can do this right now.", {}},
      {kModels, "video", false, {}, "vid", "", {}},
      {kModels, "3d", true, {}, "mesh", "", {}},
      {kModels, "image", true, "plain", "plain", "", {}},
      {kModels, "image", false, "edit", "edit", "", {}},
      {kModels, "image", false, "vid", "", "The picked model is not available anymore. Pick another one.",
       "model_unavailable"},
      {kModels, "video", false, "gone", "", "The picked model is not available anymore. Pick another one.",
       "model_unavailable"},
      {json::array(), "image", false, {}, "", "No cloud model can do this right now.", {}},
      {{{"models", "none"}}, "video", false, {}, "", "No cloud model can do this right now.", {}},
  };
  for (const auto& c : cases) {
    auto chosen = choose_model(c.models, c.kind, c.refs, c.asked);
    if (!c.id.empty()) {
      ASSERT_TRUE(chosen) << c.kind << " " << c.id;
      EXPECT_EQ((*chosen)["id"], c.id);
      continue;
    }
    ASSERT_FALSE(chosen) << c.kind;
    EXPECT_EQ(chosen.error().message, c.message);
    EXPECT_EQ(chosen.error().code, c.code);
  }
}

// The body's prompt is the "p" argument rather than request.prompt, "model" is the entry's id
// (empty when the entry has none), and an edit model given no images sends neither width nor
// height.
TEST(StudioRun, TheJobBodyFollowsTheRequestAndTheModelsKind) {
  const json image_model = kModels["models"][1], edit_model = kModels["models"][2],
             video = kModels["models"][3], mesh = kModels["models"][4];
  // Copies the request and applies one change, so each case states only what differs from the
  // defaults.
  auto with = [](JobRequest r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    JobRequest request;
    json entry;
    std::vector<std::string> images;
    json body;
  } cases[] = {
      {request("image"),
       image_model,
       {},
       {{"model", "star"}, {"prompt", "p"}, {"width", 1024}, {"height", 1024}, {"count", 1}}},
      {with(request("image"),
            [](JobRequest& r) {
              // A count of 0 comes out as 1, while a seed of 0 is kept in the body.
              r.count = 0;
              r.seed = 0;
            }),
       image_model,
       {},
       {{"model", "star"}, {"prompt", "p"}, {"width", 1024}, {"height", 1024}, {"count", 1}, {"seed", 0}}},
      {with(request("image"),
            [](JobRequest& r) {
              // A count of 9 comes out as 4, a seed of -1 is left out, and the width is used as
              // given while the height stays 1024.
              r.count = 9;
              r.seed = -1;
              r.width = 640;
            }),
       image_model,
       {},
       {{"model", "star"}, {"prompt", "p"}, {"width", 640}, {"height", 1024}, {"count", 4}}},
      {with(request("image"), [](JobRequest& r) { r.width = 512; }),
       edit_model,
       {"data:x"},
       {{"model", "edit"},
        {"prompt", "p"},
        {"width", 512},
        {"height", 1024},
        {"count", 1},
        {"images", {"data:x"}}}},
      {request("image"), edit_model, {}, {{"model", "edit"}, {"prompt", "p"}, {"count", 1}}},
      {with(request("video"),
            [](JobRequest& r) {
              // For video, "portrait" becomes "9:16" and the duration is kept, while count and
              // width are not sent; an aspect such as "4:3" is dropped.
              r.aspect = "portrait";
              r.duration = 8;
              r.count = 3;
              r.width = 9;
            }),
       video,
       {},
       {{"model", "vid"}, {"prompt", "p"}, {"aspect", "9:16"}, {"duration", 8}}},
      {with(request("video"), [](JobRequest& r) { r.aspect = "4:3"; }),
       video,
       {},
       {{"model", "vid"}, {"prompt", "p"}}},
      {with(request("3d"),
            [](JobRequest& r) {
              // A 3D body keeps the seed and the images but sends no count.
              r.seed = 7;
              r.count = 2;
            }),
       mesh,
       {"data:a", "data:b"},
       {{"model", "mesh"}, {"prompt", "p"}, {"seed", 7}, {"images", {"data:a", "data:b"}}}},
      {request("image"),
       json{{"kind", "image"}},
       {},
       {{"model", ""}, {"prompt", "p"}, {"width", 1024}, {"height", 1024}, {"count", 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job_body(c.request, c.request.kind, c.entry, "p", c.images), c.body) << c.body.dump();
}

TEST(StudioRun, ABrandPhraseJoinsThePromptWithoutItsTrailingFullStops) {
  const std::optional<std::string> phrase = "Color palette: red.";
  EXPECT_EQ(branded_prompt("A poster.", phrase), "A poster. Color palette: red.");
  // The prompt is trimmed at both ends, the trailing run of dots and what follows it are dropped,
  // and a single full stop and a space come before the phrase; a prompt without a stop gets one,
  // and without a phrase the prompt is returned as given.
  EXPECT_EQ(branded_prompt(" A poster... \xE3\x80\x80", phrase), "A poster. Color palette: red.");
  EXPECT_EQ(branded_prompt("A poster", phrase), "A poster. Color palette: red.");
  EXPECT_EQ(branded_prompt("A poster.", std::nullopt), "A poster.");
}

// 0.0025 credits is 2.5 thousandths and rounds up to 3, while 0.0004 is 0.4 and rounds to 0;
// negatives and NaN record 0, and infinity is held at the largest uint64_t.
TEST(StudioRun, CreditsAreRecordedInThousandthsHalvesAwayFromZero) {
  struct Case {
    double credits;
    std::uint64_t thousandths;
  } cases[] = {{0.0025, 3},
               {1.5, 1500},
               {-3, 0},
               {std::nan(""), 0},
               {0.0004, 0},
               {0, 0},
               {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(credit_thousandths(c.credits), c.thousandths) << c.credits;
}

namespace {

// A signed-in engine state whose studio waits a millisecond between looks, the fake
// backend's media routes and a plain server for the results.
class CloudRun : public ::testing::Test {
 protected:
  // The fake CA is trusted and secrets go to memory before the account state is built and signed
  // in, and the receiver is taken before any run. The default routes make a run succeed: the
  // models list, a submit answering id "cloud-1", one look answering success with the result
  // server's /out.png, and that file served as the png_1x1 fixture.
  CloudRun() {
    http::set_extra_ca_file(fake_.ca().ca_file().string());
    platform::set_secret_store(std::make_shared<platform::MemorySecretStore>());
    state_ = state_with_account_at(fake_, home_);
    // Looks come a millisecond apart, so runs that poll several times stay fast.
    state_->studio.settings.image_poll = 1ms;
    state_->studio.settings.other_poll = 1ms;
    EXPECT_TRUE(sign_in_in_process(state_));
    rx_ = state_->events.subscribe();
    fake_.route("GET", "/media/models", [](const FakeRequest&) { return FakeSignIn::json(200, kModels); });
    submit_answer(FakeSignIn::json(200, {{"id", "cloud-1"}}));
    polls({success({results_.url("/out.png")})});
    results_.route("GET", "/out.png",
                   [](const FakeRequest&) { return FakeResponse::text(200, studio_fixtures::png_1x1()); });
  }
  ~CloudRun() override {
    // The state is released before the process-wide CA file and secret store are cleared.
    state_.reset();
    http::set_extra_ca_file(std::nullopt);
    platform::set_secret_store(nullptr);
  }

  static json success(std::vector<std::string> outputs) {
    // 0.5 credits billed to "plan"; once recorded this is 500 thousandths per run, as the last
    // checks of the video test show.
    return {{"status", "success"}, {"outputs", outputs}, {"credits", 0.5}, {"source", "plan"}};
  }
  // Sends every following submit this answer, which is why the failure loop sets the default again
  // before each case.
  void submit_answer(FakeResponse answer) {
    fake_.route("POST", "/media/jobs", [answer](const FakeRequest&) { return answer; });
  }
  // The answers to the looks at "cloud-1", the last one repeated.
  void poll_answers(std::vector<FakeResponse> script) {
    // The shared counter numbers the looks, and min holds the index at the last answer, so a
    // two-answer script gives answer 0 and then answer 1 to every later look.
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    fake_.route("GET", "/media/jobs/cloud-1", [script = std::move(script), seen](const FakeRequest&) {
      return script[std::min(seen->fetch_add(1), script.size() - 1)];
    });
  }
  // Wraps each body as a 200 JSON answer.
  void polls(std::vector<json> script) {
    std::vector<FakeResponse> answers;
    for (const auto& a : script) answers.push_back(FakeSignIn::json(200, a));
    poll_answers(std::move(answers));
  }
  // A library picture "image:<name>".
  void picture(const std::string& name, const std::string& bytes) {
    // The library is invalidated after the record and PNG are written, so the new picture can be
    // found by its id.
    auto dir = home_.data_root() / "images" / "set";
    write_file(dir / (name + ".json"), json{{"id", name}, {"prompt", "Picture " + name}}.dump());
    write_file(dir / (name + ".png"), bytes);
    state_->library->invalidate();
  }

  // The job as the worker hands it over: in the running list, "starting".
  Job starting(JobRequest r) {
    // The id is a fixed 32-hex string, and the running list is replaced by this job alone under
    // running_mu, so each run starts with exactly one running job.
    Job job;
    job.id = "0123456789abcdef0123456789abcdef";
    job.app = "hub";
    job.kind = r.kind;
    job.prompt = r.prompt;
    job.state = "starting";
    job.request = std::move(r);
    std::lock_guard g(state_->studio.jobs.running_mu);
    state_->studio.jobs.running = {job};
    return job;
  }
  JobOutcome run(JobRequest r) { return run_to_end(run_cloud_job(state_, starting(std::move(r)))); }

  // Drains every queued event and keeps only those of the given kind; the rest are dropped, which
  // is how the failure loop empties the queue before each run.
  std::vector<engine_core::events::Event> events(std::string_view kind) {
    std::vector<engine_core::events::Event> out;
    while (auto item = rx_.try_recv())
      if (auto* e = engine_core::events::event_of(*item); e && e->kind == kind) out.push_back(*e);
    return out;
  }

  TempHome home_;
  FakeSignIn fake_;
  FakeHttpServer results_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver rx_;
};

// The one file called `name` somewhere below `folder`.
fs::path find_file(const fs::path& folder, const std::string& name) {
  // Returns the first match in iteration order, or an empty path when nothing matches.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename() == name) return entry.path();
  return {};
}

}  // namespace

TEST_F(CloudRun, EveryFailureEndsTheRunWithItsMessageCodeAndDetail) {
  picture("p1", studio_fixtures::png_1x1());
  write_file(home_.data_root() / "videos" / "set" / "v1.json",
             json{{"id", "v1"}, {"prompt", "a clip"}}.dump());
  write_file(home_.data_root() / "videos" / "set" / "v1.mp4", studio_fixtures::mp4_skeleton());
  // An image request with references, for which the featured pick is "edit", whose maxInputs is 2.
  auto refs = [](std::vector<std::string> ids) {
    auto r = request("image");
    r.refs = std::move(ids);
    return r;
  };
  auto branded = [](std::string brand) {
    auto r = request("image");
    r.brand = std::move(brand);
    return r;
  };
  // grey is valid JSON whose only colour entry is "nope", which the run reports as no colours;
  // broken does not parse at all.
  write_file(home_.data_root() / "design-systems" / "grey.json", R"({"colors":{"primary":"nope"}})");
  write_file(home_.data_root() / "design-systems" / "broken.json", "{");
  // The detail expected for a 402: the backend's code plus the refusal message.
  const json refusal = {{"code", "insufficient_credits"},
                        {"message", "Zorvelle Models refused this request."}};
  struct Case {
    std::string name;
    JobRequest request;
    std::function<void()> script;
    std::string message;
    std::optional<std::string> code = std::nullopt;
    json detail = nullptr;
    bool refused_event = false;
  } cases[] = {
      {"no credits", request("image"),
       [&] {
         submit_answer(FakeSignIn::json(402, {{"error", "insufficient_credits"}}));
       },
       "Not enough credits for this. Top up to keep going.", "insufficient_credits", refusal, true},
      {"numeric id", request("image"),
       [&] {
         submit_answer(FakeSignIn::json(200, {{"id", 7}}));
       },
       "Zorvelle did not start the job."},
      {"no id", request("image"), [&] { submit_answer(FakeSignIn::json(200, json::object())); },
       "Zorvelle did not start the job."},
      {"an id that leaves its folder", request("image"),
       [&] {
         // An id of ".." counts the same as no id at all.
         submit_answer(FakeSignIn::json(200, {{"id", ".."}}));
       },
       "Zorvelle did not start the job."},
      {"failed", request("image"),
       [&] {
         // The processing look is followed by failed; with no error text, the generic message is
         // used.
         polls({json{{"status", "processing"}}, json{{"status", "failed"}}});
       },
       "The job failed. It was not charged."},
      {"still queued", request("image"),
       [&] {
         // The single queued answer repeats on every look, and the run still ends with the generic
         // failure.
         polls({json{{"status", "queued"}}});
       },
       "The job failed. It was not charged."},
      {"failed with words", request("image"),
       [&] {
         polls({json{{"status", "failed"}, {"error", "Out of GPUs."}}});
       },
       "Out of GPUs."},
      {"not found",
       request("image"),
       [&] {
         // A 404 on a look ends the run with the refusal message, the code taken from the answer,
         // and a detail shaped like the 402 one.
         poll_answers({FakeSignIn::json(404, {{"error", "not_found"}})});
       },
       "Zorvelle Models refused this request.",
       "not_found",
       {{"code", "not_found"}, {"message", "Zorvelle Models refused this request."}}},
      {"result gone", request("image"), [&] { polls({success({results_.url("/missing.png")})}); },
       "Could not download the result (HTTP 404)."},
      {"3D without output",
       [] {
         // A 3D job bound for a project, whose success lists no outputs.
         auto r = request("3d");
         r.project = "p";
         r.version = "v";
         return r;
       }(),
       [&] { polls({success({})}); }, "The model came back empty."},
      {"too many for the model", refs({"image:p1", "image:p1", "image:p1"}), [] {},
       "Edit takes at most 2 image(s)."},
      {"no inputs at all",
       [] {
         // plain has no maxInputs, so even one reference exceeds its limit of 0.
         auto r = request("image");
         r.model = "plain";
         r.refs = {"image:p1"};
         return r;
       }(),
       [] {}, "Plain takes at most 0 image(s)."},
      {"picked image gone", refs({"image:nothing"}), [] {}, "A picked image is no longer in the library."},
      {"picked file not an image", refs({"video:v1"}), [] {}, "Only images can be used here."},
      {"brand gone", branded("nobody"), [] {}, "The picked brand is no longer saved."},
      {"brand not a plain id", branded("../grey"), [] {}, "The picked brand is no longer saved."},
      {"brand not JSON", branded("broken"), [] {}, "The picked brand is no longer saved."},
      {"brand without colours", branded("grey"), [] {}, "The picked brand has no colors."},
      {"model gone",
       [] {
         // An asked model missing from the list gives the same model_unavailable as choose_model.
         auto r = request("image");
         r.model = "retired";
         return r;
       }(),
       [] {}, "The picked model is not available anymore. Pick another one.", "model_unavailable"},
  };
  // Each case starts from the default submit and poll answers, since earlier scripts replaced
  // them, and empties the event queue so that only this run's hosted.refused events count.
  for (auto& c : cases) {
    submit_answer(FakeSignIn::json(200, {{"id", "cloud-1"}}));
    polls({success({results_.url("/out.png")})});
    c.script();
    events("");
    auto outcome = run(c.request);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    EXPECT_EQ(outcome.error().code, c.code) << c.name;
    EXPECT_EQ(outcome.error().detail, c.detail) << c.name;
    auto refused = events("hosted.refused");
    ASSERT_EQ(refused.size(), c.refused_event ? 1u : 0u) << c.name;
    if (c.refused_event) {
      // The refused event names the featured image model with a "media:" prefix and carries the
      // same detail.
      EXPECT_EQ(refused[0].data, json({{"app", "hub"}, {"model", "media:star"}, {"error", c.detail}}));
    }
  }
  // None of the failed runs left a usage row.
  EXPECT_TRUE(state_->usage->data().rows.empty());

  // The models list itself.
  fake_.route("GET", "/media/models",
              [](const FakeRequest&) { return FakeSignIn::json(503, json::object()); });
  // Dropping the cached list makes the run fetch the models again, so it meets the 503.
  state_->studio.models.cached.reset();
  auto outcome = run(request("image"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Could not read the cloud models (HTTP 503).");
}

TEST_F(CloudRun, TheLimitIsTestedBeforeEachLookAndFailedLooksAreIgnored) {
  // The 502 and the dropped connection do not end the run; going by the expected steps, 150 is
  // held at 99, 12.5 and -4 both report 0, and saving is announced at step 100.
  poll_answers({FakeResponse::text(502, "busy"), FakeResponse::close_without_answer(),
                FakeSignIn::json(200, {{"status", "processing"}, {"progress", 150}}),
                FakeSignIn::json(200, {{"status", "processing"}, {"progress", 12.5}}),
                FakeSignIn::json(200, {{"status", "processing"}, {"progress", -4}}),
                FakeSignIn::json(200, success({results_.url("/out.png")}))});
  auto done = run(request("image"));
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  for (const auto& e : events("studio.job")) seen.emplace_back(e.data["state"], e.data["step"]);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{
                      {"running", 0}, {"running", 99}, {"running", 0}, {"running", 0}, {"saving", 100}}));

  // A limit of zero has already passed before the first look, so the run fails with the too-long
  // message.
  state_->studio.settings.job_limit = 0ms;
  auto slow = run(request("image"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "The job took too long. If it finishes later, it is not charged twice.");
}

TEST_F(CloudRun, AVideoKeepsItsPngSourceAsPosterAndA3dModelLandsInItsProject) {
  picture("src", studio_fixtures::png_1x1());
  results_.route("GET", "/out.mp4",
                 [](const FakeRequest&) { return FakeResponse::text(200, studio_fixtures::mp4_skeleton()); });
  results_.route("GET", "/out.glb", [](const FakeRequest&) {
    return FakeResponse::text(200, studio_fixtures::glb(R"({"asset":{"version":"2.0"}})"));
  });

  polls({success({results_.url("/out.mp4")})});
  // The request sets no duration, so the five seconds recorded come from the model's
  // defaultDuration, and "landscape" is sent as aspect "16:9".
  auto video = request("video", "a wave");
  video.source = "image:src";
  video.aspect = "landscape";
  auto made = run(video);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->items.size(), 1u);
  // The id follows the "video:" prefix; the file is searched for because its subfolder is not
  // given.
  auto id = made->items[0].substr(std::string("video:").size());
  EXPECT_EQ(made->items[0], "video:" + id);
  auto folder = find_file(home_.data_root() / "videos", id + ".mp4").parent_path();
  ASSERT_FALSE(folder.empty());
  // The source picture's PNG is kept beside the video under the same id.
  EXPECT_EQ(read_file(folder / (id + ".png")), studio_fixtures::png_1x1());
  auto record = json::parse(read_file(folder / (id + ".json")));
  EXPECT_EQ(record["sourceImageId"], "src");
  EXPECT_EQ(record["seconds"], 5);
  auto body = json::parse(fake_.requests("/media/jobs").back().body);
  EXPECT_EQ(body["aspect"], "16:9");
  EXPECT_EQ(body["images"][0].get<std::string>().substr(0, 22), "data:image/png;base64,");

  // The 3D success lists a .glb and an .mp4; the last download is the .glb, which lands at
  // studio/models/chair/v1.glb.
  polls({success({results_.url("/out.glb"), results_.url("/out.mp4")})});
  auto model = request("3d", "a chair");
  model.project = "chair";
  model.version = "v1";
  made = run(model);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->items, std::vector<std::string>{"model:chair"});
  EXPECT_TRUE(fs::exists(home_.data_root() / "studio" / "models" / "chair" / "v1.glb"));
  EXPECT_EQ(made->credits, 0.5);
  EXPECT_EQ(made->billed, "plan");
  EXPECT_EQ(results_.requests().back().path, "/out.glb");

  std::map<std::string, std::uint64_t> credits;
  // Credits are summed per model: each run's 0.5 credits is 500, under the model id with a
  // "media:" prefix.
  for (const auto& row : state_->usage->data().rows) credits[row.model] += row.credit_milli;
  EXPECT_EQ(credits, (std::map<std::string, std::uint64_t>{{"media:vid", 500}, {"media:mesh", 500}}));
}

TEST_F(CloudRun, TheWorkerStartsJobsFrontFirstEvenWithoutAWakeUpAndMakeImageGetsTheEnd) {
  namespace asio = boost::asio;
  // Every submit is refused with 402, so each job ends in error with insufficient_credits.
  submit_answer(FakeSignIn::json(402, {{"error", "insufficient_credits"}}));
  // With a 1 ms fallback the worker finds work on its own timer, since nobody signals it.
  state_->studio.settings.worker_fallback = 1ms;
  // Five jobs put in line by hand: nobody wakes the worker, its fallback look finds them.
  std::vector<io::OneShot<Job>::Receiver> ends;
  for (int i = 0; i < 5; ++i) {
    Job job;
    job.id = "job" + std::to_string(i);
    job.app = "hub";
    job.kind = "image";
    job.state = "queued";
    job.position = i + 1;
    job.request = request("image", "cat " + std::to_string(i));
    // The sender waits in waiters under the job's id, and the receiver is kept to collect that
    // job's final state.
    auto [sender, receiver] = io::OneShot<Job>::make();
    state_->studio.jobs.waiters.emplace(job.id, std::move(sender));
    state_->studio.jobs.waiting.push_back(std::move(job));
    ends.push_back(std::move(receiver));
  }
  // Awaits the five jobs in queue order, then makes one more image as "airdock", which the checks
  // expect to end last.
  auto collect = [&]() -> asio::awaitable<std::vector<Job>> {
    std::vector<Job> finals;
    for (auto& end : ends) {
      auto got = co_await end.recv();
      if (got) finals.push_back(std::move(*got));
    }
    auto making = make_image(state_, "airdock", request("image", "a dog"));
    auto made = co_await std::move(making);
    if (made) finals.push_back(std::move(*made));
    co_return finals;
  };
  asio::io_context ctx;
  auto worker = io::spawn(ctx.get_executor(), job_worker(state_), "studio job worker");
  auto finished = asio::co_spawn(ctx, collect(), asio::use_future);
  while (finished.wait_for(0s) != std::future_status::ready) ctx.run_one();
  worker.abort();
  ctx.run();
  auto finals = finished.get();

  ASSERT_EQ(finals.size(), 6u);
  for (const auto& job : finals) {
    EXPECT_EQ(job.state, "error");
    EXPECT_EQ(job.code, "insufficient_credits");
    EXPECT_EQ(image_error_code(job.code), "quota_exceeded");
    EXPECT_FALSE(job.position);
  }
  EXPECT_EQ(finals.back().app, "airdock");
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
  EXPECT_TRUE(state_->studio.jobs.running_snapshot().empty());
  EXPECT_TRUE(state_->studio.jobs.waiters.empty());

  // The line is renumbered before the front job is announced starting.
  auto announced = events("studio.job");
  ASSERT_GE(announced.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(announced[i].data["id"], "job" + std::to_string(i + 1));
    EXPECT_EQ(announced[i].data["position"], i + 1);
  }
  EXPECT_EQ(announced[4].data["id"], "job0");
  EXPECT_EQ(announced[4].data["state"], "starting");
  EXPECT_TRUE(announced[4].data["position"].is_null());
  // Each job's final state is taken from its last studio.job event.
  std::map<std::string, std::vector<std::string>> states;
  for (const auto& e : announced) states[e.data["id"]].push_back(e.data["state"]);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(states["job" + std::to_string(i)].back(), "error") << i;
  // No run saved anything, so the library never changed.
  EXPECT_TRUE(events("library.changed").empty());
}
