/*
 * Saves generated images, videos and 3D models under the home folder and writes a JSON record
 * beside each one. Images and videos go to a folder per UTC day, each under a fresh random id; the
 * labelled media is written first and the record from result_record after it. A 3D model belongs
 * to a project. Its version file and the project's latest copy are replaced, and the project's
 * record gains a version entry. All of that runs under a per-project lock, so saves of one project
 * happen one at a time. Failures come back as error messages rather than exceptions.
 */
#include <engine_core/studio/studio.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/studio/ai_label.hpp>

#include <http/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>

namespace engine_core::studio {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// At most this many versions stay in a project record; older ones are dropped from the front of
// the list.
constexpr std::size_t kMaxVersions = 30;
// Title length, in code points, taken from the first request of a new project.
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kMaxIdBytes = 64;
// A project record is the apps' too (their chat lives in it); far above any real one.
constexpr std::size_t kMaxProjectRecord = 64u << 20;
// The eight bytes the PNG standard puts at the start of every PNG file; they are checked before
// the image size is read from the header.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Compact unless an indent is given. Invalid UTF-8 in strings is replaced rather than making dump
// throw, so bad text in a prompt cannot stop a save.
std::string dump_json(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Rounded to 3 decimals, half away from zero; null when not finite. Past 2^53 / 1000 a
// double has no thousandths left to round (and scaling could overflow).
json credits_value(double credits) {
  if (!std::isfinite(credits)) return nullptr;
  if (std::fabs(credits) >= 9e12) return credits;
  // Example: 1.0 / 3 scales to 333.33..., rounds to 333 and comes back as 0.333.
  double rounded = std::round(credits * 1000.0) / 1000.0;
  if (!std::isfinite(rounded)) return nullptr;
  return rounded;
}

// An absent size is written as JSON null, so the key is there either way.
json optional_number(const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); }

json text_array(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// The user's message wins when it still has text after trimming. Otherwise the trimmed prompt is
// used, which may be empty.
std::string request_text(const ResultDetails& details) {
  if (details.message) {
    auto trimmed = text::trim(*details.message);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(text::trim(details.prompt));
}

// Random id for a new file name. The generator may throw, and its error text is passed back
// instead.
Result<std::string> new_id() {
  try {
    return random::uuid_v4_hex();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Saves of one 3D project take turns: each rewrites the project's record from what it
// read, so two at once would lose a version. Entries live while a save holds them.
class ProjectLocks {
 public:
  // Holding one of these keeps the project's entry busy, and destroying it releases the entry and
  // wakes waiters. Copying is deleted and no move is declared, so each acquire is matched by
  // exactly one release.
  class Held {
   public:
    Held(ProjectLocks& table, std::string key) : table_(table), key_(std::move(key)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { table_.release(key_); }

   private:
    ProjectLocks& table_;
    std::string key_;
  };

  // The caller is counted in before waiting, so a release by the current holder cannot erase the
  // entry this call still refers to. std::map keeps that reference valid while other keys come and
  // go. The call blocks until the project is free.
  Held acquire(std::string_view project) {
    std::unique_lock lock(mu_);
    auto& entry = entries_[std::string(project)];
    ++entry.wanted;
    freed_.wait(lock, [&] { return !entry.busy; });
    entry.busy = true;
    return Held(*this, std::string(project));
  }

 private:
  struct Entry {
    bool busy = false;
    std::size_t wanted = 0;  // holders and waiters
  };
  // Precondition: the key is present, which holds because the releasing holder is still counted in
  // wanted. The entry is erased when its last holder or waiter leaves. notify_all wakes the
  // waiters of every project, since they all share one condition variable.
  void release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      it->second.busy = false;
      if (--it->second.wanted == 0) entries_.erase(it);
    }
    freed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// One table for the whole process, built on first use.
ProjectLocks& project_locks() {
  static ProjectLocks table;
  return table;
}

// The existing record when it reads as a JSON object; nothing starts a fresh one, and a
// record that is there but does not read is kept aside rather than written over.
std::optional<json> read_project_record(const fs::path& p) {
  // The record is parsed only if it fits within kMaxProjectRecord. Any JSON value that is not an
  // object counts as unreadable.
  return files::read_or_set_aside(p, kMaxProjectRecord, [](std::string_view text) -> std::optional<json> {
    auto doc = http::parse_json(text);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  });
}

// A new version entry whose model file is <version>.glb in the project folder; reply and issues
// start empty. Credits are added only when known, rounded by credits_value.
json version_entry(std::string_view version_id, const std::string& request, std::string_view stamp,
                   const ResultDetails& details) {
  json entry{{"id", version_id},
             {"file", fmt::format("{}.glb", version_id)},
             {"request", request},
             {"reply", ""},
             {"issues", 0},
             {"createdAt", stamp},
             {"modelName", details.model},
             {"modelId", details.model_id},
             {"refs", text_array(details.refs)}};
  if (details.credits) entry["credits"] = credits_value(*details.credits);
  return entry;
}

}  // namespace

// Ids that go into file names: 1 to 64 bytes of ASCII letters, digits and hyphens, so none can
// hold a path separator or a dot.
bool plain_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Stamp now_stamp(const platform::Clock& clock) {
  using namespace std::chrono;
  const std::uint64_t ms = platform::unix_ms(clock.wall_now());
  // Whole days since the Unix epoch give the calendar date. The rest of the day is split into
  // fields: for example, in_day 3,661,001 ms gives hours 1, minutes 1, seconds 1 and millis 1,
  // which prints as 01:01:01.001.
  const auto day = static_cast<std::int64_t>(ms / 86'400'000);
  const std::uint64_t in_day = ms % 86'400'000;
  const year_month_day ymd{sys_days{days{day}}};
  Stamp out;
  out.stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
  // The first 10 characters, YYYY-MM-DD, name the day folder.
  out.date = out.stamp.substr(0, 10);
  return out;
}

// Fields shared by image and video records; callers add their own afterwards. Width and height
// come from the details here and may be replaced from the file later.
json result_record(std::string_view id, std::string_view stamp, const ResultDetails& details) {
  json record{{"id", id},
              {"createdAt", stamp},
              {"prompt", details.prompt},
              {"model", details.model},
              {"modelId", details.model_id},
              {"provider", "zorvelle"},
              {"width", optional_number(details.width)},
              {"height", optional_number(details.height)},
              {"genMs", details.gen_ms},
              {"path", ""}};
  if (details.credits) {
    // Credits cover the whole request, so a request for several results splits them evenly. For
    // example, 3.0 credits over a count of 4 gives 0.75 per record. A count of 0 or 1 keeps the
    // total.
    const double per = details.count > 1 ? static_cast<double>(details.count) : 1.0;
    record["credits"] = credits_value(*details.credits / per);
  }
  if (details.message) {
    auto trimmed = text::trim(*details.message);
    if (!trimmed.empty()) record["message"] = trimmed;
  }
  if (details.brand_id) record["brandId"] = *details.brand_id;
  if (!details.refs.empty()) {
    record["refs"] = text_array(details.refs);
    // The first reference is also recorded as the parent.
    record["parentId"] = details.refs.front();
  }
  return record;
}

json new_project_record(std::string_view request, std::string_view project_id, std::string_view stamp) {
  // An empty request gives a fixed title; otherwise the title is the first kTitleChars code points
  // of the request. The record starts with an empty message list.
  auto title = request.empty() ? std::string_view("3D model") : text::first_code_points(request, kTitleChars);
  return json{{"id", project_id}, {"title", title}, {"createdAt", stamp}, {"messages", json::array()}};
}

Result<std::string> save_cloud_image(std::string_view bytes, const ResultDetails& details,
                                     const platform::Clock& clock) {
  auto stamp = now_stamp(clock);
  auto folder = paths::home() / "images" / stamp.date;
  if (auto err = files::create_dirs(folder))
    return std::unexpected(fmt::format("Could not create the images folder: {}", *err));
  auto id = new_id();
  if (!id) return std::unexpected(fmt::format("Could not save the image: {}", id.error()));
  // The labelled bytes, not the raw ones, are both written and measured below. The third argument
  // is whether any references were given.
  auto labelled = ai_label::label(bytes, details.model, !details.refs.empty());
  if (auto err = files::write_atomic(folder / (*id + ".png"), labelled))
    return std::unexpected(fmt::format("Could not save the image: {}", *err));

  auto record = result_record(*id, stamp.stamp, details);
  // The size is read from the header chunk that follows the signature: big-endian width at byte 16
  // and height at byte 20. At least 24 bytes are needed so that be32(20) stays in range. Zero
  // sizes keep the values from the details.
  if (labelled.size() >= 24 && std::string_view(labelled).substr(0, 8) == kPngSignature) {
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(labelled[at + i]);
      return v;
    };
    auto width = be32(16), height = be32(20);
    if (width != 0 && height != 0) {
      record["width"] = width;
      record["height"] = height;
    }
  }
  if (details.app == "airdock") record["app"] = "airdock";
  if (auto err = files::write_atomic(folder / (*id + ".json"), dump_json(record, 2)))
    return std::unexpected(fmt::format("Could not save the image details: {}", *err));
  return *id;
}

Result<std::string> save_cloud_video(std::string_view bytes, std::optional<std::string_view> poster,
                                     const ResultDetails& details, const platform::Clock& clock) {
  auto stamp = now_stamp(clock);
  auto folder = paths::home() / "videos" / stamp.date;
  if (auto err = files::create_dirs(folder))
    return std::unexpected(fmt::format("Could not create the videos folder: {}", *err));
  auto id = new_id();
  if (!id) return std::unexpected(fmt::format("Could not save the video: {}", id.error()));
  if (auto err = files::write_atomic(folder / (*id + ".mp4"), ai_label::label(bytes, details.model, false)))
    return std::unexpected(fmt::format("Could not save the video: {}", *err));
  if (poster) files::write_atomic(folder / (*id + ".png"), *poster);  // the video stands without it

  auto record = result_record(*id, stamp.stamp, details);
  // Video records add a length, an audio flag and an empty poster path to the shared fields.
  record["seconds"] = optional_number(details.seconds);
  record["audio"] = true;
  record["posterPath"] = nullptr;
  if (details.source_image_id) record["sourceImageId"] = *details.source_image_id;
  if (auto err = files::write_atomic(folder / (*id + ".json"), dump_json(record, 2)))
    return std::unexpected(fmt::format("Could not save the video details: {}", *err));
  return *id;
}

Result<void> save_cloud_model(std::string_view project_id, std::string_view version_id,
                              std::string_view bytes, const ResultDetails& details,
                              const platform::Clock& clock) {
  // Ids are checked before any path is built from them, and the bytes must begin with the
  // four-byte GLB magic.
  if (!plain_id(project_id) || !plain_id(version_id)) return std::unexpected("Invalid 3D project id.");
  if (bytes.size() < 4 || bytes.substr(0, 4) != "glTF")
    return std::unexpected("The model did not come back as a GLB file.");
  // Labelling happens before the lock is taken, so a slow label does not hold up other saves of
  // this project.
  auto labelled = ai_label::label(bytes, details.model, false);

  // The lock is held until return, error returns included, so the read-modify-write of the record
  // below never interleaves with another save of this project.
  auto held = project_locks().acquire(project_id);
  const auto models = paths::home() / "studio" / "models";
  const std::string project(project_id);
  if (auto err = files::create_dirs(models / project))
    return std::unexpected(fmt::format("Could not create the models folder: {}", *err));
  // Both replace files the library may already list: whole or not at all.
  for (const auto& target :
       {models / project / (std::string(version_id) + ".glb"), models / (project + ".glb")})
    if (auto err = files::write_atomic(target, labelled))
      return std::unexpected(fmt::format("Could not save the model: {}", *err));
  // A preview that cannot be removed is left in place, because the model is already saved.
  std::error_code ignored;
  fs::remove(models / (project + ".png"), ignored);  // the old preview shows an older version

  auto stamp = now_stamp(clock);
  auto request = request_text(details);
  // A missing record starts a new project titled from this request. An unreadable record has
  // already been set aside by the reader.
  auto record = read_project_record(models / (project + ".json"))
                    .value_or(new_project_record(request, project_id, stamp.stamp));
  json versions = json::array();
  // A versions key that is missing or is not an array starts the list over.
  if (auto it = record.find("versions"); it != record.end() && it->is_array()) versions = std::move(*it);
  versions.push_back(version_entry(version_id, request, stamp.stamp, details));
  // Example: 31 entries after the push erase 1 from the front, which keeps the 30 newest.
  if (versions.size() > kMaxVersions)
    versions.erase(versions.begin(),
                   versions.begin() + static_cast<std::ptrdiff_t>(versions.size() - kMaxVersions));
  record["versions"] = std::move(versions);
  record["currentVersionId"] = version_id;
  record["updatedAt"] = stamp.stamp;
  if (auto err = files::write_atomic(models / (project + ".json"), dump_json(record)))
    return std::unexpected(fmt::format("Could not save the model details: {}", *err));
  return {};
}

}  // namespace engine_core::studio
