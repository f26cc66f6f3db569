// Studio job records and the queue: the JSON forms, the small helpers, the request reader,
// validation in its order, the bound on the waiting line and the positions.
#include "studio/studio_api.hpp"

#include <engine_core/common/time.hpp>

#include <in_process_engine.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace zorvelle_engine;
using namespace zorvelle_engine::studio_api;
using nlohmann::json;

// Each test gets an AppState whose clients directory sits inside the temporary home, so no state
// carries over between tests.
std::shared_ptr<api::AppState> make_state(const test_support::TempHome& home) {
  return std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                         lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(),
                                         0);
}

// The "studio.job" events published since the receiver subscribed.
std::vector<json> studio_events(engine_core::events::EventBus::Receiver& rx) {
  std::vector<json> out;
  // Drains the receiver without blocking. Events of any other kind are dropped, so only studio.job
  // payloads are returned, in publish order.
  while (auto item = rx.try_recv())
    if (auto* e = engine_core::events::event_of(*item); e && e->kind == "studio.job") out.push_back(e->data);
  return out;
}

// Only kind and prompt are set. Every other request field keeps its default, which is null or
// empty in the written JSON.
JobRequest image(std::string prompt) {
  JobRequest r;
  r.kind = "image";
  r.prompt = std::move(prompt);
  return r;
}

}  // namespace

// The expected text fixes the key order and how unset fields are written. Unset optionals become
// null, and the empty items and refs lists become [].
TEST(StudioRecords, ANewJobIsWrittenWithEveryKeyInOrder) {
  Job job;
  job.id = "0123456789abcdef0123456789abcdef";
  job.app = "hub";
  job.kind = "image";
  job.prompt = "a cat";
  job.state = "queued";
  job.position = 1;
  job.created_at = 1700000000000;
  job.request = image("a cat");
  EXPECT_EQ(
      job_json(job).dump(),
      R"({"id":"0123456789abcdef0123456789abcdef","app":"hub","kind":"image","prompt":"a cat",)"
      R"("state":"queued","position":1,"step":0,"total":0,"preview":null,"items":[],"error":null,)"
      R"("code":null,"detail":null,"model":null,"credits":null,"billed":null,"createdAt":1700000000000,)"
      R"("request":{"kind":"image","prompt":"a cat","width":null,"height":null,"count":null,"seed":null,)"
      R"("refs":[],"model":null,"aspect":null,"duration":null,"source":null,"message":null,"brand":null,)"
      R"("project":null,"version":null}})");
}

// NaN and infinite credits are written as null, while finite values, 0.0 included, are kept.
// Position is null when unset, and a negative seed passes through unchanged.
TEST(StudioRecords, CreditsSeedsAndPositionsAreWrittenByTheirRules) {
  struct Case {
    std::optional<double> credits;
    std::optional<std::uint64_t> position;
    std::int64_t seed;
    json credits_out, position_out;
  } cases[] = {
      {std::nan(""), 3, -5, nullptr, 3},
      {std::numeric_limits<double>::infinity(), std::nullopt, 0, nullptr, nullptr},
      {0.0, std::nullopt, 7, 0.0, nullptr},
      {1.5, std::nullopt, -1, 1.5, nullptr},
  };
  for (const auto& c : cases) {
    Job job;
    job.credits = c.credits;
    job.position = c.position;
    job.request.seed = c.seed;
    job.detail = json{{"code", "x"}};
    // job_event and a parse of job_json's text are checked side by side. The event and the stored
    // record must therefore agree field by field.
    for (const json& written : {json(job_event(job)), json::parse(job_json(job).dump())}) {
      EXPECT_EQ(written["credits"], c.credits_out);
      EXPECT_EQ(written["position"], c.position_out);
      EXPECT_EQ(written["request"]["seed"], c.seed);
      EXPECT_EQ(written["detail"], json({{"code", "x"}}));
    }
  }
}

