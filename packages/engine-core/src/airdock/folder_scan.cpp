// New files in watched folders: a file is handed out once it kept its size from one scan to
// the next, at most one per bot and scan, and recorded as seen before it is handed out.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/fd.hpp>
#include <engine_core/library/library.hpp>

#include <fcntl.h>

#include <algorithm>
#include <tuple>

namespace engine_core::airdock {

namespace fs = std::filesystem;

namespace {

bool inside(std::string_view real, std::string folder) {
  if (!folder.ends_with('/')) folder += '/';
  return real.starts_with(folder) || (real.size() + 1 == folder.size() && folder.starts_with(real));
}

// The watched folder, open, when where the open landed may be watched; nothing otherwise (and
// for a folder that cannot be read now).
std::optional<files::Fd> open_watched(const std::string& path, const std::vector<fs::path>& sealed,
                                      const std::vector<std::string>& linked) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  auto real = library::landed(fd.get());
  if (!real || !watched_place_allowed(*real, sealed, linked)) return std::nullopt;
  return fd;
}

struct Candidate {
  std::string id;
  std::vector<std::pair<std::string, std::string>> folders;  // (path, pattern)
  std::map<std::string, std::set<std::string>> seen;
};

bool by_name(const FolderFile& f, const std::string& name) { return f.name < name; }

}  // namespace

plan::Status watched_place_allowed(std::string_view real, const std::vector<fs::path>& sealed,
                                   const std::vector<std::string>& linked) {
  if (auto rules = plan::folder_allowed(real); !rules) return rules;
  const auto refused = [] { return std::unexpected(std::string(plan::kNotWatched)); };
  if (library::system_place(real)) return refused();
  for (const auto& place : linked)
    if (inside(real, place)) return refused();
  for (const auto& place : sealed)
    if (auto where = library::landing(place); where && inside(real, *where)) return refused();
  return {};
}

plan::Status Airdock::watch_allowed(std::string_view folder) const {
  auto real = library::landing(fs::path(folder));
  if (!real) return std::unexpected(std::string(plan::kNotWatched));
  return watched_place_allowed(*real, sealed_, linked_places());
}

plan::Status Airdock::watches_allowed(const plan::FlightPlan& plan) const {
  for (const auto& [path, pattern] : plan.folders())
    if (auto allowed = watch_allowed(path); !allowed) return allowed;
  return {};
}

std::vector<FolderHit> Airdock::folder_scan() {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mu_);
    std::set<std::string, std::less<>> busy;
    for (const auto& entry : active_) busy.insert(entry.second.first);
    // Bots looked at now, with the folders they watch; sizes kept for a bot that is gone or a
    // folder it no longer watches would never be read again.
    std::map<std::string_view, std::vector<std::pair<std::string, std::string>>> looked_at;
    for (const auto& [id, bot] : bots_) {
      if (!bot.state.launched || busy.contains(id)) continue;
      auto folders = bot.plan.folders();
      if (!folders.empty()) candidates.push_back({id, folders, bot.state.folder_seen});
      looked_at.emplace(id, std::move(folders));
    }
    std::erase_if(folder_pending_, [&](const auto& entry) {
      const auto& [bot_id, path, name] = entry.first;
      if (!bots_.contains(bot_id)) return true;
      auto it = looked_at.find(bot_id);
      return it != looked_at.end() && std::none_of(it->second.begin(), it->second.end(),
                                                   [&](const auto& f) { return f.first == path; });
    });
  }

  std::vector<FolderHit> hits;
  const auto linked = linked_places();
  for (const Candidate& c : candidates) {
    bool hit = false;
    for (const auto& [path, pattern] : c.folders) {
      // A folder that cannot be read now says nothing of its files: its names stay. Nor does
      // one that now leads where no bot may look, which is judged again at every scan.
      auto dir = open_watched(path, sealed_, linked);
      if (!dir) continue;
      auto listed = read_open_folder(dir->get(), "*");
      if (!listed) continue;
      std::vector<FolderFile>& files = *listed;
      std::sort(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) {
        return std::tie(a.name, a.size) < std::tie(b.name, b.size);
      });
      // Names are kept for the files still there, however many, and only for those; whether
      // they match the pattern now does not matter (it may change back).
      std::vector<std::string> gone;
      const auto seen = c.seen.find(path);
      if (seen != c.seen.end())
        for (const std::string& name : seen->second) {
          auto at = std::lower_bound(files.begin(), files.end(), name, by_name);
          if (at == files.end() || at->name != name) gone.push_back(name);
        }
      std::erase_if(files, [&](const FolderFile& f) {
        return (seen != c.seen.end() && seen->second.contains(f.name)) ||
               !plan::name_matches(pattern, f.name);
      });

      bool bot_gone = false;
      std::optional<std::pair<BotState, std::uint64_t>> to_write;
      {
        std::lock_guard lock(mu_);
        auto bot = bots_.find(c.id);
        if (bot == bots_.end()) {
          bot_gone = true;
        } else {
          BotState& s = bot->second.state;
          bool changed = false;
          if (auto live = s.folder_seen.find(path); live != s.folder_seen.end())
            for (const std::string& name : gone) changed |= live->second.erase(name) > 0;
          // Files that left the folder (or were seen meanwhile) keep no size; those still
          // waiting to settle keep theirs.
          auto first = folder_pending_.lower_bound(Key{c.id, path, std::string()});
          for (auto it = first; it != folder_pending_.end() && std::get<0>(it->first) == c.id &&
                                std::get<1>(it->first) == path;) {
            const std::string& name = std::get<2>(it->first);
            auto at = std::lower_bound(files.begin(), files.end(), name, by_name);
            const bool listed_now = at != files.end() && at->name == name;
            it = listed_now ? std::next(it) : folder_pending_.erase(it);
          }
          for (const FolderFile& f : files) {
            auto [slot, added] = folder_pending_.try_emplace(Key{c.id, path, f.name}, f.size);
            const bool stable = !added && slot->second == f.size;
            slot->second = f.size;
            if (!stable) continue;
            folder_pending_.erase(slot);
            s.folder_seen[path].insert(f.name);
            changed = true;
            hits.push_back({c.id, path, f.name, f.size});
            hit = true;
            break;
          }
          if (changed) to_write.emplace(s, state_ticket_locked());
        }
      }
      // A failed write is not fatal: memory already holds the names.
      if (to_write) (void)write_state(c.id, to_write->first, to_write->second);
      if (bot_gone || hit) break;
    }
  }
  return hits;
}

}  // namespace engine_core::airdock
