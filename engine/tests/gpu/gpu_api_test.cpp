// The lease reaper, the lease POST's store check and the leased answer stream, in process
// on a scheduler whose clock the tests move by hand.
#include "gpu/gpu_api.hpp"

#include <engine_core/common/time.hpp>
#include <io/task.hpp>

#include <engine_process.hpp>
#include <fake_http_server.hpp>
#include <fake_runtime.hpp>
#include <pieces_stream.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace api = zorvelle_engine::api;
namespace gpu = engine_core::gpu;
namespace lifecycle = zorvelle_engine::lifecycle;
namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::seconds;

// Gives AppState a GPU scheduler that reads a FakeClock and runs on this context, with grace
// periods of 5 s and 20 s. The scheduler's events are forwarded into the state's bus, and the test
// subscribes to that bus before anything runs. Two threads then run the context while the test
// thread blocks on futures.
class GpuApi : public ::testing::Test {
 protected:
  GpuApi() : work_(ctx_.get_executor()) {
    state_ =
        std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                        lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
    gpu::Settings settings;
    settings.clock = clock_;
    settings.executor = ctx_.get_executor();
    auto bus = state_->events;
    // The bus is captured by copy, so the scheduler's emitter keeps using it without holding the
    // state itself.
    state_->gpu = gpu::Scheduler::with_grace([bus](std::string_view k, json d) { bus.emit(k, std::move(d)); },
                                             seconds(5), seconds(20), settings);
    events_ = state_->events.subscribe();
    // The work guard keeps both run() calls alive while the context is idle between requests;
    // without it the threads could exit before the first coroutine is spawned.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // The reaper is aborted before the guard is dropped and the context stopped, so its timer wait
  // cannot keep the context busy. Both run() calls then return and the joins can finish.
  ~GpuApi() override {
    reaper_.abort();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Spawns the coroutine on the context's threads and blocks the calling thread until its result
  // or exception arrives through the future.
  template <class T>
  T run(asio::awaitable<T> coro) {
    return asio::co_spawn(ctx_, std::move(coro), asio::use_future).get();
  }
  // Sends the lease route a JSON POST as the caller "studio" and waits for the answer.
  http::Response lease(const json& body) {
    http::Request req;
    req.method = "POST";
    req.headers.set("Content-Type", "application/json");
    req.body = body.dump();
    req.caller = "studio";
    return run(api::gpu_lease(state_, std::move(req)));
  }
  http::Response beat(const std::string& id) {
    http::Request req;
    req.method = "POST";
    req.params["id"] = id;
    return run(api::gpu_lease_beat(state_, std::move(req)));
  }
  // Drains every queued event but keeps only those of the asked kind. Events of other kinds are
  // thrown away and a later call will not see them.
  std::vector<json> published(std::string_view kind) {
    std::vector<json> out;
    while (auto item = events_.try_recv())
      if (auto* e = engine_core::events::event_of(*item); e && e->kind == kind) out.push_back(e->data);
    return out;
  }
  // A lease appears in the snapshot's recent list only once it has ended; while it is active or
  // unknown, this gives nullopt.
  std::optional<std::string> outcome(const std::string& id) {
    for (const auto& f : state_->gpu->snapshot().recent)
      if (f.id == id) return f.outcome;
    return std::nullopt;
  }
  // The reaper checks every 1 ms against a 60 s silence limit. Because the clock is fake, its
  // rounds see only the times the test sets.
  void start_reaper() {
    reaper_ = io::spawn(ctx_.get_executor(),
                        api::gpu_reaper(state_, {std::chrono::milliseconds(1), seconds(60)}), "reaper");
  }

  test_support::TempHome home_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
  io::Task reaper_;
  // Filled from inside the fake runtime's handler in the last fixture test.
  std::vector<std::string> reclaimed_;
  std::vector<std::thread> threads_;
};

// Four beats 30 s apart keep a lease alive for two minutes. Sixty seconds of silence after the
// last beat then reclaims it. The reaper runs on other threads, so the test polls for the event
// instead of reading it once.
TEST_F(GpuApi, BeatsKeepALeaseAndSilenceReclaimsIt) {
  start_reaper();
  auto res = lease({{"kind", "video"}});
  ASSERT_EQ(res.status, 200u) << res.body;
  const std::string id = json::parse(res.body)["id"];
  // Two minutes in all, never a minute without a beat.
  for (int i = 0; i < 4; ++i) {
    clock_->advance(seconds(30));
    EXPECT_EQ(beat(id).body, R"({"ok":true})") << i;
  }
  EXPECT_TRUE(published("gpu.reclaimed").empty());
  // While a lease lives it holds exactly one lifecycle job.
  EXPECT_EQ(state_->lifecycle->jobs(), 1u);

  // This makes exactly 60 s since the last beat, which is enough to reach the limit.
  clock_->advance(seconds(60));
  std::vector<json> seen;
  ASSERT_TRUE(test_support::eventually([&] {
    auto more = published("gpu.reclaimed");
    seen.insert(seen.end(), more.begin(), more.end());
    return !seen.empty();
  }));
  const std::vector<json> reclaimed{json{{"id", id}}};
  EXPECT_EQ(seen, reclaimed);
  EXPECT_EQ(state_->lifecycle->jobs(), 0u) << "the reclaimed lease no longer counts as a running job";
  EXPECT_EQ(outcome(id), "reclaimed");
  // Once reclaimed, the id is unknown, so a late beat is answered 404.
  EXPECT_EQ(beat(id).status, 404u);
  // The mutex guards by_id against the reaper, which still runs on the context's threads.
  std::lock_guard lock(state_->leases.mu);
  EXPECT_TRUE(state_->leases.by_id.empty());
}

// clear_leases ends every lease with the outcome "done", never "reclaimed", and releases each
// lease's job, whatever its priority.
TEST_F(GpuApi, ShutdownClearsLeasesAndEndsTheirJobsDone) {
  const std::string a = json::parse(lease({{"kind", "image"}}).body)["id"];
  const std::string b = json::parse(lease({{"kind", "image"}, {"priority", "background"}}).body)["id"];
  EXPECT_EQ(state_->lifecycle->jobs(), 2u);
  api::clear_leases(*state_);
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
  EXPECT_EQ(outcome(a), "done");
  EXPECT_EQ(outcome(b), "done");
  EXPECT_TRUE(state_->gpu->snapshot().active.empty());
}

// Only the exact lower-case words are accepted; there is no case folding or trimming. An empty
// header and a missing one both give nullopt.
TEST(GpuPriority, OnlyTheFourExactWords) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<gpu::Priority> want;
  } cases[] = {
      {"interactive", gpu::Priority::interactive},
      {"image", gpu::Priority::image},
      {"video", gpu::Priority::video},
      {"background", gpu::Priority::background},
      {"Background", std::nullopt},
      {" background", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::parse_priority(c.header), c.want) << c.header.value_or("(none)");
}

using test_support::PiecesStream;

// The loop runs twice: once reading both pieces and the end, once dropping the body after the
// first piece. Either way the ticket's outcome ends as "done" and the job count falls back to 0.
TEST_F(GpuApi, TheLeasedStreamBeatsPerPieceAndEndsItsJobOnceAtTheEndOrWhenDropped) {
  for (bool read_to_end : {true, false}) {
    auto ticket =
        state_->gpu->request_with(gpu::Kind::llm, gpu::Priority::interactive, "app", "model", false);
    const std::string id = ticket.id();
    auto body =
        std::make_shared<api::LeasedBody>(std::make_shared<PiecesStream>(std::vector<std::string>{"a", "b"}),
                                          std::move(ticket), state_->gpu, state_->lifecycle->start_job());
    // This 90 s gap is longer than the 60 s limit, but no reclaim runs during it, so the beat from
    // reading the first piece arrives first.
    clock_->advance(seconds(90));
    EXPECT_EQ(run(body->next()), "a");
    // The piece's beat counts: a minute later the job is not stale.
    clock_->advance(seconds(59));
    // reclaim_stale returns the ids it reclaimed; an empty result means this ticket was kept.
    EXPECT_TRUE(state_->gpu->reclaim_stale(seconds(60)).empty());
    EXPECT_EQ(state_->lifecycle->jobs(), 1u);
    if (read_to_end) {
      EXPECT_EQ(run(body->next()), "b");
      EXPECT_EQ(run(body->next()), std::nullopt);
      EXPECT_EQ(outcome(id), "done") << "ended with the answer, before the stream is dropped";
    }
    body.reset();
    EXPECT_EQ(outcome(id), "done");
    EXPECT_EQ(state_->lifecycle->jobs(), 0u);
  }
}

// The lease is reclaimed while the GPU is being freed for it: nothing may be stored.
TEST_F(GpuApi, ALeaseReclaimedBeforeItIsStoredIsNotKept) {
  // The fake runtime must bind the fixed runtime port, so the test stops here if that port is
  // taken.
  ASSERT_TRUE(test_support::runtime_port_free());
  // A runtime is running, so the switch away from llm work asks it what is loaded.
  test_support::FakeHttpServer runtime(test_support::runtime_port());
  runtime.route("GET", "/api/version", [](const test_support::FakeRequest&) {
    return test_support::FakeResponse::text(200, R"({"version":"0.35.1"})");
  });
  // The lease waits on this answer while the GPU is being switched. The handler moves the clock 61
  // s, past the 60 s limit, and reclaims, so the image ticket is reclaimed before the lease is
  // stored.
  runtime.route("GET", "/api/ps", [this](const test_support::FakeRequest&) {
    clock_->advance(seconds(61));
    reclaimed_ = state_->gpu->reclaim_stale(seconds(60));
    return test_support::FakeResponse::text(200, R"({"models":[]})");
  });
  { auto llm = state_->gpu->request_with(gpu::Kind::llm, gpu::Priority::interactive, "app", "chat", false); }
  auto res = lease({{"kind", "image"}});
  EXPECT_EQ(res.status, 404u) << res.body;
  EXPECT_EQ(json::parse(res.body)["error"]["code"], "no_lease");
  // The single reclaimed ticket is the image lease's own.
  ASSERT_EQ(reclaimed_.size(), 1u);
  EXPECT_EQ(outcome(reclaimed_[0]), "reclaimed");
  EXPECT_EQ(state_->lifecycle->jobs(), 0u) << "no lease counts as a running job for ever";
  std::lock_guard lock(state_->leases.mu);
  EXPECT_TRUE(state_->leases.by_id.empty());
}

}  // namespace