// Per the expected URLs, only the two recognised leading byte sequences get png or jpeg. Anything
// else, including GIF bytes, a three-byte cut of the PNG case and empty input, is labelled webp.
TEST(StudioRecords, PickedImagesTravelAsDataUrlsOfTheirType) {
  struct Case {
    std::string bytes;
    std::string url;
  } cases[] = {
      {std::string("\x89PNG\r\n", 6), "data:image/png;base64,iVBORw0K"},
      {std::string("\xFF\xD8\xFF", 3), "data:image/jpeg;base64,/9j/"},
      {"GIF89a", "data:image/webp;base64,R0lGODlh"},
      {std::string("\x89PN", 3), "data:image/webp;base64,iVBO"},
      {"", "data:image/webp;base64,"},
      {"ab", "data:image/webp;base64,YWI="},
  };
  std::vector<PickedImage> images;
  // Each case becomes one picked image, and the URLs come back in the same order as the images.
  for (const auto& c : cases) images.push_back({"x", c.bytes});
  auto urls = image_data_urls(images);
  ASSERT_EQ(urls.size(), std::size(cases));
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(urls[i], cases[i].url);
}

TEST(StudioRecords, PlainIdsAspectsAndImageCodes) {
  // A valid id has 1 to 64 characters, each an ASCII letter, digit or hyphen. Empty, 65
  // characters, a space, non-ASCII bytes, an underscore and a dot are all refused.
  EXPECT_TRUE(valid_id("a-Z-09"));
  EXPECT_TRUE(valid_id(std::string(64, 'a')));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("caf\xC3\xA9"),
                          std::string("a_b"), std::string("a.b")})
    EXPECT_FALSE(valid_id(bad)) << bad;

  // Three names and three ratios are accepted. Each name maps to its ratio and each ratio maps to
  // itself.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"1:1", "1:1"},
                                                                         {"square", "1:1"},
                                                                         {"landscape", "16:9"},
                                                                         {"16:9", "16:9"},
                                                                         {"portrait", "9:16"},
                                                                         {"9:16", "9:16"}})
    EXPECT_EQ(normalize_aspect(in), out);
  // Matching is case-sensitive, and any other ratio yields nullopt.
  EXPECT_FALSE(normalize_aspect("Square"));
  EXPECT_FALSE(normalize_aspect("4:3"));

  // A missing code and any unknown code, including a differently cased known one, give
  // image_failed. Limit codes map to quota_exceeded, availability codes to image_unavailable, and
  // sign_in_required passes through.
  for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "image_failed"},
           {"usage_limit", "quota_exceeded"},
           {"too_many_jobs", "quota_exceeded"},
           {"insufficient_credits", "quota_exceeded"},
           {"media_paused", "image_unavailable"},
           {"media_not_open", "image_unavailable"},
           {"provider_unavailable", "image_unavailable"},
           {"sign_in_required", "sign_in_required"},
           {"Sign_in_required", "image_failed"},
           {"not_found", "image_failed"}})
    EXPECT_EQ(image_error_code(in), out);
}

