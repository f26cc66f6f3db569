#pragma once
// Studio jobs in the cloud: the queue (enqueue, positions, the job route), the worker that
// starts waiting jobs and the task that finishes each, `make_image` for other subsystems,
// the client of the cloud media service, and the run of one job from its request to the
// stored results.
#include "host/app_state.hpp"
#include "studio/jobs.hpp"

#include <engine_core/library/library.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::studio_api {

// ---- The queue ----

// Why the queue did not take a job: an API error's status, code and message.
struct Refusal {
  std::uint16_t status = 400;
  std::string code;
  std::string message;
};

http::Response refusal_answer(const Refusal& refusal);

// Validates the request (prompt trimmed and stored trimmed), then puts the job at the back of
// the line, registers `waiter` for its final record, announces it and wakes the worker. A
// refusal leaves the queue as it was, announces nothing and drops the waiter.
std::expected<Job, Refusal> enqueue_job(api::AppState& state, std::string app, JobRequest request,
                                        std::optional<io::OneShot<Job>::Sender> waiter = std::nullopt);

// Numbers the waiting jobs 1, 2, ... in line order and announces each.
void publish_positions(api::AppState& state);

// A picked library image for the cloud (blocking: the library may scan, the file is read),
// or a message for the user.
std::expected<PickedImage, std::string> read_picked_image(const engine_core::library::Library& library,
                                                          std::string_view id);

// POST /engine/v1/studio/jobs: 202 with the queued job.
boost::asio::awaitable<http::Response> create_job(std::shared_ptr<api::AppState> state, http::Request req);

// ---- The worker ----

// What a job run gives back on success.
struct JobResult {
  std::vector<std::string> items;
  std::optional<double> credits;
  std::optional<std::string> billed;
};
using JobOutcome = std::expected<JobResult, JobFailure>;
using JobRun = std::function<boost::asio::awaitable<JobOutcome>(std::shared_ptr<api::AppState>, Job)>;

// Starts waiting jobs while fewer than four run; otherwise waits for a wake-up or the
// fallback time. Runs for the life of the engine.
boost::asio::awaitable<void> job_worker(std::shared_ptr<api::AppState> state);

// Runs one started job (`run`, the cloud run unless a test gives another) and finishes it:
// the record, its announcement, the library, the waiter and the worker are told, and the
// job stops counting for the idle watch, however the run ended.
boost::asio::awaitable<void> job_task(std::shared_ptr<api::AppState> state, Job job, JobRun run = {});

inline constexpr std::string_view kImageRefused = "Too many images are waiting. Try again in a moment.";
inline constexpr std::string_view kImageCancelled = "The image was cancelled.";

// Queues the job for `app` and waits, with no time limit, for its final record ("done",
// "error" or "cancelled"); or one of the two messages above. A caller that stops waiting
// leaves the job to run.
boost::asio::awaitable<std::expected<Job, std::string>> make_image(std::shared_ptr<api::AppState> state,
                                                                   std::string app, JobRequest request);

// ---- The cloud media service ----

// `method` to the backend's `path` with the account's token and "x-zorvelle-app" (when `app`
// is given and fit for a header), the body as JSON when given. A 2xx answer's JSON (null
// when it is not JSON), else the failure.
boost::asio::awaitable<std::expected<nlohmann::json, JobFailure>> media_request(
    std::shared_ptr<api::AppState> state, std::string method, std::string path,
    std::optional<nlohmann::json> body = std::nullopt, std::optional<std::string> app = std::nullopt);

// The cloud model list: the cached one while it is fresh, else fetched again (no
// credentials). A failed fetch is reported, never answered from an older copy.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> cloud_models(
    std::shared_ptr<api::AppState> state);

inline constexpr std::size_t kMaxResultBytes = 314'572'800;

// The bytes at a result address, fetched without credentials, at most `max_bytes`.
boost::asio::awaitable<std::expected<std::string, std::string>> download_result(
    std::string url, std::chrono::milliseconds timeout, std::size_t max_bytes = kMaxResultBytes);

// Adds "x-zorvelle-credits" to an answer.
void credits_header(http::Response& answer, std::string value);

// ---- One job's run in the cloud ----

// From the request to the stored results: brand, model, picked images, submit, follow,
// download and save, credits. Moves the record through "running" and "saving".
boost::asio::awaitable<JobOutcome> run_cloud_job(std::shared_ptr<api::AppState> state, Job job);

