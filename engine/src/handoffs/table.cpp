// Handoff records, the sweep, the receiving apps, what each kind of item is offered to, and
// where a receiver's program is found.
#include "handoffs/table.hpp"

#include <engine_core/host/install.hpp>
#include <engine_core/library/item.hpp>

#include <algorithm>
#include <array>
#include <system_error>

#include <sys/stat.h>

namespace zorvelle_engine::handoffs {

namespace fs = std::filesystem;
using engine_core::library::Kind;

// Only "pending" and "accepted" are open; any other status counts as finished, so the sweep
// neither expires nor keeps it.
bool is_open(std::string_view status) { return status == "pending" || status == "accepted"; }

namespace {

// One field list serves both JSON types. With ordered_json the keys stay in this order; with plain
// json they come out sorted. An absent message becomes null.
template <class J>
J record_json(const Handoff& h) {
  J j = J::object();
  j["id"] = h.id;
  j["source"] = h.source;
  j["target"] = h.target;
  j["action"] = h.action;
  j["items"] = h.items;
  j["context"] = J(h.context);
  j["status"] = h.status;
  j["createdAt"] = h.created_at;
  j["expiresAt"] = h.expires_at;
  j["message"] = h.message ? J(*h.message) : J(nullptr);
  j["result"] = J(h.result);
  return j;
}

// Searched linearly by id in target_app; four fixed entries, the only apps display_name and
// find_target_program recognise.
constexpr std::array<TargetApp, 4> kTargets{{
    {"ide", "Zorvelle IDE", "zorvelle-ide", "IDE"},
    {"studio", "Zorvelle Studio", "zorvelle-studio", "Studio"},
    {"cloud", "Zorvelle Cloud", "zorvelle-cloud", "Cloud"},
    {"tinkery", "Zorvelle Tinkery", "zorvelle-tinkery", "Tinkery"},
}};

constexpr std::string_view kIntoProject = "Copy into the open project";
constexpr std::string_view kSandbox = "Upload into a sandbox";
constexpr std::string_view kAssets = "Add to an app's assets";

// One table per item kind, each a list of (app, action, label). offerable matches app and action
// only, so labels never affect what is allowed.
constexpr std::array<Offer, 4> kImage{{{"ide", "import", kIntoProject},
                                       {"studio", "import", "Edit it or animate it"},
                                       {"cloud", "import", kSandbox},
                                       {"tinkery", "import", kAssets}}};
constexpr std::array<Offer, 3> kVideo{{{"ide", "import", kIntoProject},
                                       {"cloud", "import", kSandbox},
                                       {"tinkery", "import", kAssets}}};
constexpr std::array<Offer, 2> kBrand{{{"studio", "open", "Design with this brand"},
                                       {"tinkery", "import", "Style an app with it"}}};
constexpr std::array<Offer, 2> kApp{{{"ide", "open", "Open the app's code in the IDE"},
                                     {"tinkery", "open", "Keep building it"}}};
constexpr std::array<Offer, 2> kFile{{{"ide", "import", kIntoProject}, {"cloud", "import", kSandbox}}};
constexpr std::array<Offer, 3> kDesign{{{"ide", "import", "Copy the PNG into the open project"},
                                        {"cloud", "import", kSandbox},
                                        {"tinkery", "import", kAssets}}};
constexpr std::array<Offer, 2> kModel{{{"ide", "import", "Copy the GLB into the open project"},
                                       {"tinkery", "import", kAssets}}};
constexpr std::array<Offer, 3> kMotion{{{"ide", "import", "Copy the MP4 into the open project"},
                                        {"cloud", "import", kSandbox},
                                        {"tinkery", "import", kAssets}}};
constexpr std::array<Offer, 3> kVoice{{{"ide", "import", "Copy the MP3 into the open project"},
                                       {"cloud", "import", kSandbox},
                                       {"tinkery", "import", kAssets}}};

// Follows symbolic links, so a link to a regular file counts.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The same fields in record order for answers, or in sorted key order as a plain value.
nlohmann::ordered_json handoff_json(const Handoff& h) { return record_json<nlohmann::ordered_json>(h); }
nlohmann::json handoff_to_value(const Handoff& h) { return record_json<nlohmann::json>(h); }

// Under the lock, an open record whose expires_at is before now becomes expired. One that expires
// exactly at now stays open. Example: now 10000, expires_at 9000 gives expired, with past = 1000.
// It is also erased in this same sweep if kKeepFinishedMs is at most 1000, yet it is still
// returned.
std::vector<Handoff> sweep(HandoffTable& table, std::uint64_t now) {
  std::vector<std::pair<std::uint64_t, Handoff>> expired;
  {
    std::lock_guard g(table.mu);
    for (auto& [id, entry] : table.by_id) {
      auto& h = entry.record;
      if (!is_open(h.status) || h.expires_at >= now) continue;
      h.status = "expired";
      h.message = display_name(h.target) + " did not answer in time.";
      // The entry's hold is released as soon as the record stops being open.
      entry.hold.release();
      // A copy is taken with its creation sequence, so the returned records do not depend on the
      // table after the lock is dropped.
      expired.emplace_back(entry.seq, h);
    }
    std::erase_if(table.by_id, [now](const auto& kv) {
      const auto& h = kv.second.record;
      // The keep period counts from expires_at, not from when the record finished; a finished
      // record whose expiry is still ahead has past 0.
      auto past = now > h.expires_at ? now - h.expires_at : 0;
      return !is_open(h.status) && past >= kKeepFinishedMs;
    });
  }
  // The map meets records in no particular order: announce them as they were made.
  std::sort(expired.begin(), expired.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Handoff> out;
  out.reserve(expired.size());
  for (auto& e : expired) out.push_back(std::move(e.second));
  return out;
}

std::span<const TargetApp> target_apps() { return kTargets; }

// nullptr for an id that is not one of the four targets.
const TargetApp* target_app(std::string_view id) {
  for (const auto& t : kTargets)
    if (t.id == id) return &t;
  return nullptr;
}

// An unknown app falls back to its own id, so "foo" gives "foo".
std::string display_name(std::string_view app) {
  const auto* t = target_app(app);
  return std::string(t ? t->display_name : app);
}

// The kind is read from the item id. An id with no known kind gets an empty span, and offerable is
// then false.
std::span<const Offer> offers_for_item(std::string_view item_id) {
  auto kind = engine_core::library::kind_of(item_id);
  if (!kind) return {};
  switch (*kind) {
    case Kind::image:
      return kImage;
    case Kind::video:
      return kVideo;
    case Kind::brand:
      return kBrand;
    case Kind::app:
      return kApp;
    case Kind::file:
      return kFile;
    case Kind::design:
      return kDesign;
    case Kind::model:
      return kModel;
    case Kind::motion:
      return kMotion;
    case Kind::voice:
      return kVoice;
  }
  // Reached only for a Kind value outside the nine listed.
  return {};
}

// Example: an image item with "studio" and "import" is offerable; "studio" with "open" is not.
bool offerable(std::string_view item_id, std::string_view app, std::string_view action) {
  auto offers = offers_for_item(item_id);
  return std::any_of(offers.begin(), offers.end(),
                     [&](const Offer& o) { return o.app == app && o.action == action; });
}

// own_folder is the directory of the running executable, read from /proc/self/exe; it stays unset
// if the link cannot be read.
ProgramSearch default_program_search() {
  ProgramSearch search{engine_core::install::default_search_roots(), std::nullopt};
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) search.own_folder = self.parent_path();
  return search;
}

// An installed app with a non-empty program path wins. Otherwise the program must be a regular
// file beside the engine's own executable. An unknown app finds nothing.
std::optional<fs::path> find_target_program(std::string_view app, const ProgramSearch& search) {
  const auto* t = target_app(app);
  if (!t) return std::nullopt;
  if (auto installed = engine_core::install::installed_app(t->app_name, t->program, search.roots);
      installed && !installed->exe.empty())
    return installed->exe;
  if (search.own_folder) {
    auto beside = *search.own_folder / fs::path(std::string(t->program));
    if (regular_file(beside)) return beside;
  }
  return std::nullopt;
}

// The default search is rebuilt on every call, including the link read.
std::optional<fs::path> find_target_program(std::string_view app) {
  return find_target_program(app, default_program_search());
}

}  // namespace zorvelle_engine::handoffs
