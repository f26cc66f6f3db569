// One studio job in the cloud: brand phrase, model, picked images, the job body, the submit,
// following the job, saving its results and recording what it cost.
#include "studio/studio_api.hpp"

#include "library/sync_state.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/studio/brand_style.hpp>
#include <engine_core/studio/studio.hpp>
#include <http/json.hpp>
#include <io/blocking.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvelle_engine::studio_api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Brand kits are small documents; a bigger file is not one.
constexpr std::size_t kMaxBrandBytes = 16u << 20;
// Only the first four refs of a non-video job are read; any more are dropped without an error
// rather than refused.
constexpr std::size_t kMaxPickedImages = 4;

// Gives the member only when obj is an object and the member is a JSON string, so a number, null
// or absent member all come back as none and a caller's value_or default covers wrong types too.
std::optional<std::string> text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts a non-negative integer whether the JSON holds it as unsigned or signed; a negative
// number, a float such as 3.0, a string or an absent member gives none.
std::optional<std::uint64_t> count_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A 3d or video job needs a model of exactly that kind, and any other job kind takes an image or
// edit model: ("image", "edit") fits, ("video", "image") does not.
bool fits(std::string_view job_kind, std::string_view model_kind) {
  if (job_kind == "3d" || job_kind == "video") return model_kind == job_kind;
  return model_kind == "image" || model_kind == "edit";
}

// Under the running list's lock; the copy is announced after it.
template <class Change>
void change_running(api::AppState& state, std::string_view job_id, Change&& change) {
  // The change runs on the job inside the running list, and the copy taken there is what gets
  // emitted; a job id no longer in the list is left alone and emits no event.
  std::optional<Job> copy;
  {
    std::lock_guard g(state.studio.jobs.running_mu);
    auto& running = state.studio.jobs.running;
    auto it = std::find_if(running.begin(), running.end(), [&](const Job& j) { return j.id == job_id; });
    if (it == running.end()) return;
    change(*it);
    copy = *it;
  }
  state.events.emit("studio.job", job_event(*copy));
}

// Failures built here carry only the sentence, with no code and a null detail, unlike failures
// passed through from the cloud.
JobOutcome fail(std::string message) { return std::unexpected(JobFailure::from_message(std::move(message))); }

// The brand's palette phrase (blocking: the brand file is read).
std::expected<std::string, std::string> brand_phrase_of(const engine_core::library::Library& library,
                                                        const std::string& brand) {
  const std::string gone = "The picked brand is no longer saved.";
  // An id that fails valid_id gets the same message as a missing file, so an unchecked name never
  // becomes part of the path.
  if (!valid_id(brand)) return std::unexpected(gone);
  // Read as the brand routes read it: never another name of one of the engine's files.
  const auto folder = engine_core::paths::home() / "design-systems";
  // At most kMaxBrandBytes are read from the design-systems folder, and any failed read is
  // reported to the user as the brand being gone.
  auto text = library.read_within(folder, folder / (brand + ".json"), kMaxBrandBytes,
                                  engine_core::library::Links::none);
  if (!text) return std::unexpected(gone);
  auto document = http::parse_json(*text);
  // Text that is not JSON is also reported as a gone brand; only a parsed brand with no phrase
  // gets the separate "no colors" message.
  if (document.is_discarded()) return std::unexpected(gone);
  auto phrase = engine_core::brand_style::brand_phrase(document);
  if (!phrase) return std::unexpected(std::string("The picked brand has no colors."));
  return std::move(*phrase);
}

// Reads the picked images in order; the first failure's message.
std::expected<std::vector<PickedImage>, std::string> read_picked(const engine_core::library::Library& library,
                                                                 const std::vector<std::string>& ids) {
  // Stops at the first image that cannot be read and drops the ones already read; an empty id list
  // succeeds with an empty vector.
  std::vector<PickedImage> picked;
  for (const auto& id : ids) {
    auto image = read_picked_image(library, id);
    if (!image) return std::unexpected(std::move(image.error()));
    picked.push_back(std::move(*image));
  }
  return picked;
}

}  // namespace

