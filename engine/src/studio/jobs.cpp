/*
 * Reads a job request from the strict JSON reader and writes requests and job records back as
 * JSON, and holds the small pure helpers the cloud job uses: id and aspect checks, error-code
 * mapping, featured image-model choice and data-URL building. One template writer per shape serves
 * both ordered_json, whose declared member order is what answers carry, and plain json, which the
 * "studio.job" events carry. The two snapshots copy the waiting line and the running list, each
 * under its own mutex.
 */
#include "studio/jobs.hpp"

#include "host/test_seams.hpp"

#include <engine_core/common/encode.hpp>
#include <engine_core/studio/studio.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zorvelle_engine::studio_api {

namespace strict = engine_core::active_model::strict;

strict::Status read_into(JobRequest& out, const strict::Node& n) {
  // A member's position in this array is the index the walk callback receives, and the default
  // case stands for the last entry, "version"; a new member needs its name here, a larger size and
  // its own case before the default.
  static constexpr std::array<std::string_view, 15> known = {
      "kind",   "prompt",   "width",  "height",  "count", "seed",    "refs",   "model",
      "aspect", "duration", "source", "message", "brand", "project", "version"};
  if (!n.is_object()) return strict::invalid_type(n, "struct JobRequest");
  // walk marks in seen which members it found, and require uses these marks to check that kind (0)
  // and prompt (1) are present.
  std::vector<bool> seen;
  auto walked = strict::walk(n, known, seen, [&out](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.kind, v);
      case 1:
        return strict::read_into(out.prompt, v);
      case 2:
        return strict::read_into(out.width, v);
      case 3:
        return strict::read_into(out.height, v);
      case 4:
        return strict::read_into(out.count, v);
      case 5:
        return strict::read_into(out.seed, v);
      case 6:
        return strict::read_into(out.refs, v);
      case 7:
        return strict::read_into(out.model, v);
      case 8:
        return strict::read_into(out.aspect, v);
      case 9:
        return strict::read_into(out.duration, v);
      case 10:
        return strict::read_into(out.source, v);
      case 11:
        return strict::read_into(out.message, v);
      case 12:
        return strict::read_into(out.brand, v);
      case 13:
        return strict::read_into(out.project, v);
      default:
        return strict::read_into(out.version, v);
    }
  });
  // A bad member value is reported before any missing required member.
  if (!walked) return walked;
  return strict::require(known, seen, {0, 1});
}

namespace {

// One writer for both member orders: declared (answers) and sorted (events).
template <class J, class T>
J or_null(const std::optional<T>& v) {
  // An empty optional is written as an explicit null rather than left out, so every member is
  // present.
  return v ? J(*v) : J(nullptr);
}

template <class J>
J request_value(const JobRequest& r) {
  // Members are set in the struct's declared order; ordered_json keeps this order, while plain
  // json sorts them by key.
  J o = J::object();
  o["kind"] = r.kind;
  o["prompt"] = r.prompt;
  o["width"] = or_null<J>(r.width);
  o["height"] = or_null<J>(r.height);
  o["count"] = or_null<J>(r.count);
  o["seed"] = or_null<J>(r.seed);
  o["refs"] = r.refs;
  o["model"] = or_null<J>(r.model);
  o["aspect"] = or_null<J>(r.aspect);
  o["duration"] = or_null<J>(r.duration);
  o["source"] = or_null<J>(r.source);
  o["message"] = or_null<J>(r.message);
  o["brand"] = or_null<J>(r.brand);
  o["project"] = or_null<J>(r.project);
  o["version"] = or_null<J>(r.version);
  return o;
}

template <class J>
J job_value(const Job& j) {
  J o = J::object();
  o["id"] = j.id;
  o["app"] = j.app;
  o["kind"] = j.kind;
  o["prompt"] = j.prompt;
  o["state"] = j.state;
  o["position"] = or_null<J>(j.position);
  o["step"] = j.step;
  o["total"] = j.total;
  o["preview"] = or_null<J>(j.preview);
  o["items"] = j.items;
  o["error"] = or_null<J>(j.error);
  o["code"] = or_null<J>(j.code);
  // detail is copied as it is, so it stays null when the job has none.
  o["detail"] = J(j.detail);
  o["model"] = or_null<J>(j.model);
  // Non-finite credits are written as null.
  o["credits"] = j.credits && std::isfinite(*j.credits) ? J(*j.credits) : J(nullptr);
  o["billed"] = or_null<J>(j.billed);
  o["createdAt"] = j.created_at;
  o["request"] = request_value<J>(j.request);
  return o;
}

std::string_view sniffed_type(std::string_view bytes) {
  // Anything that starts with neither the PNG nor the JPEG leading bytes, an empty file included,
  // is labelled image/webp.
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x89PNG", 4)) return "image/png";
  if (bytes.size() >= 2 && bytes.substr(0, 2) == std::string_view("\xFF\xD8", 2)) return "image/jpeg";
  return "image/webp";
}

}  // namespace

