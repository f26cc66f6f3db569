#pragma once
// Cloud backup's memory: the user's two choices (on or off, the items kept out), what the
// cloud holds, the plan, how the running pass goes, the failed items with their retry
// times, and the one status every app sees. Only the choices outlive the process, in
// <engine dir>/library-sync.json. Everything here is plain and takes no lock; the engine's
// part (`Backup`) puts one mutex around the record.
#include <engine_core/library/item.hpp>
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <io/notify.hpp>

namespace zorvelle_engine::library_sync {

struct Failure {
  std::string message;
  std::uint64_t retry_at = 0;  // Unix ms; not tried again before
  std::uint32_t attempt = 0;   // 1 after the first failure

  bool operator==(const Failure&) const = default;
};

struct SyncState {
  bool enabled = false;
  std::set<std::string> excluded;             // byte order, no duplicates
  std::map<std::string, std::string> objects;  // item id -> cloud object id
  std::map<std::string, Failure> failures;     // item id -> its last failure
  std::string state = "idle";
  std::optional<std::string> plan;
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::vector<std::string> kinds;
  std::uint64_t max_object_bytes = 0;
  std::uint64_t backed_up = 0;
  std::uint64_t waiting = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> current;
  std::optional<std::string> message;
  std::optional<std::uint64_t> last_sync_at;
};

inline constexpr std::string_view kSignedOut = "Sign in to back up your library.";
inline constexpr std::string_view kUnavailable = "Cloud backup is not available right now.";
inline constexpr std::string_view kFull = "Your cloud backup is full. Free up space or upgrade your plan.";

// The status object: 13 keys in their fixed order, empty values as null.
nlohmann::ordered_json status_json(const SyncState& s);

// The choices as stored.
struct Settings {
  bool enabled = false;
  std::set<std::string> excluded;
};

// `enabled` is required, `excluded` (strings only) may be missing; anything else in the
// file is ignored. Nothing when the text is not such a record.
std::optional<Settings> parse_settings(std::string_view text);
// {"enabled":…,"excluded":[…]} compact, ids in byte order.
std::string settings_text(bool enabled, const std::set<std::string>& excluded);
// The record's choices written whole through "<file>.tmp"; on failure the system's words with
// the error number ("Is a directory (os error 21)").
std::optional<std::string> save_settings(const SyncState& record, const std::filesystem::path& file);

// The kind under which the plan counts an item: motion is "video", voice is "file".
std::string_view plan_kind(engine_core::library::Kind kind);

// The items of `eligible`, in order, with no failure record or one whose retry time is at
// most `now`.
std::vector<engine_core::library::Item> due_items(const std::vector<engine_core::library::Item>& eligible,
                                                  const std::map<std::string, Failure>& failures,
                                                  std::uint64_t now);

// Minutes before the next try after the attempt-th failure: 1, 2, 4, ... 256, then 360.
std::uint64_t retry_minutes(std::uint32_t attempt);
// The sentence stored for an item's failure code or text.
std::string failure_message(std::string_view code);

// The code of a refused announcement: its "error", else "message"."error" (strings only),
// else "upload_refused".
std::string refusal_code(const nlohmann::json& answer);
// The code of a commit answered other than 200/201: its "error", else "upload_incomplete".
std::string commit_code(const nlohmann::json& answer);

// A cloud object id as one path segment: bytes other than letters, digits and "-._~"
// percent-encoded, so an id can only ever name its own object.
std::string path_segment(std::string_view id);
// An id that can be such a segment: not empty, "." or ".." (which addresses would resolve away).
bool usable_object_id(std::string_view id);

// The plan and usage as the backend reports them; odd fields read as their defaults.
struct Usage {
  std::optional<std::string> plan;
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::vector<std::string> kinds;
  std::uint64_t max_object_bytes = 0;
};
Usage read_usage(const nlohmann::json& answer);
// A non-negative integer field of an object answer, if it is one.
std::optional<std::uint64_t> byte_count(const nlohmann::json& answer, std::string_view key);
// Item id -> cloud object id; elements that are not {"itemKey","id"} strings (a usable id)
// are skipped,
// the last of a repeated itemKey wins.
std::map<std::string, std::string> read_listing(const nlohmann::json& answer);

// The durations of the backup, shortened by tests.
struct Timing {
  std::chrono::milliseconds period{120'000};       // between passes
  std::chrono::milliseconds after_change{5'000};   // after "library.changed"
  std::chrono::milliseconds backend{30'000};       // one backend exchange, whole
  std::chrono::milliseconds blob_stall{60'000};    // an upload that makes no progress
};

// The task's wake-up: one stored at most, however many come while it is busy. The flag is
// what counts; the notifier only ends a wait, so a wake-up lost in a race costs nothing.
class WakeUp {
 public:
  void notify() {
    pending_.store(true);
    bell_.notify_one();
  }
  bool take() { return pending_.exchange(false); }
  io::Notify& bell() { return bell_; }

 private:
  std::atomic<bool> pending_{false};
  io::Notify bell_;
};

// The engine's part: the record under one mutex (never held across a wait), the task's
// wake-up, and where the choices are kept.
struct Backup {
  mutable std::mutex mu;
  SyncState record;
  WakeUp wake;
  std::filesystem::path file;
  Timing timing;
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();

  // Reads the choices from `file`; a file that does not read gives backup off, nothing kept out.
  static std::shared_ptr<Backup> load(std::filesystem::path file, Timing timing = {},
                                      std::shared_ptr<const platform::Clock> clock = platform::system_clock());
  std::uint64_t now_ms() const { return platform::unix_ms(clock->wall_now()); }
};

}  // namespace zorvelle_engine::library_sync
