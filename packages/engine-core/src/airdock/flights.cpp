// Flight records: the file's byte form, its strict reader, briefs and ids.
#include <engine_core/airdock/flights.hpp>
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>

namespace engine_core::airdock::flights {

namespace strict = engine_core::active_model::strict;
using nlohmann::json;
using nlohmann::ordered_json;
using strict::Node;

namespace {

// The order matches FlightStatus and FlightMode: status_name and mode_name index these arrays by
// enum value, and read_flight turns an index back into the enum.
constexpr std::array<std::string_view, 6> kStatuses = {"queued", "flying", "needs_you",
                                                       "landed", "failed", "grounded"};
constexpr std::array<std::string_view, 2> kModes = {"live", "test"};

// Runner values nest; deeper records are refused rather than walked.
constexpr std::size_t kRecordDepth = 512;

using Fail = std::unexpected<std::string>;
Fail fail() { return Fail(std::string("invalid")); }

// Both input and output must be present.
strict::Status read_tokens(Tokens& out, const Node& n) {
  if (!n.is_object()) return fail();
  constexpr std::array<std::string_view, 2> keys = {"input", "output"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) {
    return strict::read_into(k == 0 ? out.input : out.output, v);
  });
  if (!r) return r;
  return strict::require(keys, seen, {0, 1});
}

// null clears the error. An object must have both code and message, and is stored only once
// complete, so a failed read leaves out unchanged.
strict::Status read_error(std::optional<FlightError>& out, const Node& n) {
  if (n.type == Node::Type::null) {
    out.reset();
    return {};
  }
  if (!n.is_object()) return fail();
  constexpr std::array<std::string_view, 2> keys = {"code", "message"};
  FlightError e;
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) {
    return strict::read_into(k == 0 ? e.code : e.message, v);
  });
  if (!r) return r;
  if (auto req = strict::require(keys, seen, {0, 1}); !req) return req;
  out = std::move(e);
  return {};
}

// Only "type" is required; "data" keeps any JSON value and "by" is optional.
strict::Status read_trigger(FlightTrigger& out, const Node& n) {
  if (!n.is_object()) return fail();
  constexpr std::array<std::string_view, 3> keys = {"type", "data", "by"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.type, v);
      case 1:
        out.data = strict::to_json(v);
        return {};
      default:
        return strict::read_into(out.by, v);
    }
  });
  if (!r) return r;
  return strict::require(keys, seen, {0});
}

// stepId and status are required; input and output keep any JSON value, and error and tokens are
// optional.
strict::Status read_step(StepRecord& out, const Node& n) {
  if (!n.is_object()) return fail();
  constexpr std::array<std::string_view, 8> keys = {"stepId", "status", "startedAt", "endedAt",
                                                    "input",  "output", "error",     "tokens"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.step_id, v);
      case 1:
        return strict::read_into(out.status, v);
      case 2:
        return strict::read_into(out.started_at, v);
      case 3:
        return strict::read_into(out.ended_at, v);
      case 4:
        out.input = strict::to_json(v);
        return {};
      case 5:
        out.output = strict::to_json(v);
        return {};
      case 6:
        return strict::read_into(out.error, v);
      default:
        return read_tokens(out.tokens, v);
    }
  });
  if (!r) return r;
  return strict::require(keys, seen, {0, 1});
}

