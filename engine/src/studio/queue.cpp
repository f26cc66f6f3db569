// The studio's waiting line: validation and enqueueing, positions, picked images and the
// job route.
#include "studio/studio_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>

namespace zorvelle_engine::studio_api {

namespace asio = boost::asio;

namespace {

// Every validation refusal is a 400 with code "invalid_job".
Refusal invalid(std::string message) { return {400, "invalid_job", std::move(message)}; }

// The first rule the request breaks, in the order apps are told about them.
std::optional<Refusal> check_request(const JobRequest& r, std::string_view prompt) {
  // The prompt is already trimmed here, so one made only of whitespace is refused as empty.
  if (prompt.empty()) return invalid("Write a prompt first.");
  // Counts code points, not bytes: the prefix of kMaxPromptChars code points is shorter than the
  // prompt only when there are more. A prompt of 4001 letters is refused; one of 4000 multi-byte
  // characters is not.
  if (engine_core::text::first_code_points(prompt, kMaxPromptChars).size() < prompt.size())
    return invalid("The prompt is too long (4000 characters at most).");
  // Only 3d jobs need ids. Video has no reference limit here, and any other kind is refused only
  // after the prompt checks pass.
  if (r.kind == "3d") {
    if (r.refs.size() > 8) return invalid("Use up to eight images.");
    if (!r.project || !valid_id(*r.project) || !r.version || !valid_id(*r.version))
      return invalid("A 3D job needs a project and a version id.");
  } else if (r.kind == "image") {
    if (r.refs.size() > 4) return invalid("Use up to four reference images.");
  } else if (r.kind != "video") {
    return invalid("Use kind image, video or 3d.");
  }
  return std::nullopt;
}

}  // namespace

http::Response refusal_answer(const Refusal& refusal) {
  return api::api_error(refusal.status, refusal.code, refusal.message);
}

std::expected<Job, Refusal> enqueue_job(api::AppState& state, std::string app, JobRequest request,
                                        std::optional<io::OneShot<Job>::Sender> waiter) {
  std::string prompt(engine_core::text::trim(request.prompt));
  if (auto refused = check_request(request, prompt)) return std::unexpected(std::move(*refused));
  request.prompt = prompt;

  auto& queue = state.studio.jobs;
  Job job;
  {
    std::lock_guard waiting(queue.waiting_mu);
    // The count, the id, the position and the push share one hold, so each position given out
    // matches the job's place in line.
    if (queue.waiting.size() >= kMaxWaiting)
      return std::unexpected(
          Refusal{429, "queue_full", "Too many jobs are waiting. Wait for some to finish."});
    job.id = engine_core::random::uuid_v4_hex();
    job.app = std::move(app);
    job.kind = request.kind;
    job.prompt = std::move(prompt);
    job.state = "queued";
    job.position = queue.waiting.size() + 1;
    job.model = request.model;
    job.created_at = engine_core::now_ms();
    job.request = std::move(request);
    if (waiter) {
      // Taken inside waiting_mu, so any code holding both locks must take waiting_mu first to
      // avoid deadlock.
      std::lock_guard waiters(queue.waiters_mu);
      // A sender already under this id is dropped, which closes its channel.
      queue.waiters.insert_or_assign(job.id, std::move(*waiter));
    }
    queue.waiting.push_back(job);
  }
  // The job is announced and the worker woken only after the lock is released; the returned job is
  // a copy of the queued one.
  state.events.emit("studio.job", job_event(job));
  queue.wake.notify_one();
  return job;
}

void publish_positions(api::AppState& state) {
  auto& queue = state.studio.jobs;
  std::vector<Job> copies;
  {
    std::lock_guard g(queue.waiting_mu);
    std::uint64_t place = 1;
    // Renumbered from 1 under the lock, then copied out so the announcements go out without
    // holding it.
    for (auto& job : queue.waiting) job.position = place++;
    copies.assign(queue.waiting.begin(), queue.waiting.end());
  }
  for (const auto& job : copies) state.events.emit("studio.job", job_event(job));
}

std::expected<PickedImage, std::string> read_picked_image(const engine_core::library::Library& library,
                                                          std::string_view id) {
  auto item = library.get(id);
  if (!item) return std::unexpected(std::string("A picked image is no longer in the library."));
  if (item->kind != engine_core::library::Kind::image)
    return std::unexpected(std::string("Only images can be used here."));
  // Read from the descriptor that was checked: the picture may have become a link since the
  // list was made, and what goes to the cloud must be the user's file.
  auto bytes = library.read_outside_own(item->path, kMaxPickedImageBytes);
  // Library errors map to three sentences: an error flagged own reads as no longer in the library,
  // an oversized file as too big, and anything else carries its text.
  if (!bytes) {
    if (bytes.error().own) return std::unexpected(std::string("A picked image is no longer in the library."));
    if (bytes.error().too_big)
      return std::unexpected(std::string("A picked image is too big (8 MB at most)."));
    return std::unexpected("Could not read a picked image: " + bytes.error().text);
  }
  // Every leading "image:" is stripped, so "image:image:cat" names the file "cat".
  std::string_view name = id;
  while (name.starts_with("image:")) name.remove_prefix(6);
  return PickedImage{std::string(name), std::move(*bytes)};
}

asio::awaitable<http::Response> create_job(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<JobRequest>(req);
  // A body that fails the strict parse is answered with that parse's own error response.
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  // Without a known caller the job is queued for an empty app name. No waiter is registered, so
  // nothing here awaits the final record.
  auto queued = enqueue_job(*state, caller ? caller->app : std::string(), std::move(*body));
  if (!queued) co_return refusal_answer(queued.error());
  // The status is 202 because the job is only queued; the body is the record at enqueue time,
  // position included.
  co_return http::Response::json(
      202, job_json(*queued).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace zorvelle_engine::studio_api
