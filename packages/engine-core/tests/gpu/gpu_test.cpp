// The GPU queue, driven by hand on a fake clock: grants, holds, overtaking bounds,
// history and reclaim.
#include <engine_core/gpu/gpu.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

using namespace engine_core::gpu;
using namespace std::chrono_literals;

namespace {

// Owns a fake clock, the published status events and a scheduler with a 5 s hold and a 20 s
// overtaking window. The callback captures this, so a Gpu must stay where it was built; a copy
// would still push into the original's events.
struct Gpu {
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  std::vector<nlohmann::json> events;
  std::shared_ptr<Scheduler> s = Scheduler::with_grace(
      [this](std::string_view kind, nlohmann::json data) {
        EXPECT_EQ(kind, "gpu");
        events.push_back(std::move(data));
      },
      5s, 20s, Settings{.clock = clock});

  // A null model leaves o.model unset, which makes a model-less LLM job. resident is passed
  // through to the request unchanged.
  Ticket llm(const char* model, Priority p = Priority::interactive, bool resident = false) {
    RequestOptions o;
    if (model) o.model = model;
    o.resident = resident;
    // The fifth argument is the lease flag, false for every LLM job here.
    return s->request_with(Kind::llm, p, "hub", "chat", false, o);
  }
  Ticket job(Kind k, Priority p, bool lease = false) {
    return s->request_with(k, p, "studio", "render", lease);
  }

  // A ticket counts as granted while its id is among the snapshot's active jobs, not just present
  // in the queue.
  bool granted(const Ticket& t) const {
    for (const auto& j : s->snapshot().active)
      if (j.id == t.id()) return true;
    return false;
  }
  // Moves time and fires the wake-up the pump asked for, as the timer task would.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    // Calling tick matters because clock->advance alone moves time without letting the scheduler
    // act on an ended hold or a passed deadline.
    s->tick(clock->steady_now());
  }
};

// Waits for a grant on a small private loop.
std::optional<Kind> grant_of(Ticket& t) {
  // A fresh io_context runs wait_grant to completion. The tests call this only on tickets already
  // granted, so it does not block. The result is the kind that owned the GPU before this grant, or
  // nullopt when the kind did not change or nothing owned it.
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, wait_grant(t), boost::asio::use_future);
  ctx.run();
  return f.get();
}

}  // namespace

TEST(GpuScheduler, FirstRequestIsGrantedAtOnceWithoutPosition) {
  Gpu g;
  auto t = g.llm("a");
  EXPECT_TRUE(g.granted(t));
  EXPECT_EQ(g.s->snapshot().active[0].position, std::nullopt);
  EXPECT_EQ(grant_of(t), std::nullopt) << "no previous owner: no switch";
  EXPECT_EQ(t.id().size(), 36u);
  EXPECT_EQ(t.id().rfind("gpu_", 0), 0u);
}

TEST(GpuScheduler, SameModelAndModelLessLlmJobsShareTheGpu) {
  Gpu g;
  auto a1 = g.llm("a");
  auto a2 = g.llm("a");
  // A model-less job joins whichever model owns the GPU.
  auto any = g.llm(nullptr);
  EXPECT_TRUE(g.granted(a1) && g.granted(a2) && g.granted(any));
}

TEST(GpuScheduler, OwnerModelOvertakesForTwentySecondsThenTheSwitchWaitsForTheGpu) {
  Gpu g;
  auto a = g.llm("a");
  // b names another model, so it queues at position 1 behind a.
  auto b = g.llm("b");
  EXPECT_FALSE(g.granted(b));
  EXPECT_EQ(g.s->snapshot().queue[0].position, 1u);
  g.clock->advance(10s);
  auto a_late = g.llm("a");
  EXPECT_TRUE(g.granted(a_late)) << "owner-model jobs overtake within 20 s";
  auto a_background = g.llm("a", Priority::background);
  EXPECT_FALSE(g.granted(a_background)) << "a lower rank never overtakes";
  g.clock->advance(11s);
  auto a_too_late = g.llm("a");
  EXPECT_FALSE(g.granted(a_too_late)) << "after 20 s nothing more is granted";
  // Both a jobs end when b has waited 21 s, past its 20 s deadline, so no hold follows and b is
  // granted at once.
  a.drop();
  a_late.drop();
  EXPECT_TRUE(g.granted(b));
  EXPECT_EQ(grant_of(b), std::nullopt) << "the kind stayed llm";
  EXPECT_EQ(g.s->snapshot().owner_model, "b");
}

