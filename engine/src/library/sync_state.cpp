/*
 * Converts the cloud backup record to and from JSON: the status object apps read, the stored
 * choices file with its strict parser, and the backend's answers about usage, listings, refused
 * announcements and commits. It also holds the small pure rules of a backup pass: which items are
 * due given their failures, the delay before each retry, the sentence shown for a failure, and how
 * a cloud object id becomes a URL path segment. Backup::load builds the engine's shared Backup
 * from the choices file, and any read or parse failure leaves backup off with nothing kept out.
 * Nothing in this file takes a lock, so callers hold Backup::mu around the record.
 */
#include "library/sync_state.hpp"

#include <engine_core/common/files.hpp>
#include <http/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zorvelle_engine::library_sync {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using engine_core::library::Item;
using engine_core::library::Kind;

namespace {

// Far beyond the ids of any library; a bigger file is not read.
constexpr std::size_t kMaxSettingsBytes = 16u << 20;

// An empty optional becomes JSON null, so every key of the status object is present whether or not
// it has a value.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Returns a pointer into obj rather than a copy. It is null when obj is not an object or lacks the
// key, so callers check the type themselves and a wrong-typed field reads the same as a missing
// one.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const json& obj, std::string_view key) {
  auto* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Keys go into an ordered_json one at a time, so the dumped text keeps exactly this order. kinds
// is copied into a JSON array first and moved in.
ordered_json status_json(const SyncState& s) {
  ordered_json kinds = ordered_json::array();
  for (const auto& k : s.kinds) kinds.push_back(k);
  ordered_json out = ordered_json::object();
  out["enabled"] = s.enabled;
  out["state"] = s.state;
  out["plan"] = or_null(s.plan);
  out["usedBytes"] = s.used_bytes;
  out["limitBytes"] = s.limit_bytes;
  out["kinds"] = std::move(kinds);
  out["maxObjectBytes"] = s.max_object_bytes;
  out["backedUp"] = s.backed_up;
  out["waiting"] = s.waiting;
  out["failed"] = s.failed;
  out["current"] = or_null(s.current);
  out["message"] = or_null(s.message);
  out["lastSyncAt"] = or_null(s.last_sync_at);
  return out;
}

// Validation is all or nothing. A non-boolean enabled, or one non-string id in excluded, rejects
// the whole text, so a partly valid file never yields partial choices. Repeated ids collapse in
// the set.
std::optional<Settings> parse_settings(std::string_view text) {
  auto value = http::parse_json(text);
  if (!value.is_object()) return std::nullopt;
  auto* enabled = member(value, "enabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  Settings out;
  out.enabled = enabled->get<bool>();
  if (auto* excluded = member(value, "excluded")) {
    if (!excluded->is_array()) return std::nullopt;
    for (const auto& id : *excluded) {
      if (!id.is_string()) return std::nullopt;
      out.excluded.insert(id.get<std::string>());
    }
  }
  return out;
}

std::string settings_text(bool enabled, const std::set<std::string>& excluded) {
  ordered_json ids = ordered_json::array();
  for (const auto& id : excluded) ids.push_back(id);
  ordered_json out = ordered_json::object();
  out["enabled"] = enabled;
  out["excluded"] = std::move(ids);
  // The indent of -1 gives compact text, and the replace handler substitutes invalid UTF-8 in an
  // id instead of throwing. Ids come out in the set's byte order.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The temporary path is the file's full name plus ".tmp", so "library-sync.json" pairs with
// "library-sync.json.tmp". The result is empty on success and holds error text otherwise.
std::optional<std::string> save_settings(const SyncState& record, const fs::path& file) {
  auto tmp = file;
  tmp += ".tmp";
  return engine_core::files::save_whole(file, tmp, settings_text(record.enabled, record.excluded));
}

// Video and motion both count as "video", and file and voice both count as "file". The return
// after the switch covers a Kind value outside the listed enumerators.
std::string_view plan_kind(Kind kind) {
  switch (kind) {
    case Kind::image:
      return "image";
    case Kind::video:
    case Kind::motion:
      return "video";
    case Kind::brand:
      return "brand";
    case Kind::app:
      return "app";
    case Kind::design:
      return "design";
    case Kind::model:
      return "model";
    case Kind::file:
    case Kind::voice:
      return "file";
  }
  return "file";
}

// Keeps the order of eligible. An item with a failure is due once retry_at <= now, so retry_at
// 1000 with now 1000 is already due.
std::vector<Item> due_items(const std::vector<Item>& eligible, const std::map<std::string, Failure>& failures,
                            std::uint64_t now) {
  std::vector<Item> out;
  for (const auto& item : eligible) {
    auto it = failures.find(item.id);
    if (it == failures.end() || it->second.retry_at <= now) out.push_back(item);
  }
  return out;
}

std::uint64_t retry_minutes(std::uint32_t attempt) {
  // Attempts 0 and 1 both give step 0, which is 1 minute, and attempt 3 gives step 2, which is 4
  // minutes. Step is capped at 9, so the shift never exceeds 512, and the 360 cap then applies:
  // attempt 9 gives 256, and attempt 10 or higher gives 360.
  const std::uint32_t step = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 9);
  return std::min<std::uint64_t>(std::uint64_t{1} << step, 360);
}

std::string failure_message(std::string_view code) {
  // Known backend codes map to fixed sentences. A code containing a space is taken as a sentence
  // already and returned as it is. Any other code, such as "timeout", becomes "The upload failed
  // (timeout). It is tried again later."
  if (code == "invalid_item") return "Zorvelle did not accept this item. It is tried again later.";
  if (code == "kind_not_in_plan") return "Your plan does not back up this kind of item.";
  if (code == "object_too_large") return "This file is larger than your plan allows for one item.";
  if (code == "upload_incomplete") return "The file did not finish uploading. It is tried again later.";
  if (code == "storage_unavailable") return "Cloud backup is not available right now. It is tried again later.";
  if (code.find(' ') != std::string_view::npos) return std::string(code);
  return fmt::format("The upload failed ({}). It is tried again later.", code);
}

// Checks a top-level string "error" first, then "error" inside a "message" object. A "message"
// that is a string yields nothing, because member only looks inside objects.
std::string refusal_code(const json& answer) {
  if (auto code = text_at(answer, "error")) return *code;
  if (auto* message = member(answer, "message"))
    if (auto code = text_at(*message, "error")) return *code;
  return "upload_refused";
}

// A missing or non-string "error" falls back to "upload_incomplete".
std::string commit_code(const json& answer) { return text_at(answer, "error").value_or("upload_incomplete"); }

// Encodes byte by byte, reading each byte as unsigned so that bytes above 127 are valid input to
// isalnum. Every other byte becomes % followed by two uppercase hex digits, so "a/b" gives "a%2Fb"
// and a space gives "%20".
std::string path_segment(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// "." and ".." pass through path_segment unchanged, because a dot is left unencoded, so they are
// refused here instead.
bool usable_object_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// is_number_unsigned is false for negative numbers and for floats such as -1 or 2.5, so those read
// as absent.
std::optional<std::uint64_t> byte_count(const json& answer, std::string_view key) {
  auto* v = member(answer, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// Each missing or wrong-typed field falls back to zero or empty instead of failing the whole
// answer. Non-string entries in kinds are dropped one at a time.
Usage read_usage(const json& answer) {
  Usage u;
  u.plan = text_at(answer, "plan");
  u.used_bytes = byte_count(answer, "usedBytes").value_or(0);
  u.limit_bytes = byte_count(answer, "limitBytes").value_or(0);
  u.max_object_bytes = byte_count(answer, "maxObjectBytes").value_or(0);
  if (auto* kinds = member(answer, "kinds"); kinds && kinds->is_array())
    for (const auto& k : *kinds)
      if (k.is_string()) u.kinds.push_back(k.get<std::string>());
  return u;
}

std::map<std::string, std::string> read_listing(const json& answer) {
  std::map<std::string, std::string> out;
  auto* objects = member(answer, "objects");
  if (!objects || !objects->is_array()) return out;
  for (const auto& o : *objects) {
    auto key = text_at(o, "itemKey");
    auto id = text_at(o, "id");
    // An element counts only with string itemKey and id and a usable id. A repeated itemKey
    // overwrites the earlier entry through out[*key].
    if (key && id && usable_object_id(*id)) out[*key] = *id;
  }
  return out;
}

// file, timing and clock are set whether or not the read worked, so a later save_settings writes
// to the same path.
std::shared_ptr<Backup> Backup::load(fs::path file, Timing timing, std::shared_ptr<const platform::Clock> clock) {
  auto b = std::make_shared<Backup>();
  auto text = engine_core::files::read_bounded(file, kMaxSettingsBytes, false);
  if (text)
    if (auto settings = parse_settings(*text)) {
      b->record.enabled = settings->enabled;
      b->record.excluded = std::move(settings->excluded);
    }
  b->file = std::move(file);
  b->timing = timing;
  b->clock = std::move(clock);
  return b;
}

}  // namespace zorvelle_engine::library_sync