// The first eight keys, id through queuedAt, are required; startedAt onward are optional.
strict::Status read_flight(Flight& out, const Node& n) {
  if (!n.is_object()) return fail();
  constexpr std::array<std::string_view, 15> keys = {
      "id",        "botId",   "botName", "version", "mode",  "trigger", "status",  "queuedAt",
      "startedAt", "endedAt", "steps",   "tokens",  "error", "summary", "question"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    std::size_t index = 0;
    switch (k) {
      case 0:
        return strict::read_into(out.id, v);
      case 1:
        return strict::read_into(out.bot_id, v);
      case 2:
        return strict::read_into(out.bot_name, v);
      case 3:
        return strict::read_into(out.version, v);
      case 4:
        // The value must be one of the names in kModes, and its position becomes the enum value.
        if (auto m = strict::read_variant(index, v, kModes, "mode"); !m) return m;
        out.mode = static_cast<FlightMode>(index);
        return {};
      case 5:
        return read_trigger(out.trigger, v);
      case 6:
        if (auto s = strict::read_variant(index, v, kStatuses, "status"); !s) return s;
        out.status = static_cast<FlightStatus>(index);
        return {};
      case 7:
        return strict::read_into(out.queued_at, v);
      case 8:
        return strict::read_into(out.started_at, v);
      case 9:
        return strict::read_into(out.ended_at, v);
      case 10:
        if (v.type != Node::Type::array) return fail();
        // Steps are sized first and read in place; the first bad step fails the whole record.
        out.steps.assign(v.items.size(), StepRecord{});
        for (std::size_t s = 0; s < v.items.size(); ++s)
          if (auto st = read_step(out.steps[s], v.items[s]); !st) return st;
        return {};
      case 11:
        return read_tokens(out.tokens, v);
      case 12:
        return read_error(out.error, v);
      case 13:
        return strict::read_into(out.summary, v);
      default:
        out.question = strict::to_json(v);
        return {};
    }
  });
  if (!r) return r;
  // Indexes 0 to 7 are the required keys, id through queuedAt.
  return strict::require(keys, seen, {0, 1, 2, 3, 4, 5, 6, 7});
}

ordered_json tokens_members(const Tokens& t) {
  return ordered_json{{"input", t.input}, {"output", t.output}};
}

ordered_json error_members(const FlightError& e) {
  return ordered_json{{"code", e.code}, {"message", e.message}};
}

// data is written only when not null and by only when set, the two members read_trigger treats as
// optional.
ordered_json trigger_members(const FlightTrigger& t) {
  ordered_json o = ordered_json::object();
  o["type"] = t.type;
  if (!t.data.is_null()) o["data"] = ordered_json(t.data);
  if (t.by) o["by"] = *t.by;
  return o;
}

// Unset times, null input and output and a missing error are left out; tokens are always written.
ordered_json step_members(const StepRecord& s) {
  ordered_json o = ordered_json::object();
  o["stepId"] = s.step_id;
  o["status"] = s.status;
  if (s.started_at) o["startedAt"] = *s.started_at;
  if (s.ended_at) o["endedAt"] = *s.ended_at;
  if (!s.input.is_null()) o["input"] = ordered_json(s.input);
  if (!s.output.is_null()) o["output"] = ordered_json(s.output);
  if (s.error) o["error"] = *s.error;
  o["tokens"] = tokens_members(s.tokens);
  return o;
}

// Members follow the reader's key order; steps and tokens are always written, and the other
// optional members only when set.
ordered_json flight_members(const Flight& f) {
  ordered_json o = ordered_json::object();
  o["id"] = f.id;
  o["botId"] = f.bot_id;
  o["botName"] = f.bot_name;
  o["version"] = f.version;
  o["mode"] = mode_name(f.mode);
  o["trigger"] = trigger_members(f.trigger);
  o["status"] = status_name(f.status);
  o["queuedAt"] = f.queued_at;
  if (f.started_at) o["startedAt"] = *f.started_at;
  if (f.ended_at) o["endedAt"] = *f.ended_at;
  ordered_json steps = ordered_json::array();
  for (const auto& s : f.steps) steps.push_back(step_members(s));
  o["steps"] = std::move(steps);
  o["tokens"] = tokens_members(f.tokens);
  if (f.error) o["error"] = error_members(*f.error);
  if (f.summary) o["summary"] = *f.summary;
  if (!f.question.is_null()) o["question"] = ordered_json(f.question);
  return o;
}

