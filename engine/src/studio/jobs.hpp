#pragma once
// Studio jobs: the request an app sends, the record the queue keeps and announces, the
// failure of a job or of one cloud request, and the studio's share of the engine state
// (the job queue, the cloud models cache and the durations). Plain data and pure helpers;
// what needs the engine state is in studio_api.hpp.
#include <engine_core/model_choice/strict_json.hpp>
#include <io/notify.hpp>
#include <io/oneshot.hpp>
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::studio_api {

inline constexpr std::size_t kMaxWaiting = 20;
inline constexpr std::size_t kMaxRunning = 4;
inline constexpr std::size_t kMaxPromptChars = 4000;
inline constexpr std::size_t kMaxPickedImageBytes = 8u << 20;

// What an app asks for. "kind" and "prompt" are required; "refs" defaults to none.
struct JobRequest {
  std::string kind;  // "image", "video" or "3d"
  std::string prompt;
  std::optional<std::uint32_t> width, height;
  std::optional<std::uint32_t> count;  // 0 or none: 1; above 4: 4
  std::optional<std::int64_t> seed;    // a negative seed is kept but never sent
  std::vector<std::string> refs;       // library ids of reference images
  std::optional<std::string> model;
  std::optional<std::string> aspect;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> source;  // the image a video starts from
  std::optional<std::string> message;
  std::optional<std::string> brand;
  std::optional<std::string> project, version;  // a 3D job's
};

// Found by the strict reader: unknown members are dropped, "refs" must be a list when given.
engine_core::active_model::strict::Status read_into(JobRequest& out,
                                                    const engine_core::active_model::strict::Node& n);

// The failure of a job, or of one request to the cloud: one sentence for the user, the code
// when one is known, and the error object the cloud answered (null when none).
struct JobFailure {
  std::string message;
  std::optional<std::string> code;
  nlohmann::json detail;

  static JobFailure from_message(std::string message) { return {std::move(message), std::nullopt, nullptr}; }
};

// One job: in the waiting line while "queued", in the running list from "starting" until its
// task ends; "done", "error" and "cancelled" are final.
struct Job {
  std::string id;  // 32 lowercase hexadecimal digits
  std::string app;
  std::string kind;
  std::string prompt;  // trimmed
  std::string state;
  std::optional<std::uint64_t> position;  // place in line, from 1; none once out of it
  std::uint32_t step = 0, total = 0;
  std::optional<std::string> preview;
  std::vector<std::string> items;  // library ids of the results
  std::optional<std::string> error, code;
  nlohmann::json detail;  // null when none
  std::optional<std::string> model;
  std::optional<double> credits;
  std::optional<std::string> billed;
  std::uint64_t created_at = 0;
  JobRequest request;
};

// The request's fifteen members in order, absent ones as null.
nlohmann::ordered_json request_json(const JobRequest& request);
// The record's members in declared order, absent ones as null; credits that are not finite
// as null. Answers carry this form.
nlohmann::ordered_json job_json(const Job& job);
// The same members as a plain value, for "studio.job" events.
nlohmann::json job_event(const Job& job);

// 1 to 64 bytes, each an ASCII letter, digit or "-".
bool valid_id(std::string_view text);

// "1:1", "16:9" or "9:16" for the names a video's frame may be given by; none otherwise.
std::optional<std::string_view> normalize_aspect(std::string_view text);

// The code image callers outside the studio give for a failed job's code.
std::string_view image_error_code(const std::optional<std::string>& code);

// The featured "image" model of the cloud list for an agent's picture, cheapest first by
// "creditsPerUnit" (unpriced last, ties in list order): "best" takes "flux-3" when listed,
// else the dearest; any other quality the cheapest. None when no such model is listed.
std::optional<nlohmann::json> pick_image_model(const nlohmann::json& models, std::string_view quality);

// A library image picked for a job: the id without "image:", and the file's bytes.
struct PickedImage {
  std::string id;
  std::string bytes;
};

// "data:<type>;base64,<bytes>" per image, in order; the type read from the first bytes.
std::vector<std::string> image_data_urls(const std::vector<PickedImage>& images);

// The durations of the studio; tests shorten them.
struct Settings {
  std::chrono::milliseconds image_poll{2'000};
  std::chrono::milliseconds other_poll{4'000};  // video and 3D jobs
  std::chrono::milliseconds job_limit{2'100'000};
  std::chrono::milliseconds worker_fallback{30'000};
  std::chrono::milliseconds models_fresh{60'000};
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds models_timeout{20'000};
  std::chrono::milliseconds download_timeout{300'000};
};

// The engine's durations, with the test executable's shorter poll.
Settings engine_settings();

// The waiting line, the running list and the waiters each have their own mutex, held for a
// few operations and never across a wait. Two of them are held together only in the order
// running, waiting, waiters.
struct JobQueue {
  mutable std::mutex running_mu;
  std::vector<Job> running;  // in start order, at most kMaxRunning

  mutable std::mutex waiting_mu;
  std::deque<Job> waiting;  // oldest first, at most kMaxWaiting

  std::mutex waiters_mu;
  std::map<std::string, io::OneShot<Job>::Sender, std::less<>> waiters;  // job id -> whoever waits

  // Wakes the worker; a wake-up while it is busy is kept for its next wait.
  io::Notify wake;

  std::vector<Job> waiting_snapshot() const;
  std::vector<Job> running_snapshot() const;
};

// The cloud model list as last fetched, and when (monotonic).
struct ModelsCache {
  std::mutex mu;
  std::optional<std::pair<nlohmann::json, platform::Clock::Steady>> cached;
};

struct Studio {
  explicit Studio(Settings s = {}) : settings(s) {}
  JobQueue jobs;
  ModelsCache models;
  Settings settings;
};

}  // namespace zorvelle_engine::studio_api