TEST(StudioRecords, TheRequestReaderDropsUnknownMembersAndRefusesANullList) {
  namespace strict = engine_core::active_model::strict;
  // The unknown member "extra" is ignored and a null aspect is read as absent. The negative seed
  // is kept, and the missing refs list reads as empty.
  auto read = strict::read<JobRequest>(R"({"kind":"video","prompt":"p","seed":-5,"extra":1,"aspect":null})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->seed, -5);
  EXPECT_TRUE(read->refs.empty());
  // request_json always writes its full fixed key set, 15 keys, whatever the request sets.
  EXPECT_EQ(request_json(*read).size(), 15u);
  // A null list, a missing prompt, a duplicated key, a negative count and a non-object document
  // are each refused.
  for (const char* bad : {R"({"kind":"image","prompt":"p","refs":null})", R"({"kind":"image"})",
                          R"({"kind":"image","prompt":"p","prompt":"q"})",
                          R"({"kind":"image","prompt":"p","count":-1})", R"("image")"})
    EXPECT_FALSE(strict::read<JobRequest>(bad)) << bad;
}

TEST(StudioQueue, RequestsAreCheckedInOrderAndTheFirstBrokenRuleAnswers) {
  test_support::TempHome home;
  auto state = make_state(home);
  auto rx = state->events.subscribe();
  // The prompt limit counts characters, not bytes. at_limit is 4000 characters but 12000 bytes and
  // is accepted, while one more character is refused.
  const std::string cjk = "\xE7\x8C\xAB";  // one character, three bytes
  std::string at_limit;
  for (int i = 0; i < 4000; ++i) at_limit += cjk;
  auto req = [](std::string kind, std::string prompt, std::size_t refs) {
    JobRequest r;
    r.kind = std::move(kind);
    r.prompt = std::move(prompt);
    r.refs.assign(refs, "image:x");
    return r;
  };
  auto three_d = [&](std::size_t refs, std::optional<std::string> project,
                     std::optional<std::string> version) {
    auto r = req("3d", "a chair", refs);
    r.project = std::move(project);
    r.version = std::move(version);
    return r;
  };
  struct Case {
    JobRequest request;
    // All refusals share status 400 and code invalid_job, so the message is what tells the cases
    // apart.
    std::string refusal;  // empty: accepted
  } cases[] = {
      {req("image", " \t\xE3\x80\x80 ", 0), "Write a prompt first."},
      {req("Image", "   ", 0), "Write a prompt first."},
      {req("image", at_limit + cjk, 0), "The prompt is too long (4000 characters at most)."},
      {req("Image", "a", 0), "Use kind image, video or 3d."},
      {req("3D", "a", 0), "Use kind image, video or 3d."},
      {req("image", "a", 5), "Use up to four reference images."},
      {three_d(9, std::nullopt, std::nullopt), "Use up to eight images."},
      {three_d(8, "p1", ""), "A 3D job needs a project and a version id."},
      {three_d(0, std::string(65, 'p'), "v1"), "A 3D job needs a project and a version id."},
      {three_d(0, "p1", "v_1"), "A 3D job needs a project and a version id."},
      {req("image", "\xE3\x80\x80" + at_limit + " ", 4), ""},
      {three_d(8, std::string(64, 'p'), "v1"), ""},
      {req("video", "a", 12), ""},
  };
  for (auto& c : cases) {
    auto queued = enqueue_job(*state, "hub", c.request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(queued) << queued.error().message;
      continue;
    }
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().status, 400);
    EXPECT_EQ(queued.error().code, "invalid_job");
    EXPECT_EQ(queued.error().message, c.refusal);
  }
  // Only the three accepted requests publish an event, in order. The third gets position 3 because
  // the first two are still waiting.
  auto events = studio_events(rx);
  ASSERT_EQ(events.size(), 3u);
  // The trimmed prompt is stored both on the job and inside its request.
  EXPECT_EQ(events[0]["prompt"], at_limit);
  EXPECT_EQ(events[0]["request"]["prompt"], at_limit);
  EXPECT_EQ(events[2]["position"], 3);
}

TEST(StudioQueue, TwentyWaitingRefuseTheNextWithoutAnEventAndDropItsWaiter) {
  test_support::TempHome home;
  auto state = make_state(home);
  for (int i = 0; i < 20; ++i) {
    // Jobs from two apps share one line, and positions run 1 to 20 across both apps.
    auto queued = enqueue_job(*state, "app" + std::to_string(i % 2), image("cat " + std::to_string(i)));
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->position, static_cast<std::uint64_t>(i + 1));
  }
  auto rx = state->events.subscribe();
  auto [sender, receiver] = io::OneShot<Job>::make();
  // The sender goes in with the refused request. It must not stay in waiters, or its receiver
  // would never finish.
  auto refused = enqueue_job(*state, "hub", image("one more"), std::move(sender));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().code, "queue_full");
  EXPECT_EQ(refused.error().message, "Too many jobs are waiting. Wait for some to finish.");
  // A refusal publishes nothing, and the line still holds exactly 20.
  EXPECT_TRUE(studio_events(rx).empty());
  EXPECT_EQ(state->studio.jobs.waiting_snapshot().size(), 20u);
  EXPECT_TRUE(state->studio.jobs.waiters.empty());
  // The dropped sender makes recv end without a record.
  EXPECT_FALSE(test_support::run_to_end(receiver.recv()));

  // Leaving the line renumbers who is left, front first.
  state->studio.jobs.waiting.pop_front();
  publish_positions(*state);
  auto renumbered = studio_events(rx);
  ASSERT_EQ(renumbered.size(), 19u);
  EXPECT_EQ(renumbered.front()["prompt"], "cat 1");
  EXPECT_EQ(renumbered.front()["position"], 1);
  EXPECT_EQ(renumbered.back()["position"], 19);
  // With 19 waiting, the line has room again.
  EXPECT_TRUE(enqueue_job(*state, "hub", image("now it fits")));
}