// Shared by the plain and ordered JSON forms of a brief; trigger is only the type and steps is
// only the count.
template <class J>
J brief_members(const FlightBrief& b) {
  J o = J::object();
  o["id"] = b.id;
  o["botId"] = b.bot_id;
  o["botName"] = b.bot_name;
  o["version"] = b.version;
  o["mode"] = mode_name(b.mode);
  o["trigger"] = b.trigger;
  o["status"] = status_name(b.status);
  o["queuedAt"] = b.queued_at;
  if (b.started_at) o["startedAt"] = *b.started_at;
  if (b.ended_at) o["endedAt"] = *b.ended_at;
  o["tokens"] = J{{"input", b.tokens.input}, {"output", b.tokens.output}};
  o["steps"] = b.steps;
  if (b.error) o["error"] = J{{"code", b.error->code}, {"message", b.error->message}};
  if (b.summary) o["summary"] = *b.summary;
  return o;
}

// Compact dump; invalid UTF-8 in strings is replaced rather than throwing.
std::string compact(const ordered_json& o) { return o.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The enum value is the array index, so it must lie within the array.
std::string_view status_name(FlightStatus s) { return kStatuses[static_cast<std::size_t>(s)]; }
std::string_view mode_name(FlightMode m) { return kModes[static_cast<std::size_t>(m)]; }
json to_value(FlightStatus s) { return status_name(s); }

json FlightError::to_value() const { return json{{"code", code}, {"message", message}}; }

json FlightTrigger::to_value() const { return json(trigger_members(*this)); }

json FlightBrief::to_value() const { return brief_members<json>(*this); }

std::string FlightBrief::to_direct_text() const { return compact(brief_members<ordered_json>(*this)); }

// The brief copies the record but keeps only the trigger type and the number of steps.
FlightBrief Flight::brief() const {
  return FlightBrief{id,         bot_id,       bot_name, version,
                     mode,       trigger.type, status,   queued_at,
                     started_at, ended_at,     tokens,   static_cast<std::uint32_t>(steps.size()),
                     error,      summary};
}

std::string Flight::to_direct_text() const { return compact(flight_members(*this)); }

// queued_at 42 gives "f0000000000042-" followed by the first six characters of a random hex UUID.
// The 13-digit padding makes ids of queue times up to 13 digits sort by time.
std::string new_flight_id(std::uint64_t queued_at) {
  return fmt::format("f{:013}-{}", queued_at, random::uuid_v4_hex().substr(0, 6));
}

// Accepts 'f' followed by letters, digits and hyphens, at most 40 characters in all; ids are
// checked with this before they are used in a path.
bool valid_flight_id(std::string_view id) {
  if (id.empty() || id.size() > 40 || id.front() != 'f') return false;
  for (char c : id.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
// Secrets shorter than four bytes are not masked, so a very short value cannot blank out ordinary
// text.
constexpr std::size_t kShortestMasked = 4;

void mask_string(std::string& s, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestMasked) continue;
    std::string::size_type at = s.find(secret);
    while (at != std::string::npos) {
      s.replace(at, secret.size(), kMask);
      // The search resumes after the inserted mask, so the mask is never scanned again;
      // "xsecretsecret" becomes "x" followed by two masks.
      at = s.find(secret, at + kMask.size());
    }
  }
}

// Cuts strings to kShortenChars code points plus an ellipsis, and arrays to kShortenItems items
// plus a note of how many were dropped, then recurses into what remains. Object keys are
// untouched. If kShortenItems were 20, an array of 25 would keep 20 and gain "… 5 more".
void walk(json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    const std::string_view kept = text::first_code_points(s, kShortenChars);
    // kept is a prefix of s, so a shorter byte length means code points were cut.
    if (kept.size() < s.size()) {
      s.resize(kept.size());
      s += "\u2026";
    }
  } else if (v.is_array()) {
    const std::size_t n = v.size();
    if (n > kShortenItems) v.erase(v.begin() + static_cast<std::ptrdiff_t>(kShortenItems), v.end());
    for (auto& item : v) walk(item);
    // The note is appended after the recursion, so it is never shortened itself.
    if (n > kShortenItems) v.push_back(fmt::format("\u2026 {} more", n - kShortenItems));
  } else if (v.is_object()) {
    for (auto& member : v) walk(member);
  }
}

}  // namespace