// When a model id is requested it must be listed and fit the job kind, otherwise the job fails
// with code "model_unavailable" instead of falling back to another model.
std::expected<json, JobFailure> choose_model(const json& models, std::string_view kind, bool has_refs,
                                             const std::optional<std::string>& requested) {
  // The static empty array lets list be a reference in both cases, so a missing or non-array
  // "models" member makes every search below find nothing.
  static const json kNone = json::array();
  const json& list = models.is_object() && models.contains("models") && models["models"].is_array()
                         ? models["models"]
                         : kNone;
  if (requested) {
    for (const auto& entry : list)
      if (text_member(entry, "id") == *requested && fits(kind, text_member(entry, "kind").value_or("")))
        return entry;
    return std::unexpected(JobFailure{"The picked model is not available anymore. Pick another one.",
                                      "model_unavailable", nullptr});
  }
  // With no model requested, an image job with refs looks for "edit" and one without refs looks
  // for "image"; 3d and video look for their own kind, and here the kind must match exactly.
  std::string_view wanted = kind == "3d" || kind == "video" ? kind : has_refs ? "edit" : "image";
  const json* first = nullptr;
  for (const auto& entry : list) {
    if (text_member(entry, "kind") != wanted) continue;
    auto featured = entry.find("featured");
    // The first featured entry of the wanted kind wins at once; otherwise the first entry of that
    // kind is kept as the fallback.
    if (featured != entry.end() && featured->is_boolean() && featured->get<bool>()) return entry;
    if (!first) first = &entry;
  }
  if (first) return *first;
  return std::unexpected(JobFailure::from_message("No cloud model can do this right now."));
}

std::string branded_prompt(std::string_view prompt, const std::optional<std::string>& phrase) {
  // Without a phrase the prompt is returned as given, untrimmed.
  if (!phrase) return std::string(prompt);
  // Trailing dots are stripped so the join adds exactly one: "A cat.." with phrase "warm red"
  // gives "A cat. warm red".
  std::string_view trimmed = engine_core::text::trim(prompt);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return fmt::format("{}. {}", trimmed, *phrase);
}

json job_body(const JobRequest& request, std::string_view kind, const json& entry, std::string prompt,
              const std::vector<std::string>& images) {
  // A model entry without a string id still produces a body, with an empty model.
  json body = {{"model", text_member(entry, "id").value_or("")}, {"prompt", std::move(prompt)}};
  if (kind == "video") {
    // An aspect that normalize_aspect does not know is left out silently rather than failing the
    // job.
    if (request.aspect)
      if (auto aspect = normalize_aspect(*request.aspect)) body["aspect"] = *aspect;
    if (request.duration) body["duration"] = *request.duration;
  } else if (kind != "3d") {
    auto model_kind = text_member(entry, "kind");
    // Image models always get a size, 1024 for each side not given; edit models get one only when
    // a side was asked for, so width 512 alone sends 512 by 1024.
    if (model_kind == "image" || (model_kind == "edit" && (request.width || request.height))) {
      body["width"] = request.width.value_or(1024);
      body["height"] = request.height.value_or(1024);
    }
    // None or 0 sends 1 and anything above 4 sends 4: a count of 7 sends 4.
    body["count"] = !request.count || *request.count == 0 ? 1u : std::min<std::uint32_t>(*request.count, 4);
  }
  // Negative seeds stay in the request but are never sent.
  if (request.seed && *request.seed >= 0) body["seed"] = *request.seed;
  if (!images.empty()) body["images"] = images;
  return body;
}

// Records the cost under "media:<model id>" with zero token counts and the credits in thousandths,
// then emits "usage.changed" and "hosted.usage" in that order.
void record_media_credits(api::AppState& state, const std::string& app, const std::string& model_id,
                          double credits, const json& answer) {
  const std::string model = "media:" + model_id;
  engine_core::usage::Cost cost{engine_core::usage::Cost::CreditMilli{credit_thousandths(credits)}};
  state.usage->record(app, std::nullopt, model, engine_core::usage::Counts{}, cost);
  state.events.emit("usage.changed", json{{"app", app}});
  // Copies the answer's member, or gives null when it is absent, so "source" and "included" are
  // always present in the event.
  auto member = [&answer](const char* key) {
    auto it = answer.find(key);
    return it == answer.end() ? json(nullptr) : *it;
  };
  state.events.emit("hosted.usage", json{{"app", app},
                                         {"model", model},
                                         {"credits", std::isfinite(credits) ? json(credits) : json(nullptr)},
                                         {"source", member("source")},
                                         {"included", member("included")}});
}