namespace {

// The engine's own tasks listen for a few kinds each (the library backup, the consent
// watcher); with no event stream open, GPU work writes no status, and they never get one.
TEST(GpuStatus, IsWrittenOnlyWhileAnEventStreamIsOpen) {
  test_support::TempHome home;
  auto state =
      std::make_shared<api::AppState>(home.data_root() / "engine" / "clients",
                                      lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  // Both of these subscriptions carry a kind filter; the test expects neither to count as an open
  // event stream.
  auto backup = state->events.subscribe({"library.changed"});
  auto consent = state->events.subscribe({"phone.consent", "gateway.consent", "gateway.lookup"});
  // The ticket is dropped as the lambda returns, so each call is one complete piece of GPU work.
  auto job = [&] {
    auto t = state->gpu->request_with(gpu::Kind::image, gpu::Priority::image, "studio", "r", false);
  };
  job();
  EXPECT_EQ(state->gpu->statuses_written(), 0u);

  // A subscription with no filter is the open stream that makes status writes start.
  auto stream = state->events.subscribe();
  job();
  EXPECT_GT(state->gpu->statuses_written(), 0u);
  bool heard = false;
  while (auto item = stream.try_recv())
    if (auto* e = engine_core::events::event_of(*item); e && e->kind == "gpu") heard = true;
  EXPECT_TRUE(heard);
  // The filtered receivers still see nothing, not even the "gpu" events now being written.
  EXPECT_FALSE(backup.try_recv());
  EXPECT_FALSE(consent.try_recv());
}

}  // namespace
