// New files in watched folders: a file is handed out once it kept its size from one scan to
// the next, at most one per bot and scan, and recorded as seen before it is handed out.
#include <engine_core/airdock/airdock.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace engine_core::airdock {

namespace {

struct Candidate {
  std::string id;
  std::vector<std::pair<std::string, std::string>> folders;  // (path, pattern)
  std::map<std::string, std::set<std::string>> seen;
};

bool by_name(const FolderFile& f, const std::string& name) { return f.name < name; }

// Back to the bound by dropping names of files that left the folder, smallest first. The
// name of a file still there is never dropped: it would come back as new on the next scan.
void trim_seen(std::set<std::string>& names, const std::vector<std::string>& present) {
  for (auto it = names.begin(); names.size() > kMaxSeenNames && it != names.end();)
    it = std::binary_search(present.begin(), present.end(), *it) ? std::next(it) : names.erase(it);
}

}  // namespace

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
    std::erase_if(crowded_, [&](const auto& entry) { return !bots_.contains(entry.first); });
    std::erase_if(folder_pending_, [&](const auto& entry) {
      const auto& [bot_id, path, name] = entry.first;
      if (!bots_.contains(bot_id)) return true;
      auto it = looked_at.find(bot_id);
      return it != looked_at.end() && std::none_of(it->second.begin(), it->second.end(),
                                                   [&](const auto& f) { return f.first == path; });
    });
  }

  std::vector<FolderHit> hits;
  std::vector<std::string> notes;
  for (const Candidate& c : candidates) {
    bool hit = false;
    for (const auto& [path, pattern] : c.folders) {
      const std::set<std::string> none;
      auto seen_it = c.seen.find(path);
      const std::set<std::string>& seen = seen_it == c.seen.end() ? none : seen_it->second;
      auto files = list_folder_files(path, pattern);
      const std::size_t cut = looked_at_files(files, seen);
      // Every file now looked at, for trimming the seen set; the new ones are looked at below.
      std::vector<std::string> present;
      present.reserve(files.size());
      for (const FolderFile& f : files) present.push_back(f.name);
      std::erase_if(files, [&](const FolderFile& f) { return seen.contains(f.name); });

      bool gone = false;
      std::optional<std::pair<BotState, std::uint64_t>> to_write;
      {
        std::lock_guard lock(mu_);
        if (!bots_.contains(c.id)) {
          gone = true;
        } else {
          // Said once each time a folder grows past the bound, not at every scan.
          auto key = std::make_pair(c.id, path);
          if (cut == 0)
            crowded_.erase(key);
          else if (crowded_.insert(std::move(key)).second)
            notes.push_back(fmt::format(
                "airdock: {} watches {}, which holds more than {} matching files; {} new ones are not "
                "handed out until it holds fewer",
                c.id, path, kMaxSeenNames, cut));
          // Files that left the folder (or were seen meanwhile) keep no size; those still
          // waiting to settle keep theirs.
          auto first = folder_pending_.lower_bound(Key{c.id, path, std::string()});
          for (auto it = first; it != folder_pending_.end() && std::get<0>(it->first) == c.id &&
                                std::get<1>(it->first) == path;) {
            const std::string& name = std::get<2>(it->first);
            auto at = std::lower_bound(files.begin(), files.end(), name, by_name);
            const bool listed = at != files.end() && at->name == name;
            it = listed ? std::next(it) : folder_pending_.erase(it);
          }
          for (const FolderFile& f : files) {
            auto [slot, added] = folder_pending_.try_emplace(Key{c.id, path, f.name}, f.size);
            const bool stable = !added && slot->second == f.size;
            slot->second = f.size;
            if (!stable) continue;
            folder_pending_.erase(slot);
            BotState& s = bots_.find(c.id)->second.state;
            auto& names = s.folder_seen[path];
            names.insert(f.name);
            trim_seen(names, present);
            to_write.emplace(s, state_ticket_locked());
            hits.push_back({c.id, path, f.name, f.size});
            break;
          }
        }
      }
      if (to_write) {
        (void)write_state(c.id, to_write->first, to_write->second);  // memory already holds the name
        hit = true;
      }
      if (gone || hit) break;
    }
  }
  if (log_)
    for (const auto& note : notes) log_(note);
  return hits;
}

}  // namespace engine_core::airdock