nlohmann::ordered_json request_json(const JobRequest& request) {
  return request_value<nlohmann::ordered_json>(request);
}

nlohmann::ordered_json job_json(const Job& job) { return job_value<nlohmann::ordered_json>(job); }

nlohmann::json job_event(const Job& job) { return job_value<nlohmann::json>(job); }

bool valid_id(std::string_view text) { return engine_core::studio::plain_id(text); }

std::optional<std::string_view> normalize_aspect(std::string_view text) {
  // Matching is exact and case-sensitive, so "Square" or "16:9 " gives none.
  if (text == "1:1" || text == "square") return "1:1";
  if (text == "16:9" || text == "landscape") return "16:9";
  if (text == "9:16" || text == "portrait") return "9:16";
  return std::nullopt;
}

std::string_view image_error_code(const std::optional<std::string>& code) {
  // No code, or any code not listed here, maps to "image_failed".
  if (!code) return "image_failed";
  const std::string& c = *code;
  if (c == "usage_limit" || c == "too_many_jobs" || c == "insufficient_credits") return "quota_exceeded";
  if (c == "media_paused" || c == "media_not_open" || c == "provider_unavailable") return "image_unavailable";
  if (c == "sign_in_required") return "sign_in_required";
  return "image_failed";
}

std::optional<nlohmann::json> pick_image_model(const nlohmann::json& models, std::string_view quality) {
  if (!models.is_object()) return std::nullopt;
  auto list = models.find("models");
  if (list == models.end() || !list->is_array()) return std::nullopt;
  struct Entry {
    double price;
    const nlohmann::json* model;
  };
  std::vector<Entry> kept;
  for (const auto& model : *list) {
    // Only object entries whose kind is "image" and whose "featured" is boolean true are kept.
    if (!model.is_object()) continue;
    auto kind = model.find("kind");
    auto featured = model.find("featured");
    if (kind == model.end() || *kind != "image" || featured == model.end() || !featured->is_boolean() ||
        !featured->get<bool>())
      continue;
    auto price = model.find("creditsPerUnit");
    // A missing or non-numeric price becomes the largest double, so unpriced models sort after
    // every priced one.
    kept.push_back({price != model.end() && price->is_number() ? price->get<double>()
                                                               : std::numeric_limits<double>::max(),
                    &model});
  }
  // A NaN price cannot come from JSON text, so the order is strict and weak.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.price < b.price; });
  if (kept.empty()) return std::nullopt;
  // Any quality other than "best" takes the cheapest kept model.
  if (quality != "best") return *kept.front().model;
  for (const auto& entry : kept) {
    auto id = entry.model->find("id");
    // For "best" the id named here wins wherever it sorts; otherwise the last entry, the dearest
    // or an unpriced one, is taken.
    if (id != entry.model->end() && *id == "flux-3") return *entry.model;
  }
  return *kept.back().model;
}

std::vector<std::string> image_data_urls(const std::vector<PickedImage>& images) {
  std::vector<std::string> urls;
  urls.reserve(images.size());
  for (const auto& image : images) {
    std::string url = "data:";
    url += sniffed_type(image.bytes);
    url += ";base64,";
    // The bytes are encoded whole, so each URL grows to about four thirds of the image size.
    url += engine_core::text::encode_base64(image.bytes);
    urls.push_back(std::move(url));
  }
  return urls;
}

Settings engine_settings() {
  Settings s;
  // A poll interval from the test seam replaces both intervals; every other duration keeps its
  // default.
  if (auto poll = test_seams::get().studio_poll) {
    s.image_poll = *poll;
    s.other_poll = *poll;
  }
  return s;
}

std::vector<Job> JobQueue::waiting_snapshot() const {
  std::lock_guard g(waiting_mu);
  // Copies the deque into a vector, oldest job first.
  return {waiting.begin(), waiting.end()};
}

std::vector<Job> JobQueue::running_snapshot() const {
  std::lock_guard g(running_mu);
  // Returns a copy taken under running_mu, so the caller can read it without holding the lock.
  return running;
}

}  // namespace zorvelle_engine::studio_api