TEST(GpuScheduler, HoldKeepsTheGpuForTheOwnerModelForFiveSeconds) {
  Gpu g;
  auto a = g.llm("a");
  a.drop();  // A's last job ends at t
  g.clock->advance(1s);
  auto b = g.llm("b");  // queued at t + 1 s
  EXPECT_FALSE(g.granted(b));
  EXPECT_TRUE(g.s->snapshot().holding);
  auto a_again = g.llm("a");
  EXPECT_TRUE(g.granted(a_again)) << "an owner-model job is granted at once, ahead of B";
  g.advance(3s);   // t + 4 s
  a_again.drop();  // ends at t + 4 s: a new 5 s hold from here
  // b queued at t + 1 s, so its deadline at t + 21 s falls after the new hold's end at t + 9 s,
  // and the hold decides when b runs.
  g.advance(4s);   // t + 8 s
  EXPECT_FALSE(g.granted(b));
  g.advance(1s);  // t + 9 s
  EXPECT_TRUE(g.granted(b));
}

TEST(GpuScheduler, HoldNeverOutlastsTheSwitchDeadline) {
  Gpu g;
  // The lambda's return destroys a's ticket after 17 s; the comments below call that moment t.
  auto b = [&] {
    auto a = g.llm("a");
    auto queued = g.llm("b");  // queued at t - 17 s
    g.advance(17s);
    return queued;  // a ends here, at t
  }();
  EXPECT_FALSE(g.granted(b)) << "held for A";
  // At t + 2 s, both the hold (ending at t + 5 s) and b's deadline (at t + 3 s) are still ahead.
  g.advance(2s);
  EXPECT_FALSE(g.granted(b));
  g.advance(1s);  // t + 3 s: B's 20 s run out first
  EXPECT_TRUE(g.granted(b));
}

TEST(GpuScheduler, ResidentHeadSkipsTheHoldAndIsNotOvertaken) {
  Gpu g;
  auto a = g.llm("a");
  // The final true marks b as resident.
  auto b = g.llm("b", Priority::interactive, true);
  auto a2 = g.llm("a");
  EXPECT_FALSE(g.granted(a2)) << "no overtaking of a resident head";
  a.drop();
  EXPECT_TRUE(g.granted(b)) << "no 5 s hold either";
}

TEST(GpuScheduler, HeadOfLineAcrossKindsAndSwitchedFrom) {
  Gpu g;
  auto a = g.llm("a");
  auto image = g.job(Kind::image, Priority::image);
  auto a2 = g.llm("a", Priority::video);  // sorted behind the image job
  EXPECT_FALSE(g.granted(image));
  EXPECT_FALSE(g.granted(a2)) << "blocked behind the image job";
  // When a ends, the image job at the head is granted. Its request named no model, so owner_model
  // is cleared, and grant_of reports llm as the kind the GPU switched from.
  a.drop();
  EXPECT_TRUE(g.granted(image));
  EXPECT_EQ(grant_of(image), Kind::llm);
  EXPECT_EQ(g.s->snapshot().owner_kind, Kind::image);
  EXPECT_EQ(g.s->snapshot().owner_model, std::nullopt);
}