// Under the running list's lock, then announced; nothing when the job is not running.
void mark_running(api::AppState& state, std::string_view job_id, std::string_view model_id);
void mark_saving(api::AppState& state, std::string_view job_id);

// The pieces of a run, apart for their tests.

// The model entry for a job of `kind` ("image", "video" or "3d"): the requested one when its
// kind fits, else a featured entry of the wanted kind, else the first of that kind.
std::expected<nlohmann::json, JobFailure> choose_model(const nlohmann::json& models, std::string_view kind,
                                                       bool has_refs,
                                                       const std::optional<std::string>& requested);

// The prompt with the brand phrase joined on, or unchanged without one.
std::string branded_prompt(std::string_view prompt, const std::optional<std::string>& phrase);

// The body of POST /media/jobs.
nlohmann::json job_body(const JobRequest& request, std::string_view kind, const nlohmann::json& entry,
                        std::string prompt, const std::vector<std::string>& images);

// Credits in thousandths, halves away from zero; NaN and negative amounts as 0.
std::uint64_t credit_thousandths(double credits);

// Records what a cloud media answer charged `app` for "media:<model_id>" in the usage
// ledger and announces it ("usage.changed", "hosted.usage" with the answer's source).
void record_media_credits(api::AppState& state, const std::string& app, const std::string& model_id,
                          double credits, const nlohmann::json& answer);

// ---- The studio routes ----

// {"error": detail's members, then "code" and "message" over them}.
http::Response failure_answer(unsigned status, const nlohmann::json& detail, std::string_view code,
                              std::string_view message);

// GET /engine/v1/studio: the running and waiting jobs.
boost::asio::awaitable<http::Response> studio_status(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/studio/models: the cloud model list.
boost::asio::awaitable<http::Response> list_models(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/studio/voices: the cloud voice list.
boost::asio::awaitable<http::Response> list_voices(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/studio/voices/{id}/sample: a voice's sample as MP3.
boost::asio::awaitable<http::Response> voice_sample(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/studio/agent-image: the model an agent's picture of that quality would use.
boost::asio::awaitable<http::Response> agent_image_model(std::shared_ptr<api::AppState> state,
                                                         http::Request req);
// DELETE /engine/v1/studio/jobs/{id}: takes a waiting job back.
boost::asio::awaitable<http::Response> cancel_job(std::shared_ptr<api::AppState> state, http::Request req);

// POST /engine/v1/studio/agent-image: one picture, answered when it is in the library (and
// copied to "saveTo" when given).
boost::asio::awaitable<http::Response> agent_image(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/studio/speech: one line spoken as MP3, its credits recorded.
boost::asio::awaitable<http::Response> speech(std::shared_ptr<api::AppState> state, http::Request req);

// The size of an agent's picture for its aspect; a square for any other text.
std::pair<std::uint32_t, std::uint32_t> agent_image_size(const std::optional<std::string>& aspect);

// The MP3 of a speech answer's first output: a "data:audio/mpeg;base64," address in
// canonical Base64; none for anything else.
std::optional<std::string> speech_audio(const nlohmann::json& answer);

// Why an agent's picture may not be saved at `target` (an absolute path): it, or the folder it
// would land in, lies in the engine's own places or the system's (links followed as they stand
// now), or it would replace a record the engine reads back from the folders of the user's
// creations, or it names something that is not a regular file, or another name of an own file.
// The sentence for the caller, or nothing.
std::optional<std::string> save_refusal(const engine_core::library::Library& library,
                                        const std::filesystem::path& target);

struct SaveFailure {
  bool refused = false;  // the target is not a place to write (save_refusal's sentence)
  std::string text;
};

// Copies `source` (opened as the library opens what it hands out) over `target` through a
// file beside it (made first, then renamed), after making the missing folders above it; a
// copy that breaks off leaves an older file whole. The target is judged again on the open
// folder it lands in, so a link swapped in after save_refusal changes nothing.
std::optional<SaveFailure> save_copy(const engine_core::library::Library& library,
                                     const std::filesystem::path& source, const std::filesystem::path& target);

// A credit amount as the shortest decimal that reads back the same ("2", "0.5", "-1").
std::string credits_text(double credits);

}  // namespace zorvelle_engine::studio_api