std::uint64_t credit_thousandths(double credits) {
  // NaN and negative amounts record nothing.
  if (std::isnan(credits) || credits < 0) return 0;
  // Rounds to the nearest thousandth: 0.0026 credits gives 2.6, which rounds to 3.
  const double thousandths = std::round(credits * 1000.0);
  // Beyond what a count holds (an infinite amount included) it stays at the top.
  if (thousandths >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(thousandths);
}

void mark_running(api::AppState& state, std::string_view job_id, std::string_view model_id) {
  change_running(state, job_id, [model_id](Job& j) {
    j.state = "running";
    // The chosen model id is recorded only once the cloud has accepted the job.
    j.model = std::string(model_id);
  });
}

void mark_saving(api::AppState& state, std::string_view job_id) {
  change_running(state, job_id, [](Job& j) {
    j.state = "saving";
    // Showing 100 of 100 marks generation as finished while the results download and save; polling
    // caps progress at 99 so that only this step reaches 100.
    j.step = 100;
    j.total = 100;
  });
}

asio::awaitable<JobOutcome> run_cloud_job(std::shared_ptr<api::AppState> state, Job job) {
  const JobRequest& request = job.request;
  // Any kind other than "video" or "3d" runs as an image job.
  const std::string kind = request.kind == "video" || request.kind == "3d" ? request.kind : "image";
  const auto& settings = state->studio.settings;

  std::optional<std::string> phrase;
  // The brand file is read on the blocking pool, and a failure ends the job before any cloud
  // request is made.
  if (request.brand) {
    auto read_brand = [&state, &request] { return brand_phrase_of(*state->library, *request.brand); };
    auto read = co_await io::blocking(read_brand);
    if (!read) co_return fail(std::move(read.error()));
    phrase = std::move(*read);
  }

  auto listing = cloud_models(state);
  auto models = co_await std::move(listing);
  if (!models) co_return fail(std::move(models.error()));
  auto chosen = choose_model(*models, kind, !request.refs.empty(), request.model);
  // The failure from choose_model is returned unchanged, so its "model_unavailable" code reaches
  // the job, unlike failures wrapped by fail.
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const json entry = std::move(*chosen);
  const std::string model_id = text_member(entry, "id").value_or("");
  // A model without "maxInputs" counts as taking none, so any picked image fails the check below.
  const std::uint64_t max_inputs = count_member(entry, "maxInputs").value_or(0);

  std::vector<std::string> picked_ids;
  // A video job sends only its source image and ignores refs; other kinds send up to four refs and
  // ignore source.
  if (kind == "video") {
    if (request.source) picked_ids.push_back(*request.source);
  } else {
    picked_ids.assign(
        request.refs.begin(),
        request.refs.begin() + static_cast<std::ptrdiff_t>(std::min(request.refs.size(), kMaxPickedImages)));
  }
  auto read_images = [&state, &picked_ids] { return read_picked(*state->library, picked_ids); };
  auto picked = co_await io::blocking(read_images);
  if (!picked) co_return fail(std::move(picked.error()));
  // For example, three refs for a model with maxInputs 2 fails with "<name> takes at most 2
  // image(s).".
  if (picked->size() > max_inputs)
    co_return fail(fmt::format("{} takes at most {} image(s).",
                               text_member(entry, "name").value_or("This model"), max_inputs));

  json body =
      job_body(request, kind, entry, branded_prompt(request.prompt, phrase), image_data_urls(*picked));

  // The start time is taken before submitting, so both job_limit and gen_ms include the submit.
  const auto started = state->clock->steady_now();
  auto submit = media_request(state, "POST", "/media/jobs", std::move(body), job.app);
  auto submitted = co_await std::move(submit);
  if (!submitted) {
    // A refusal that carries the cloud's error object is announced as "hosted.refused" before the
    // failure is returned with its code intact.
    if (!submitted.error().detail.is_null())
      state->events.emit(
          "hosted.refused",
          json{{"app", job.app}, {"model", "media:" + model_id}, {"error", submitted.error().detail}});
    co_return std::unexpected(std::move(submitted.error()));
  }
  // The service's id goes into the address as one segment; one that could not be is no id.
  auto service_id = text_member(*submitted, "id");
  // The id is checked before it is placed in the poll path; a missing or unusable id fails the
  // job.
  if (!service_id || !library_sync::usable_object_id(*service_id))
    co_return fail("Zorvelle did not start the job.");

  mark_running(*state, job.id, model_id);
  const auto interval = kind == "image" ? settings.image_poll : settings.other_poll;
  const std::string poll_path = "/media/jobs/" + library_sync::path_segment(*service_id);
  // The timer is bound to this coroutine's executor, so the waits below suspend the coroutine
  // rather than block a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  json answer;
  for (;;) {
    // The wait comes before every poll, the first one included, so the first look happens one
    // interval after the submit.
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    // The limit is checked after each wait: with the default 2,100,000 ms limit and 2 s image
    // polls, an image job gets roughly 1,050 looks.
    if (state->clock->steady_now() - started > settings.job_limit)
      co_return fail("The job took too long. If it finishes later, it is not charged twice.");
    auto poll = media_request(state, "GET", poll_path);
    auto polled = co_await std::move(poll);
    if (!polled) {
      // Only "not_found" ends the job with the cloud's failure; any other failed poll is retried
      // until the time limit.
      if (polled.error().code == "not_found") co_return std::unexpected(std::move(polled.error()));
      continue;  // the next look may get through
    }
    const auto status = text_member(*polled, "status");
    if (status == "processing") {
      // A missing progress value shows as 0, and the value is capped at 99.
      const auto progress = std::min<std::uint64_t>(count_member(*polled, "progress").value_or(0), 99);
      change_running(*state, job.id, [progress](Job& j) {
        j.step = static_cast<std::uint32_t>(progress);
        j.total = 100;
      });
      continue;
    }
    if (status == "success") {
      answer = std::move(*polled);
      break;
    }
    // Any status other than processing or success, including a missing one, fails the job, using
    // the cloud's error text when it is non-empty.
    auto error = text_member(*polled, "error");
    co_return fail(error && !error->empty() ? std::move(*error) : "The job failed. It was not charged.");
  }

  mark_saving(*state, job.id);
  std::vector<std::string> outputs;
  // Output entries that are not strings are skipped.
  if (auto it = answer.find("outputs"); it != answer.end() && it->is_array())
    for (const auto& output : *it)
      if (output.is_string()) outputs.push_back(output.get<std::string>());
  std::optional<double> credits;
  // Credits are kept only when the answer gives a number.
  if (auto it = answer.find("credits"); it != answer.end() && it->is_number()) credits = it->get<double>();

  engine_core::studio::ResultDetails details;
  details.credits = credits;
  details.width = request.width;
  details.height = request.height;
  details.seconds = request.duration;
  // When the request gave no duration, the model's "defaultDuration" is used, provided it fits in
  // 32 bits.
  if (!details.seconds)
    if (auto fallback = count_member(entry, "defaultDuration"); fallback && *fallback <= UINT32_MAX)
      details.seconds = static_cast<std::uint32_t>(*fallback);
  details.prompt = request.prompt;
  // The model's display name falls back to its id.
  details.model = text_member(entry, "name").value_or(model_id);
  details.model_id = model_id;
  // Refs are recorded only for non-video jobs; a video records its picked image as the source
  // instead.
  if (kind != "video")
    for (const auto& image : *picked) details.refs.push_back(image.id);
  details.message = request.message;
  if (kind == "video" && !picked->empty()) details.source_image_id = picked->front().id;
  details.brand_id = request.brand;
  details.app = job.app;
  // The count is the number of outputs listed; an image or video answer with none saves nothing
  // and still succeeds with no items.
  details.count = outputs.size();
  details.gen_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(state->clock->steady_now() - started).count());

  std::vector<std::string> items;
  if (kind == "3d") {
    // Only the first output of a 3d job is downloaded.
    if (outputs.empty()) co_return fail("The model came back empty.");
    auto fetch = download_result(outputs.front(), settings.download_timeout);
    auto bytes = co_await std::move(fetch);
    if (!bytes) co_return fail(std::move(bytes.error()));
    // A missing project or version is passed as an empty string.
    const std::string project = request.project.value_or("");
    const std::string version = request.version.value_or("");
    auto save = [&project, &version, &bytes, &details] {
      return engine_core::studio::save_cloud_model(project, version, *bytes, details);
    };
    auto saved = co_await io::blocking(save);
    if (!saved) co_return fail(std::move(saved.error()));
    items.push_back("model:" + project);
  } else {
    std::optional<std::string_view> poster;
    // The source image becomes the video's poster only when its first bytes are the ones
    // sniffed_type reads as image/png.
    if (kind == "video" && !picked->empty() &&
        picked->front().bytes.starts_with(std::string_view("\x89PNG", 4)))
      poster = picked->front().bytes;
    for (const auto& output : outputs) {
      auto fetch = download_result(output, settings.download_timeout);
      auto bytes = co_await std::move(fetch);
      // A download or save failure partway through the list fails the whole job, and in that case
      // no credits are recorded.
      if (!bytes) co_return fail(std::move(bytes.error()));
      auto save = [&kind, &bytes, &poster, &details] {
        return kind == "video" ? engine_core::studio::save_cloud_video(*bytes, poster, details)
                               : engine_core::studio::save_cloud_image(*bytes, details);
      };
      auto saved = co_await io::blocking(save);
      if (!saved) co_return fail(std::move(saved.error()));
      items.push_back((kind == "video" ? "video:" : "image:") + *saved);
    }
  }

  // Credits are recorded only after every result has been saved.
  if (credits) record_media_credits(*state, job.app, model_id, *credits, answer);
  // The answer's "source" member is returned as the job's billed value.
  std::optional<std::string> billed = text_member(answer, "source");
  co_return JobResult{std::move(items), credits, std::move(billed)};
}

}  // namespace zorvelle_engine::studio_api
