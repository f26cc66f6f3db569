// The studio job worker, the task that runs and finishes one job, and make_image.
#include "studio/studio_api.hpp"

#include <io/task.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::studio_api {

namespace asio = boost::asio;

namespace {

// The front waiting job, when fewer than the most run. The count check and the removal
// happen under one hold of the running list's lock; only this worker starts jobs.
std::optional<Job> take_next(JobQueue& queue) {
  std::lock_guard running(queue.running_mu);
  if (queue.running.size() >= kMaxRunning) return std::nullopt;
  std::lock_guard waiting(queue.waiting_mu);
  if (queue.waiting.empty()) return std::nullopt;
  Job job = std::move(queue.waiting.front());
  queue.waiting.pop_front();
  return job;
}

// The run's end written into the record in the running list; its copy, or none when the job
// is not there.
std::optional<Job> finish_record(JobQueue& queue, std::string_view id, const JobOutcome& outcome) {
  std::lock_guard g(queue.running_mu);
  auto it =
      std::find_if(queue.running.begin(), queue.running.end(), [&](const Job& j) { return j.id == id; });
  if (it == queue.running.end()) return std::nullopt;
  it->preview.reset();
  if (outcome) {
    it->state = "done";
    it->items = outcome->items;
    it->credits = outcome->credits;
    it->billed = outcome->billed;
  } else {
    it->state = "error";
    it->error = outcome.error().message;
    it->code = outcome.error().code;
    it->detail = outcome.error().detail;
  }
  return *it;
}

bool remove_running(JobQueue& queue, std::string_view id) {
  std::lock_guard g(queue.running_mu);
  auto it =
      std::find_if(queue.running.begin(), queue.running.end(), [&](const Job& j) { return j.id == id; });
  if (it == queue.running.end()) return false;
  queue.running.erase(it);
  return true;
}

// Hands the final record to whoever waits for the job; without one (the job was not in the
// running list) the waiter is dropped, so it is not left waiting for ever.
void settle_waiter(JobQueue& queue, const std::string& id, std::optional<Job> final_record) {
  std::optional<io::OneShot<Job>::Sender> sender;
  {
    std::lock_guard g(queue.waiters_mu);
    auto it = queue.waiters.find(id);
    if (it == queue.waiters.end()) return;
    sender = std::move(it->second);
    queue.waiters.erase(it);
  }
  // A waiter that has gone away is no concern of the job's.
  if (final_record) (void)sender->send(std::move(*final_record));
}

// The run, with anything it throws turned into the job's failure: the job still ends.
asio::awaitable<JobOutcome> guarded_run(const JobRun& run, std::shared_ptr<api::AppState> state, Job job) {
  std::string failed;
  try {
    auto running =
        run ? run(std::move(state), std::move(job)) : run_cloud_job(std::move(state), std::move(job));
    JobOutcome outcome = co_await std::move(running);
    co_return outcome;
  } catch (const std::exception& e) {
    failed = e.what();
  } catch (...) {
    failed = "unknown error";
  }
  co_return std::unexpected(JobFailure::from_message(fmt::format("The job failed unexpectedly: {}", failed)));
}

}  // namespace

asio::awaitable<void> job_worker(std::shared_ptr<api::AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto& queue = state->studio.jobs;
  for (;;) {
    auto job = take_next(queue);
    if (!job) {
      auto deadline = asio::steady_timer::clock_type::now() + state->studio.settings.worker_fallback;
      auto woken = queue.wake.wait_until(deadline);
      co_await std::move(woken);
      continue;
    }
    publish_positions(*state);
    job->position.reset();
    job->state = "starting";
    {
      std::lock_guard g(queue.running_mu);
      queue.running.push_back(*job);
    }
    state->events.emit("studio.job", job_event(*job));
    io::spawn(ex, job_task(state, std::move(*job)), "studio job");
  }
}

asio::awaitable<void> job_task(std::shared_ptr<api::AppState> state, Job job, JobRun run) {
  // Counted from the first step to the last; the release also records activity.
  auto counted = state->lifecycle->start_job();
  auto& queue = state->studio.jobs;
  auto pending = guarded_run(run, state, job);
  JobOutcome outcome = co_await std::move(pending);

  state->library->invalidate();
  auto final_record = finish_record(queue, job.id, outcome);
  if (final_record) state->events.emit("studio.job", job_event(*final_record));
  if (outcome) {
    state->events.emit("library.changed", nlohmann::json::object());
    state->backup->wake.notify();
  }
  const bool removed = remove_running(queue, job.id);
  settle_waiter(queue, job.id, removed ? std::move(final_record) : std::nullopt);
  queue.wake.notify_one();
  counted.release();
}

asio::awaitable<std::expected<Job, std::string>> make_image(std::shared_ptr<api::AppState> state,
                                                            std::string app, JobRequest request) {
  using Out = std::expected<Job, std::string>;
  auto [sender, receiver] = io::OneShot<Job>::make();
  auto queued = enqueue_job(*state, std::move(app), std::move(request), std::move(sender));
  if (!queued) co_return Out(std::unexpect, kImageRefused);
  auto waiting = receiver.recv();
  auto final_record = co_await std::move(waiting);
  if (!final_record) co_return Out(std::unexpect, kImageCancelled);
  co_return Out(std::move(*final_record));
}

}  // namespace zorvelle_engine::studio_api