TEST(GpuScheduler, FinishingAQueuedJobCancelsItsWaitAndUnknownIdsChangeNothing) {
  Gpu g;
  auto a = g.llm("a");
  auto image = g.job(Kind::image, Priority::image);
  auto id = image.id();
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, wait_grant(image), boost::asio::use_future);
  // poll() starts wait_grant and lets it suspend on the still-queued job, so finish below acts on
  // a job someone is waiting for.
  ctx.poll();
  // Finishing a job that never ran records it as cancelled, whatever outcome is passed, and the
  // pending wait completes with nullopt.
  g.s->finish(id, "done");
  ctx.run();
  EXPECT_EQ(f.get(), std::nullopt);
  auto recent = g.s->snapshot().recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].outcome, "cancelled");
  // The event count taken here is the baseline for showing that a repeated id and an unknown id
  // publish nothing.
  auto events = g.events.size();
  g.s->finish(id, "done");
  g.s->finish("gpu_unknown", "done");
  EXPECT_EQ(g.events.size(), events);
  EXPECT_EQ(g.s->snapshot().recent.size(), 1u);
}

TEST(GpuScheduler, HolderThatStoppedWaitingVanishesAtItsGrant) {
  Gpu g;
  auto a = g.llm("a");
  auto image = g.job(Kind::image, Priority::image);
  {
    // The holder gives up: its wait is cancelled and its reply end goes away, while the
    // job stays queued.
    boost::asio::io_context ctx;
    boost::asio::cancellation_signal cancel;
    // Binding a cancellation slot to the detached coroutine lets the test cancel it from outside
    // after poll() has suspended it.
    boost::asio::co_spawn(ctx, wait_grant(image),
                          boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    ctx.poll();
    cancel.emit(boost::asio::cancellation_type::terminal);
    ctx.run();
  }
  // a's end would grant the image job, but with its waiter gone the job is dropped instead,
  // leaving no active job.
  a.drop();
  auto snap = g.s->snapshot();
  EXPECT_TRUE(snap.active.empty());
  EXPECT_EQ(snap.owner_kind, Kind::llm) << "the vanished image job's owner change is undone";
  EXPECT_EQ(snap.owner_model, "a");
}

TEST(GpuScheduler, RecentKeepsTheNewestTwentyNewestFirst) {
  Gpu g;
  for (int i = 0; i < 25; ++i)  // each ticket is released at once
    (void)g.s->request_with(Kind::llm, Priority::interactive, "hub", "job " + std::to_string(i), false);
  std::vector<std::string> labels, expected;
  for (const auto& f : g.s->snapshot().recent) {
    labels.push_back(f.label);
    EXPECT_EQ(f.outcome, "done");
  }
  // 25 jobs were granted and released in turn. The 20 kept are the newest, so the list runs from
  // job 24 down to job 5.
  for (int i = 24; i >= 5; --i) expected.push_back("job " + std::to_string(i));
  EXPECT_EQ(labels, expected);
}

TEST(GpuScheduler, ReclaimEndsOnlyRunningLeasesWithOldBeats) {
  Gpu g;
  // Both image jobs run together, while the video lease queues behind them.
  auto lease = g.job(Kind::image, Priority::image, true);
  auto plain = g.job(Kind::image, Priority::image, false);
  auto queued = g.s->request_with(Kind::video, Priority::video, "studio", "v", true);
  g.clock->advance(30s);
  // At 30 s only plain beats; lease never does, so its age still counts from t = 0.
  EXPECT_TRUE(g.s->beat(plain.id()));
  EXPECT_FALSE(g.s->beat(queued.id())) << "beats only count for running jobs";
  g.clock->advance(30s);
  // At 60 s lease's age equals the 60 s limit and it is reclaimed, so the limit is inclusive.
  // plain is not a lease, and the queued video lease is not running.
  auto ids = g.s->reclaim_stale(60s);
  EXPECT_EQ(ids, std::vector<std::string>{lease.id()});
  EXPECT_EQ(g.s->snapshot().recent[0].outcome, "reclaimed");
  // The reclaimed job has left the active list, so a second sweep finds nothing.
  EXPECT_TRUE(g.s->reclaim_stale(60s).empty());
}

TEST(GpuScheduler, LoadingEstimatesAndLabels) {
  Gpu g;
  auto t = g.llm("m");
  auto q = g.job(Kind::image, Priority::image);
  // q is still queued, so the 100 given here is ignored.
  g.s->set_loading(q.id(), std::optional<std::uint64_t>(100));
  EXPECT_FALSE(g.s->snapshot().queue[0].loading.has_value()) << "queued jobs are not touched";
  // An engaged optional, even an empty one, marks the running job as loading. The bare
  // std::nullopt below ends the loading.
  g.s->set_loading(t.id(), std::optional<std::uint64_t>(std::nullopt));
  EXPECT_TRUE(g.s->snapshot().active[0].loading.has_value());
  g.clock->advance(3200ms);
  g.s->set_loading(t.id(), std::nullopt);
  // 3,200 ms passed on the fake clock between start and end of loading, and that becomes the
  // estimate for model m. A model never loaded has no estimate.
  EXPECT_EQ(g.s->load_estimate("m"), 3200u);
  EXPECT_EQ(g.s->load_estimate("m2"), std::nullopt);

  // Labels are cut to 120 characters, never inside one.
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // 150 x characters keep 120. 150 two-byte pieces keep 120 pieces, so the cut counts characters,
  // not bytes. 119 x, a three-byte piece and yz make 122 characters and keep the first 120.
  // Exactly 120 two-byte pieces (240 bytes) stay whole.
  struct Case {
    std::string label, kept;
  } cases[] = {
      {std::string(150, 'x'), std::string(120, 'x')},
      {repeat("\xC3\xA9", 150), repeat("\xC3\xA9", 120)},
      {std::string(119, 'x') + "\xE2\x82\xAC" + "yz", std::string(119, 'x') + "\xE2\x82\xAC"},
      {repeat("\xC3\xA9", 120), repeat("\xC3\xA9", 120)},
  };
  // Keeping each ticket alive leaves its job active, so the newest label is the last active entry.
  std::vector<Ticket> held;
  for (const auto& c : cases) {
    held.push_back(g.s->request_with(Kind::llm, Priority::interactive, "hub", c.label, false));
    EXPECT_EQ(g.s->snapshot().active.back().label, c.kept) << c.label;
  }
}

TEST(GpuScheduler, ReleaseIdleLlm) {
  Gpu g;
  {
    auto t = g.llm("a");
    // a is still running, so the LLM owner is not idle and nothing is released.
    EXPECT_FALSE(g.s->release_idle_llm());
    EXPECT_EQ(g.s->snapshot().owner_model, "a");
  }
  // With a's ticket gone the owner is idle, so it is cleared.
  EXPECT_TRUE(g.s->release_idle_llm());
  EXPECT_EQ(g.s->snapshot().owner_kind, std::nullopt);
  { auto img = g.job(Kind::image, Priority::image); }
  // An idle image owner also makes it return true, yet the owner kind stays image.
  EXPECT_TRUE(g.s->release_idle_llm());
  EXPECT_EQ(g.s->snapshot().owner_kind, Kind::image);
}

TEST(GpuScheduler, StatusJson) {
  Gpu g;
  RequestOptions o;
  o.model = "llama3:8b";
  o.modelName = "Llama 3";
  auto t = g.s->request_with(Kind::llm, Priority::interactive, "hub", "chat", false, o);
  auto q = g.job(Kind::image, Priority::image);
  // The snapshot holds one running LLM job and one queued image job.
  auto j = to_json(g.s->snapshot());
  EXPECT_EQ(j["owner"], "llm");
  EXPECT_EQ(j["ownerModel"], "llama3:8b");
  EXPECT_EQ(j["ownerModelName"], "Llama 3");
  EXPECT_EQ(j["holding"], false);
  // Running jobs have a null position and a numeric grantedAt, and queued jobs the reverse. Fields
  // such as run, loading and model are left out when unset rather than written as null.
  EXPECT_EQ(j["active"][0]["position"], nullptr);
  EXPECT_TRUE(j["active"][0]["grantedAt"].is_number());
  EXPECT_FALSE(j["active"][0].contains("run"));
  EXPECT_FALSE(j["active"][0].contains("loading"));
  EXPECT_EQ(j["queue"][0]["position"], 1);
  EXPECT_EQ(j["queue"][0]["grantedAt"], nullptr);
  EXPECT_EQ(j["queue"][0]["kind"], "image");
  EXPECT_EQ(j["queue"][0]["priority"], "image");
  EXPECT_FALSE(j["queue"][0].contains("model"));
  EXPECT_EQ(g.events.back(), j) << "every change is published as the same status";
}

TEST(GpuScheduler, StatusIsPublishedOnlyWhileSomeoneListens) {
  auto listening = std::make_shared<bool>(false);
  auto published = std::make_shared<int>(0);
  Settings settings{.clock = std::make_shared<platform::FakeClock>()};
  // listened is asked before publishing; while it returns false, the quiet request's status is
  // neither built nor sent.
  settings.listened = [listening] { return *listening; };
  auto s = Scheduler::with_grace([published](std::string_view, nlohmann::json) { ++*published; }, 5s, 20s,
                                 settings);
  { auto quiet = s->request_with(Kind::image, Priority::image, "studio", "render", false); }
  EXPECT_EQ(*published, 0);
  *listening = true;
  auto heard = s->request_with(Kind::image, Priority::image, "studio", "render", false);
  EXPECT_GT(*published, 0);
  EXPECT_EQ(s->statuses_written(), static_cast<std::uint64_t>(*published)) << "written only to be sent";
  EXPECT_EQ(s->snapshot().active.size(), 1u) << "the queue works the same either way";
  EXPECT_EQ(s->snapshot().recent.size(), 1u);
}

TEST(GpuScheduler, WakeUpTimerGrantsWhenTheHoldEnds) {
  boost::asio::io_context ctx;
  // A real clock and an executor let the scheduler arm its own timer, so the 30 ms hold ends and b
  // is granted without any tick from the test. The publish callback here is null.
  auto s = Scheduler::with_grace(nullptr, 30ms, 10s,
                                 Settings{.clock = platform::system_clock(), .executor = ctx.get_executor()});
  { auto a = s->request_with(Kind::llm, Priority::interactive, "hub", "a", false, {.model = "a"}); }
  auto b = s->request_with(Kind::llm, Priority::interactive, "hub", "b", false, {.model = "b"});
  EXPECT_TRUE(s->snapshot().holding);
  auto granted = boost::asio::co_spawn(ctx, wait_grant(b), boost::asio::use_future);
  ctx.run_for(5s);  // returns once the timer has fired and nothing is left to do
  ASSERT_EQ(granted.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(s->snapshot().owner_model, "b");
}

namespace {

TEST(GpuScheduler, StatusIsPacedAndTheLatestStateAlwaysFollows) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<platform::FakeClock>();
  std::vector<nlohmann::json> sent;
  Settings settings{.clock = clock, .executor = ctx.get_executor()};
  settings.status_interval = 1ms;  // the pacing reads the fake clock; only the armed send waits
  auto s = Scheduler::with_grace([&](std::string_view, nlohmann::json d) { sent.push_back(std::move(d)); },
                                 5s, 20s, settings);
  // a's request is the first change and is sent at once. b's request and a's drop both fall inside
  // the interval, because the fake clock has not moved.
  auto a = s->request_with(Kind::image, Priority::image, "studio", "a", false);
  ASSERT_EQ(sent.size(), 1u) << "the first change goes at once";
  auto b = s->request_with(Kind::image, Priority::image, "studio", "b", false);
  a.drop();
  EXPECT_EQ(sent.size(), 1u) << "changes inside the interval wait for its end";
  EXPECT_EQ(s->statuses_written(), 1u) << "and are not written meanwhile";
  // run() fires the armed send, which writes one status carrying the state at that moment and so
  // covers both changes.
  ctx.run();
  ASSERT_EQ(sent.size(), 2u) << "one send at the interval's end";
  EXPECT_EQ(sent.back(), to_json(s->snapshot())) << "with the state as it is then";

  // Moving the fake clock 1 ms ends the interval with nothing pending.
  clock->advance(1ms);
  b.drop();
  ASSERT_EQ(sent.size(), 3u) << "after a quiet interval a change goes at once";
  EXPECT_EQ(sent.back(), to_json(s->snapshot()));
}

}  // namespace