namespace {

// The job as the worker hands it to its task, with someone waiting for its end.
io::OneShot<Job>::Receiver start_with_waiter(api::AppState& state, const std::string& id,
                                             bool in_running_list) {
  // preview is set to "p" so the test can check the task clears it on the record it sends.
  Job job;
  job.id = id;
  job.app = "hub";
  job.kind = "image";
  job.state = "starting";
  job.preview = "p";
  auto [sender, receiver] = io::OneShot<Job>::make();
  // The waiter is keyed by job id. job_task is expected to remove it in every outcome.
  state.studio.jobs.waiters.emplace(id, std::move(sender));
  // Only when the job is in the running list does the waiter get a final record. Otherwise its
  // sender is dropped and recv yields nothing.
  if (in_running_list) state.studio.jobs.running.push_back(job);
  return std::move(receiver);
}

}  // namespace

TEST(StudioWorker, TheJobTaskEndsEveryJobHoweverItsRunEnds) {
  test_support::TempHome home;
  auto state = make_state(home);
  struct Case {
    std::string name;
    JobRun run;
    bool in_running_list;
    // For "not running" the waiter is dropped, yet a library.changed event is still published.
    std::string state;  // of the waiter's record; empty: the waiter is dropped
    std::string error;
    bool library_changed;
  } cases[] = {
      {"done",
       [](std::shared_ptr<api::AppState>, Job) -> boost::asio::awaitable<JobOutcome> {
         // The result carries one item, 0.25 credits and the billing label. These are copied onto
         // the final record below.
         co_return JobResult{{"image:abc"}, 0.25, "plan"};
       },
       true, "done", "", true},
      {"failed",
       [](std::shared_ptr<api::AppState>, Job) -> boost::asio::awaitable<JobOutcome> {
         co_return std::unexpected(JobFailure{"No.", "not_found", json{{"code", "not_found"}}});
       },
       true, "error", "No.", false},
      {"threw",
       [](std::shared_ptr<api::AppState>, Job) -> boost::asio::awaitable<JobOutcome> {
         // The exception becomes an error state whose message is the fixed prefix followed by the
         // exception text. The co_return only makes the lambda a coroutine.
         throw std::runtime_error("boom");
         co_return JobResult{};
       },
       true, "error", "The job failed unexpectedly: boom", false},
      {"not running",
       [](std::shared_ptr<api::AppState>, Job) -> boost::asio::awaitable<JobOutcome> {
         co_return JobResult{};
       },
       false, "", "", true},
  };
  for (auto& c : cases) {
    auto rx = state->events.subscribe();
    (void)state->backup->wake.take();
    auto end = start_with_waiter(*state, c.name, c.in_running_list);
    Job job;
    job.id = c.name;
    // The passed job holds only the id, yet the final record still shows the task's outcome.
    test_support::run_to_end(job_task(state, job, c.run));

    // Whatever the outcome, the lifecycle job count returns to 0 and both the running list and the
    // waiters are left empty.
    EXPECT_EQ(state->lifecycle->jobs(), 0u) << c.name;
    EXPECT_TRUE(state->studio.jobs.running_snapshot().empty()) << c.name;
    EXPECT_TRUE(state->studio.jobs.waiters.empty()) << c.name;
    auto final_record = test_support::run_to_end(end.recv());
    std::vector<std::string> kinds;
    while (auto item = rx.try_recv())
      if (auto* e = engine_core::events::event_of(*item)) kinds.push_back(e->kind);
    if (c.state.empty()) {
      EXPECT_FALSE(final_record) << c.name;
      EXPECT_EQ(kinds, std::vector<std::string>{"library.changed"}) << c.name;
      continue;
    }
    ASSERT_TRUE(final_record) << c.name;
    EXPECT_EQ(final_record->state, c.state);
    EXPECT_FALSE(final_record->preview);
    EXPECT_EQ(final_record->error.value_or(""), c.error);
    // The backup wake is set only when the run produced a result. A failed or thrown run leaves it
    // unset.
    EXPECT_EQ(state->backup->wake.take(), c.library_changed) << c.name;
    if (c.library_changed) {
      EXPECT_EQ(final_record->items, std::vector<std::string>{"image:abc"});
      EXPECT_EQ(final_record->credits, 0.25);
      EXPECT_EQ(final_record->billed, "plan");
      // The job record event comes before the library change.
      EXPECT_EQ(kinds, (std::vector<std::string>{"studio.job", "library.changed"})) << c.name;
    } else {
      EXPECT_EQ(kinds, std::vector<std::string>{"studio.job"}) << c.name;
    }
  }
  // A default Job still writes all 18 keys listed in the first test.
  EXPECT_EQ(job_json(Job{}).size(), 18u);
}

