/*
 * Reads and writes a bot's state.json and the per-folder files that list file names already seen
 * in watched folders. bot_state_text writes folderSeen only as references, mapping each folder
 * path to a hashed file under seen/. parse_bot_state also accepts names written inline, or the
 * members as a positional array, and reports which folders point to files. load_bot_state reads
 * state.json and then each referenced seen file, dropping and reporting any folder whose file
 * cannot be read. Folder listing keeps only regular, non-hidden files that match the pattern, and
 * baseline_folders uses it to record what is present now.
 */
#include <engine_core/airdock/bot_state.hpp>
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <platform/file_write.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::airdock {

namespace fs = std::filesystem;
namespace strict = engine_core::active_model::strict;
using strict::Node;

namespace {

// The deepest a valid state file goes: object, folderSeen, names.
constexpr std::size_t kStateDepth = 8;

// Member names in the order of read_member's cases; an array-form state file gives its members by
// position in this same order.
constexpr std::array<std::string_view, 7> kKeys = {
    "launched",      "launchedAt", "lastScheduledAt", "consecutiveFailures",
    "groundedByZor", "createdAt",  "folderSeen"};

// null clears the record. Otherwise the value must be a two-item array [reason, at] or an object
// holding both keys; a one- or three-item array is refused.
bool read_grounded(std::optional<GroundedByZor>& out, const Node& n) {
  if (n.type == Node::Type::null) {
    out.reset();
    return true;
  }
  GroundedByZor g;
  if (n.type == Node::Type::array) {
    if (n.items.size() != 2) return false;
    if (!strict::read_into(g.reason, n.items[0]) || !strict::read_into(g.at, n.items[1])) return false;
    out = std::move(g);
    return true;
  }
  if (!n.is_object()) return false;
  constexpr std::array<std::string_view, 2> keys = {"reason", "at"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    return k == 0 ? strict::read_into(g.reason, v) : strict::read_into(g.at, v);
  });
  // walk fills seen by key index; both reason and at must have appeared.
  if (!r || !seen[0] || !seen[1]) return false;
  out = std::move(g);
  return true;
}

// A folder's names inline (older files) or the name of the file that holds them.
bool read_seen(std::map<std::string, std::set<std::string>>& out, std::set<std::string>& in_files, const Node& n) {
  if (!n.is_object()) return false;
  out.clear();
  in_files.clear();
  // A string value only marks that the names live in a file, so the folder gets an empty set for
  // load_bot_state to fill. An array gives the names directly, and any non-string item fails the
  // whole read.
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const Node& names = n.items[m];
    std::set<std::string> set;
    if (names.type == Node::Type::string) {
      in_files.insert(n.keys[m]);
    } else {
      if (names.type != Node::Type::array) return false;
      // When a folder appears twice, the later form wins: an inline list after a string removes
      // the folder from in_files.
      in_files.erase(n.keys[m]);
      for (const Node& name : names.items) {
        if (name.type != Node::Type::string) return false;
        set.insert(name.s);
      }
    }
    out.insert_or_assign(n.keys[m], std::move(set));
  }
  return true;
}

// k indexes kKeys, and every k past 5 is read as folderSeen.
bool read_member(BotState& s, std::set<std::string>& in_files, std::size_t k, const Node& v) {
  switch (k) {
    case 0:
      return bool(strict::read_into(s.launched, v));
    case 1:
      return bool(strict::read_into(s.launched_at, v));
    case 2:
      return bool(strict::read_into(s.last_scheduled_at, v));
    case 3:
      return bool(strict::read_into(s.consecutive_failures, v));
    case 4:
      return read_grounded(s.grounded_by_zor, v);
    case 5:
      return bool(strict::read_into(s.created_at, v));
    default:
      return read_seen(s.folder_seen, in_files, v);
  }
}

}  // namespace

// Members are written in a fixed order; launchedAt, lastScheduledAt, groundedByZor and folderSeen
// are left out when absent or empty. folderSeen holds only each folder's seen-file name and never
// the names themselves, which load_bot_state expects in those files.
std::string bot_state_text(const BotState& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["launched"] = s.launched;
  if (s.launched_at) o["launchedAt"] = *s.launched_at;
  if (s.last_scheduled_at) o["lastScheduledAt"] = *s.last_scheduled_at;
  o["consecutiveFailures"] = s.consecutive_failures;
  if (s.grounded_by_zor)
    o["groundedByZor"] =
        nlohmann::ordered_json{{"reason", s.grounded_by_zor->reason}, {"at", s.grounded_by_zor->at}};
  o["createdAt"] = s.created_at;
  if (!s.folder_seen.empty()) {
    nlohmann::ordered_json seen = nlohmann::ordered_json::object();
    for (const auto& entry : s.folder_seen) seen[entry.first] = seen_file_name(entry.first);
    o["folderSeen"] = std::move(seen);
  }
  return pretty(o);
}

// Accepts an object keyed by kKeys or an array giving the members by position. An array may be
// shorter than kKeys, leaving the rest at their defaults, but not longer. Any parse or type
// failure gives nullopt and leaves in_files untouched.
std::optional<BotState> parse_bot_state(std::string_view text, std::set<std::string>* in_files) {
  auto tree = strict::parse(text, kStateDepth);
  if (!tree) return std::nullopt;
  BotState s;
  std::set<std::string> files;
  if (tree->type == Node::Type::array) {
    // For example, a three-item array sets launched, launchedAt and lastScheduledAt; an eight-item
    // array is refused.
    if (tree->items.size() > kKeys.size()) return std::nullopt;
    for (std::size_t k = 0; k < tree->items.size(); ++k)
      if (!read_member(s, files, k, tree->items[k])) return std::nullopt;
  } else {
    if (!tree->is_object()) return std::nullopt;
    std::vector<bool> seen;
    auto r = strict::walk(*tree, kKeys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
      if (!read_member(s, files, k, v)) return std::unexpected(std::string("invalid"));
      return {};
    });
    if (!r) return std::nullopt;
  }
  if (in_files) *in_files = std::move(files);
  return s;
}

