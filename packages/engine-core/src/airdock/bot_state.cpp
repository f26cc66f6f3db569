#include <engine_core/airdock/bot_state.hpp>
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <algorithm>
#include <array>
#include <tuple>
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

constexpr std::array<std::string_view, 7> kKeys = {
    "launched",      "launchedAt", "lastScheduledAt", "consecutiveFailures",
    "groundedByZor", "createdAt",  "folderSeen"};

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
  if (!r || !seen[0] || !seen[1]) return false;
  out = std::move(g);
  return true;
}

bool read_seen(std::map<std::string, std::set<std::string>>& out, const Node& n) {
  if (!n.is_object()) return false;
  out.clear();
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    const Node& names = n.items[m];
    if (names.type != Node::Type::array) return false;
    std::set<std::string> set;
    for (const Node& name : names.items) {
      if (name.type != Node::Type::string) return false;
      set.insert(name.s);  // the file itself is bounded; a scan trims the set to its bound
    }
    out.insert_or_assign(n.keys[m], std::move(set));
  }
  return true;
}

bool read_member(BotState& s, std::size_t k, const Node& v) {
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
      return read_seen(s.folder_seen, v);
  }
}

}  // namespace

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
    for (const auto& [folder, names] : s.folder_seen) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& name : names) list.push_back(name);
      seen[folder] = std::move(list);
    }
    o["folderSeen"] = std::move(seen);
  }
  return pretty(o);
}

std::optional<BotState> parse_bot_state(std::string_view text) {
  auto tree = strict::parse(text, kStateDepth);
  if (!tree) return std::nullopt;
  BotState s;
  if (tree->type == Node::Type::array) {
    if (tree->items.size() > kKeys.size()) return std::nullopt;
    for (std::size_t k = 0; k < tree->items.size(); ++k)
      if (!read_member(s, k, tree->items[k])) return std::nullopt;
    return s;
  }
  if (!tree->is_object()) return std::nullopt;
  std::vector<bool> seen;
  auto r = strict::walk(*tree, kKeys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    if (!read_member(s, k, v)) return std::unexpected(std::string("invalid"));
    return {};
  });
  if (!r) return std::nullopt;
  return s;
}

plan::Status write_bot_state(const fs::path& path, const BotState& state) {
  return write_json_file(path, bot_state_text(state));
}

plan::Status save_bot_state(const fs::path& root, std::string_view bot_id, const BotState& state) {
  return write_bot_state(root / "bots" / std::string(bot_id) / "state.json", state);
}

std::vector<FolderFile> list_folder_files(const fs::path& folder, std::string_view pattern) {
  std::vector<FolderFile> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = text::lossy_utf8(raw);
    if (name.starts_with('.') || name.starts_with("~$")) continue;
    if (!plan::name_matches(pattern, name)) continue;
    out.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return out;
}

std::size_t looked_at_files(std::vector<FolderFile>& files, const std::set<std::string>& seen) {
  const auto by_name = [](const FolderFile& a, const FolderFile& b) {
    return std::tie(a.name, a.size) < std::tie(b.name, b.size);
  };
  std::sort(files.begin(), files.end(), by_name);
  if (files.size() <= kMaxSeenNames) return 0;
  // Seen files keep their places, so that a crowd of new ones never pushes one out to come
  // back later as new.
  std::stable_partition(files.begin(), files.end(), [&](const FolderFile& f) { return seen.contains(f.name); });
  const std::size_t cut = files.size() - kMaxSeenNames;
  files.resize(kMaxSeenNames);
  std::sort(files.begin(), files.end(), by_name);
  return cut;
}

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
    // Every file a scan looks at: one left out would fly as new.
    auto files = list_folder_files(path, pattern);
    looked_at_files(files, {});
    for (auto& file : files) names.insert(std::move(file.name));
    state.folder_seen.emplace(path, std::move(names));
  }
}

}  // namespace engine_core::airdock
