#pragma once
// Usage analytics: the consent record (state.json), the queue of events waiting to be sent
// (queue.jsonl, one event a line), the fixed catalogue of events an app or the engine may
// record, and the state behind one lock that the routes, recording and the sender share.
//
// Nothing is stored unless consent is exactly "granted". File errors are ignored: the
// memory is the authority for the rest of the run.
#include <io/notify.hpp>
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::analytics {

inline constexpr std::uint64_t kMaxAgeMs = 432'000'000;  // five days
inline constexpr std::size_t kMaxQueued = 5000;
inline constexpr std::size_t kMaxRecentlySent = 50;
inline constexpr std::uint32_t kConsentVersion = 1;
// Waiting events that wake the sender at once.
inline constexpr std::size_t kWakeAt = 20;
// Far beyond 5000 events of the catalogue's small properties; a bigger file is not read.
inline constexpr std::size_t kMaxQueueFileBytes = 64 * 1024 * 1024;
// The record is a few hundred bytes; its ids go into every event, so a bloated file is not read.
inline constexpr std::size_t kMaxStateFileBytes = 16 * 1024;

// The ingestion service's project token and base address; the sender sends with them.
std::string_view project_token();
inline constexpr std::string_view kIngestionBase = "https://api-eu.mixpanel.com";

// The consent record as stored.
struct StateFile {
  std::string consent = "unset";
  std::optional<std::uint64_t> decided_at;
  std::uint32_t consent_version = kConsentVersion;
  std::string device_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_key;
  bool operator==(const StateFile&) const = default;
};

// "consent", "consentVersion" and "deviceId" required; a key twice, a wrong type or text
// after the record is an error. An array of the six values in member order reads too.
std::expected<StateFile, std::string> parse_state(std::string_view text);
// Two-space indent, six members in order, nulls written, no final newline.
std::string state_text(const StateFile& state);

// One event waiting to be sent.
struct Event {
  std::string event;
  nlohmann::json properties = nlohmann::json::object();
  // Compact, "event" first, then "properties" with its keys in byte order; no newline.
  std::string write_json() const;
};

// One queue line: {"event","properties"} (properties an object), or [event, properties].
std::expected<Event, std::string> parse_event(std::string_view line);
// The events of a queue file, in order; lines that do not read are skipped.
std::vector<Event> read_queue_lines(std::string_view text);

// The in-memory state. Every operation but `load` runs with the owner's mutex held.
struct Analytics {
  std::optional<std::uint64_t> decided_at;
  std::string consent = "unset";
  std::string device_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_key;
  std::uint32_t consent_version = kConsentVersion;
  std::filesystem::path dir;
  std::deque<Event> queue;          // oldest first
  std::deque<Event> recently_sent;  // oldest first, at most 50; memory only
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();

  bool granted() const { return consent == "granted"; }
  std::uint64_t now_ms() const;
  StateFile state_file() const;

  // Adds a finished event: one appended line, or a rewrite when the cap dropped events.
  void enqueue(Event event, std::uint64_t now);
  // Adds the engine's properties and stores the event; false without consent.
  bool push_event(std::string_view event, nlohmann::json props, std::string_view app,
                  const std::optional<std::string>& app_version);
};

// Creates the folder, reads state.json (the default record when it does not read); with
// consent "granted" reads and caps the queue (rewritten only when the cap changed it),
// otherwise deletes queue.jsonl.
Analytics load(const std::filesystem::path& dir,
               std::shared_ptr<const platform::Clock> clock = platform::system_clock());

// Writes through the path with its extension replaced by "tmp", then renames; a failure
// leaves the old file and no temporary one. Nothing is reported.
void write_atomic(const std::filesystem::path& path, std::string_view data);
void save_state(const Analytics& a);
void save_queue(const Analytics& a);
// Drops events older than five days ("time" counts only as a non-negative integer), then
// the oldest beyond 5000; whether the count changed.
bool cap_queue(Analytics& a, std::uint64_t now);
// Takes the events whose "$insert_id" (as a string, "" otherwise) is one of `ids` out of
// the queue; sent ones join the recently-sent list. The file is rewritten in any case.
void remove_batch(Analytics& a, const std::vector<std::string>& ids, bool sent);

// What the sender needs of the events and answers.
inline constexpr std::size_t kMaxBatch = 50;
// The event's "$insert_id" as a string; "" when it has none or another type.
std::string insert_id(const Event& e);
// The batch request's body: one {"event","properties"} a batch event, in order, each with
// "token" added to its properties; every object's keys in byte order.
std::string batch_body(const std::vector<Event>& batch, std::string_view token);
// Whether a 2xx answer's body refuses the batch: an object whose "status" is an integer of
// the signed 64-bit range other than 1. Anything else (1, 1.0, missing, not JSON) accepts.
bool refuses_batch(std::string_view body);
// The first 8 bytes of SHA-256 of the subject id, as 16 lower-case hex digits.
std::string user_key(std::string_view sub);
// An analytics id as the backend issues it: exactly 32 of 0-9 and a-f.
bool is_analytics_id(std::string_view id);

// The app ids events may name; any other becomes "other".
std::string_view app_label(std::string_view app);
// Three dot-separated runs of 1 to 5 ASCII digits; anything else is dropped.
std::optional<std::string> accepted_version(const std::optional<std::string>& version);

enum class Rejection { UnknownEvent, EngineOnly, TooManyProperties, UnknownProperty, InvalidPropertyValue };
std::string_view message(Rejection r);

// The catalogue's checks, in order: props null or an object, a known event, engine-only
// events not from apps, at most 8 members, then each member in byte order of its name.
// The accepted properties.
std::expected<nlohmann::json, Rejection> check_event(std::string_view event, const nlohmann::json& props,
                                                     bool from_app);

// The user key and monotonic time of the last failed identity lookup.
struct IdentityAttempt {
  std::string user_key;
  platform::Clock::Steady at{};
};

// The analytics part of the engine state. Lock order: `mu`, and `identity_mu` never while
// holding it.
struct AnalyticsState {
  io::Notify wake;  // the sender's; one permit is kept while it does not wait
  std::mutex mu;
  Analytics data;
  std::mutex identity_mu;
  std::optional<IdentityAttempt> identity_attempt;

  static std::shared_ptr<AnalyticsState> open(
      const std::filesystem::path& dir,
      std::shared_ptr<const platform::Clock> clock = platform::system_clock());
};

// The one entry for events from apps and engine code: checked, then stored when consent
// is granted (the result says whether); the sender is woken once 20 or more wait.
std::expected<bool, Rejection> record(AnalyticsState& state, std::string_view app, std::string_view event,
                                      const nlohmann::json& props,
                                      const std::optional<std::string>& app_version, bool from_app);

// {"available","consent","decidedAt","identified"}, compact.
std::string status_json(const Analytics& a);
// {"available","host","pending","recentlySent"}: the events as stored; no token.
std::string preview_json(const Analytics& a);

}  // namespace engine_core::analytics