plan::Status write_bot_state(const fs::path& path, const BotState& state) {
  return write_json_file(path, bot_state_text(state));
}

// The file sits at root/bots/<bot_id>/state.json; the id is joined into the path as it is given.
plan::Status save_bot_state(const fs::path& root, std::string_view bot_id, const BotState& state) {
  return write_bot_state(root / "bots" / std::string(bot_id) / "state.json", state);
}

std::string seen_file_name(std::string_view folder) {
  // FNV-1a: a stable short name for any path; the file names its folder, so a clash reads
  // as a file of another folder, never as this one's names.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : folder) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The 64-bit hash is printed as 16 lowercase hex digits under seen/, a path relative to the
  // bot's folder.
  return fmt::format("seen/{:016x}.json", h);
}

// The folder path is stored beside the names so parse_seen can reject a file reached through a
// hash clash; the names come out sorted, as the set holds them.
std::string seen_text(std::string_view folder, const std::set<std::string>& names) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["folder"] = folder;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& name : names) list.push_back(name);
  o["names"] = std::move(list);
  return pretty(o);
}

std::optional<std::set<std::string>> parse_seen(std::string_view text, std::string_view folder) {
  // Depth 4 covers the object, the names array and its strings.
  auto tree = strict::parse(text, 4);
  if (!tree || !tree->is_object()) return std::nullopt;
  constexpr std::array<std::string_view, 2> keys = {"folder", "names"};
  std::string path;
  std::set<std::string> names;
  std::vector<bool> seen;
  auto r = strict::walk(*tree, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(path, v);
    if (v.type != Node::Type::array) return std::unexpected(std::string("invalid"));
    for (const Node& name : v.items) {
      if (name.type != Node::Type::string) return std::unexpected(std::string("invalid"));
      names.insert(name.s);
    }
    return {};
  });
  // Both keys are required, and the stored folder must equal the folder asked for, so a file of
  // another folder gives nullopt.
  if (!r || !seen[0] || !seen[1] || path != folder) return std::nullopt;
  return names;
}

// Leftover temporary files in seen/ are removed first, and a state.json that cannot be read gives
// nullopt. A folder whose seen file cannot be read, or names another folder, is dropped from
// folder_seen and added to unread when that is given. Once dropped, baseline_folders lists it
// afresh the next time it runs.
std::optional<BotState> load_bot_state(const fs::path& dir, std::vector<std::string>* unread) {
  platform::file_write::remove_leftover_tmp(dir / "seen");
  std::set<std::string> in_files;
  // Read back whole or kept aside: the next write would replace it, and with it the names of
  // files already seen, which would then fly again.
  auto state = read_or_set_aside(
      dir / "state.json", [&](std::string_view text) { return parse_bot_state(text, &in_files); });
  if (!state) return state;
  for (const std::string& folder : in_files) {
    auto names = read_or_set_aside(dir / seen_file_name(folder),
                                   [&](std::string_view text) { return parse_seen(text, folder); });
    if (names) {
      state->folder_seen[folder] = std::move(*names);
    } else {
      state->folder_seen.erase(folder);
      if (unread) unread->push_back(folder);
    }
  }
  return state;
}

std::optional<std::vector<FolderFile>> read_folder_files(const fs::path& folder, std::string_view pattern) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  // A path that cannot be opened as a directory gives nullopt, unlike an empty folder, which gives
  // an empty list.
  if (fd < 0) return std::nullopt;
  auto files = read_open_folder(fd, pattern);
  ::close(fd);
  return files;
}

std::optional<std::vector<FolderFile>> read_open_folder(int folder_fd, std::string_view pattern) {
  // The descriptor is duplicated because closedir closes the one fdopendir takes, so the caller's
  // descriptor stays open and is still the caller's to close.
  const int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<FolderFile> out;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // Entries are examined without following links, so symlinks, folders and other non-regular
    // entries are skipped, as are entries that vanish during the listing.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A name that is not valid UTF-8 is converted before the hidden-file checks and the pattern
    // match, and the converted name is what gets recorded.
    std::string name = text::lossy_utf8(raw);
    if (name.starts_with('.') || name.starts_with("~$")) continue;
    if (!plan::name_matches(pattern, name)) continue;
    // The size comes from the same stat call that checked the entry type.
    out.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return out;
}

std::vector<FolderFile> list_folder_files(const fs::path& folder, std::string_view pattern) {
  // A folder that cannot be read gives an empty list, the same as an empty folder.
  return read_folder_files(folder, pattern).value_or(std::vector<FolderFile>{});
}

// Forgets folders the plan no longer watches and lists only folders it newly watches; folders
// already known keep their names unchanged. With old state {A, B} and watched {B, C}, A is
// dropped, B is kept and C is listed now.
void baseline_folders(const plan::FlightPlan& plan, BotState& state) {
  const auto watched = plan.folders();
  std::erase_if(state.folder_seen, [&](const auto& entry) {
    for (const auto& [path, pattern] : watched)
      if (path == entry.first) return false;
    return true;
  });
  for (const auto& [path, pattern] : watched) {
    if (state.folder_seen.contains(path)) continue;
    std::set<std::string> names;
    // Every file there now: one left out would fly as new.
    for (auto& file : list_folder_files(path, pattern)) names.insert(std::move(file.name));
    state.folder_seen.emplace(path, std::move(names));
  }
}

}  // namespace engine_core::airdock