TEST(StudioWorker, MakeImageAnswersTheRecordItIsSentOrOneOfItsTwoMessages) {
  namespace asio = boost::asio;
  test_support::TempHome home;
  auto state = make_state(home);
  // Spawns make_image and polls once, so it enqueues and starts waiting. It then takes the sender
  // out of waiters, lets the callback send or not, and drops the sender before running the rest.
  auto waiting_for = [&](std::function<void(io::OneShot<Job>::Sender&)> then) {
    asio::io_context ctx;
    auto made = asio::co_spawn(ctx, make_image(state, "airdock", image("a dog")), asio::use_future);
    ctx.poll();  // queued, and now waiting
    std::optional<io::OneShot<Job>::Sender> sender;
    {
      // The waiters map is guarded by waiters_mu, so it is read and emptied under the lock.
      std::lock_guard g(state->studio.jobs.waiters_mu);
      auto& waiters = state->studio.jobs.waiters;
      EXPECT_EQ(waiters.size(), 1u);
      sender = std::move(waiters.begin()->second);
      waiters.clear();
    }
    then(*sender);
    // Dropping the sender ends the receiver. With an empty callback this is how make_image sees no
    // record.
    sender.reset();
    ctx.run();
    return made.get();
  };
  auto cancelled = waiting_for([&](io::OneShot<Job>::Sender& s) {
    // The record sent is the queued job itself, marked cancelled with no position. make_image
    // returns it unchanged, with the airdock app it was queued under.
    auto job = state->studio.jobs.waiting_snapshot().back();
    job.state = "cancelled";
    job.position.reset();
    (void)s.send(job);
  });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, "cancelled");
  EXPECT_EQ(cancelled->app, "airdock");
  // When the waiter ends without a record, make_image answers kImageCancelled.
  EXPECT_EQ(waiting_for([](io::OneShot<Job>::Sender&) {}), std::unexpected(std::string(kImageCancelled)));

  JobRequest three_d_without_ids = image("a chair");
  three_d_without_ids.kind = "3d";
  // A blank prompt and a 3d job without ids both fail validation and come back as kImageRefused.
  for (auto& request : {image("   "), three_d_without_ids})
    EXPECT_EQ(test_support::run_to_end(make_image(state, "airdock", request)),
              std::unexpected(std::string(kImageRefused)));
  // Filling the line to kMaxWaiting makes the next enqueue fail with queue_full. make_image
  // reports that as kImageRefused too and leaves no waiter behind.
  while (state->studio.jobs.waiting_snapshot().size() < kMaxWaiting)
    ASSERT_TRUE(enqueue_job(*state, "hub", image("x")));
  EXPECT_EQ(test_support::run_to_end(make_image(state, "airdock", image("a dog"))),
            std::unexpected(std::string(kImageRefused)));
  EXPECT_TRUE(state->studio.jobs.waiters.empty());
}