// Masks secrets in every string value, recursing through arrays and objects; object keys, numbers
// and booleans are left as they are.
void redact(json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    mask_string(value.get_ref<std::string&>(), secrets);
  } else if (value.is_structured()) {
    for (auto& member : value) redact(member, secrets);
  }
}

// If the compact text is still longer than kShortenBytes after per-value cutting, the whole value
// becomes a marker object holding a preview of the first kPreviewChars code points of that text.
json shorten(json value) {
  walk(value);
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() <= kShortenBytes) return value;
  return json{{"truncated", true}, {"preview", std::string(text::first_code_points(text, kPreviewChars))}};
}

// Returns the UTC millisecond at which the local day containing now began; without a zone, or past
// year 9999, it is the start of the UTC day.
std::uint64_t local_day_start(std::uint64_t now, const date::time_zone* zone) {
  namespace ch = std::chrono;
  constexpr std::uint64_t kDay = 86'400'000;
  constexpr std::uint64_t kLastMs = 253'402'300'799'999;  // the end of year 9999
  // For example, now = 90,000,000 gives a UTC day start of 86,400,000.
  const std::uint64_t utc_day = now - now % kDay;
  if (!zone || now > kLastMs) return utc_day;
  try {
    const auto instant = date::sys_seconds(ch::seconds(static_cast<std::int64_t>(now / 1000)));
    // Local time is now plus the zone's offset at that instant, and flooring it to whole days
    // gives local midnight.
    const auto offset = zone->get_info(instant).offset;
    const auto local = date::local_seconds(instant.time_since_epoch() + offset);
    const auto midnight = date::local_seconds(date::floor<date::days>(local));
    const auto info = zone->get_info(midnight);
    // If local midnight does not exist because the clock jumps over it, the UTC day start is used.
    if (info.result == date::local_info::nonexistent) return utc_day;
    auto start = midnight.time_since_epoch() - info.first.offset;
    // When local midnight happens twice, the earlier of the two instants starts the day.
    if (info.result == date::local_info::ambiguous)
      start = std::min(start, midnight.time_since_epoch() - info.second.offset);
    const std::int64_t ms = ch::duration_cast<ch::milliseconds>(start).count();
    // A start before the epoch is clamped to zero.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  } catch (const std::exception&) {
    return utc_day;
  }
}

}  // namespace engine_core::airdock::flights

namespace engine_core::airdock {

std::string flight_record_text(const flights::Flight& flight) {
  return pretty(flights::flight_members(flight));
}

// Parses with the record depth limit and the strict reader; any failure gives nullopt, never a
// partly filled record.
std::optional<flights::Flight> parse_flight_record(std::string_view text) {
  auto tree = active_model::strict::parse(text, flights::kRecordDepth);
  if (!tree) return std::nullopt;
  flights::Flight out;
  if (!flights::read_flight(out, *tree)) return std::nullopt;
  return out;
}

// sync is passed through unchanged to write_json_file.
plan::Status write_flight_record(const std::filesystem::path& path, const flights::Flight& flight, bool sync) {
  return write_json_file(path, flight_record_text(flight), sync);
}

// A file that cannot be read gives nullopt, the same as a record that fails to parse.
std::optional<flights::Flight> read_flight_record(const std::filesystem::path& path) {
  auto text = read_json_file(path);
  if (!text) return std::nullopt;
  return parse_flight_record(*text);
}

}  // namespace engine_core::airdock
