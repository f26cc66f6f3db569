// The Airdock store: opening, saving plans with their versions, deleting, pruning.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <platform/file_write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace engine_core::airdock {

namespace fs = std::filesystem;
using flights::FlightBrief;
using flights::FlightStatus;

namespace {

// Folders of deleted bots wait here between the lock and their removal.
constexpr const char* kDeleting = ".deleting";

std::map<std::string, Bot, std::less<>> load_bots(const fs::path& root) {
  std::map<std::string, Bot, std::less<>> bots;
  std::error_code ec;
  for (fs::directory_iterator it(root / "bots", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    platform::file_write::remove_leftover_tmp(dir);
    platform::file_write::remove_leftover_tmp(dir / "versions");
    // A plan that does not read is kept aside: the next save of this id would write over it.
    auto plan =
        read_or_set_aside(dir / "plan.json", [](std::string_view text) { return parse_flight_plan(text); });
    if (!plan) continue;
    if (text::lossy_utf8(dir.filename().native()) != plan->id) continue;
    BotState state;
    std::vector<std::string> unread;
    if (auto read = load_bot_state(dir, &unread)) state = std::move(*read);
    if (!unread.empty() && state.launched) {
      // Names lost with a damaged file: what the folder holds now counts as seen, so that
      // none of it flies again.
      std::erase_if(state.folder_seen, [&](const auto& e) { return std::ranges::count(unread, e.first) > 0; });
      baseline_folders(*plan, state);
    }
    std::string id = plan->id;
    bots.insert_or_assign(std::move(id), Bot{std::move(state), std::move(*plan)});
  }
  return bots;
}

// Records left active were cut short by a stop: they are closed as failed and written back.
void close_stopped(flights::Flight& f, const fs::path& file, std::uint64_t now) {
  f.status = FlightStatus::failed;
  f.error = flights::FlightError{"engine_stopped", "The Engine stopped during this flight."};
  if (!f.ended_at) f.ended_at = now;
  f.question = nullptr;
  (void)write_flight_record(file, f);
}

std::map<std::string, FlightBrief, std::less<>> load_flights(const fs::path& root, std::uint64_t now) {
  std::map<std::string, FlightBrief, std::less<>> index;
  std::error_code ec;
  for (fs::directory_iterator bots(root / "flights", ec), end; !ec && bots != end; bots.increment(ec)) {
    platform::file_write::remove_leftover_tmp(bots->path());
    std::error_code inner;
    for (fs::directory_iterator it(bots->path(), inner); !inner && it != end; it.increment(inner)) {
      const fs::path file = it->path();
      if (file.extension() != ".json") continue;
      auto record = read_flight_record(file);
      if (!record) continue;
      if (flights::is_active(record->status)) close_stopped(*record, file, now);
      std::string id = record->id;
      index.insert_or_assign(std::move(id), record->brief());
    }
  }
  return index;
}

fs::path version_path(const fs::path& root, std::string_view id, std::uint32_t n) {
  return root / "bots" / std::string(id) / "versions" / fmt::format("{}.json", n);
}

}  // namespace

nlohmann::json VersionInfo::to_value() const {
  return nlohmann::json{{"version", version}, {"name", name}, {"updatedAt", updated_at}};
}

fs::path flight_record_path(const fs::path& root, std::string_view bot_id, std::string_view flight_id) {
  return root / "flights" / std::string(bot_id) / fmt::format("{}.json", flight_id);
}

std::shared_ptr<Airdock> Airdock::at(fs::path root, Options options) {
  // What a delete had moved aside when the engine stopped before removing it.
  std::error_code ec;
  fs::remove_all(root / kDeleting, ec);
  // Temporary files of writes a crash cut short; nothing writes to the store yet.
  platform::file_write::remove_leftover_tmp(root);
  platform::file_write::remove_leftover_tmp(root / "connections");

  auto bots = load_bots(root);
  auto vault = vault::Vault::at(root / "vault.json", std::move(options.secrets), options.log);
  auto telegram = telegram::Telegram::at(root / "connections" / "telegram.json");
  std::shared_ptr<Airdock> store(new Airdock(std::move(root), std::move(vault), std::move(telegram),
                                             std::move(options.log), std::move(options.sealed),
                                             std::move(options.linked)));
  const std::uint64_t now = now_ms();
  auto index = load_flights(store->root_, now);
  {
    std::lock_guard lock(store->mu_);
    store->bots_ = std::move(bots);
    store->flight_index_ = std::move(index);
  }
  store->prune(now);
  return store;
}

Airdock::Airdock(fs::path root, std::unique_ptr<vault::Vault> vault,
                 std::unique_ptr<telegram::Telegram> telegram, std::function<void(std::string_view)> log,
                 std::vector<fs::path> sealed, std::function<std::vector<std::string>()> linked)
    : root_(std::move(root)),
      sealed_(std::move(sealed)),
      linked_(std::move(linked)),
      log_(std::move(log)),
      vault_(std::move(vault)),
      telegram_(std::move(telegram)) {
  sealed_.push_back(root_);
}

std::shared_ptr<Airdock::StateFile> Airdock::state_file(const std::string& id) {
  std::lock_guard lock(state_files_mu_);
  auto& slot = state_files_[id];
  if (!slot) slot = std::make_shared<StateFile>();
  return slot;
}

plan::Status Airdock::write_state(const std::string& id, const BotState& state, std::uint64_t ticket) {
  auto file = state_file(id);
  std::lock_guard turn(file->mu);
  if (ticket <= file->written) return {};  // a later copy is on disk already
  const fs::path dir = root_ / "bots" / id;
  // The seen files first: state.json names them. Only those whose names changed are written.
  for (const auto& [folder, names] : state.folder_seen) {
    std::string text = seen_text(folder, names);
    const std::size_t digest = std::hash<std::string>{}(text);
    auto at = file->seen.find(folder);
    if (at != file->seen.end() && at->second == digest) continue;
    if (auto r = write_json_file(dir / seen_file_name(folder), text); !r) return r;
    file->seen.insert_or_assign(folder, digest);
  }
  auto written = save_bot_state(root_, id, state);
  if (!written) return written;
  file->written = ticket;
  // Files of folders no longer watched, also those an earlier run left.
  const bool dropped = std::erase_if(file->seen, [&](const auto& e) { return !state.folder_seen.contains(e.first); }) > 0;
  if (dropped || !file->swept) {
    std::set<std::string> kept;
    for (const auto& entry : state.folder_seen) kept.insert(fs::path(seen_file_name(entry.first)).filename());
    std::error_code ec;
    for (fs::directory_iterator it(dir / "seen", ec), end; !ec && it != end; it.increment(ec))
      if (!kept.contains(it->path().filename().native()) && it->path().extension() == ".json")
        fs::remove(it->path(), ec);
    file->swept = true;
  }
  return written;
}

plan::Changed<plan::FlightPlan> Airdock::save(plan::FlightPlan p) {
  auto refused = [](std::string message) { return std::unexpected(plan::ChangeError{std::move(message)}); };
  if (auto valid = p.validate(); !valid) return refused(std::move(valid.error()));
  if (auto watched = watches_allowed(p); !watched) return refused(std::move(watched.error()));
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mu_);
  auto existing = bots_.find(p.id);
  if (existing == bots_.end() && bots_.size() >= kMaxBots)
    return refused(fmt::format("The Airdock holds at most {} bots.", kMaxBots));
  p.version = existing == bots_.end() ? 1 : existing->second.plan.version + 1;
  // Versions kept from a plan that did not load (or put there by hand) are never written over.
  for (std::error_code ec; fs::exists(fs::symlink_status(version_path(root_, p.id, p.version), ec));)
    ++p.version;
  p.updated_at = now;
  const fs::path version_file = version_path(root_, p.id, p.version);
  if (auto r = write_flight_plan(version_file, p); !r)
    return std::unexpected(plan::ChangeError{std::move(r.error()), true});
  // A failed save leaves the bot as it was, on disk as in memory.
  auto unsaved = [&](std::string message) {
    std::error_code ec;
    fs::remove(version_file, ec);
    return std::unexpected(plan::ChangeError{std::move(message), true});
  };

  BotState state;
  if (existing == bots_.end()) {
    state.created_at = now;
  } else {
    state = existing->second.state;
    if (state.launched) {
      // Schedules count from this save; times missed before it are not flown.
      state.last_scheduled_at = now;
      baseline_folders(p, state);
    }
  }
  // The plan last: plan.json is what makes the bot, so a failure before it changes nothing.
  if (auto r = write_state(p.id, state, state_ticket_locked()); !r) return unsaved(std::move(r.error()));
  if (auto r = write_flight_plan(root_ / "bots" / p.id / "plan.json", p); !r) {
    std::error_code ec;
    if (existing != bots_.end())
      (void)write_state(p.id, existing->second.state, state_ticket_locked());
    else
      fs::remove(root_ / "bots" / p.id / "state.json", ec);
    return unsaved(std::move(r.error()));
  }
  if (p.version > kKeptVersions) {
    std::error_code ec;
    fs::remove(version_path(root_, p.id, p.version - kKeptVersions), ec);
  }
  bots_.insert_or_assign(p.id, Bot{std::move(state), p});
  return p;
}

std::optional<plan::FlightPlan> Airdock::plan(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = bots_.find(id);
  if (it == bots_.end()) return std::nullopt;
  return it->second.plan;
}

std::optional<Bot> Airdock::bot(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = bots_.find(id);
  if (it == bots_.end()) return std::nullopt;
  return it->second;
}

bool Airdock::exists(std::string_view id) const {
  std::lock_guard lock(mu_);
  return bots_.contains(id);
}

plan::Status Airdock::remove(std::string_view id_view) {
  const std::string id(id_view);
  const std::array<fs::path, 3> folders = {root_ / "bots" / id, root_ / "flights" / id,
                                           root_ / "memory" / id};
  std::vector<fs::path> doomed;
  {
    std::lock_guard lock(mu_);
    auto it = bots_.find(id);
    if (it == bots_.end()) return std::unexpected("There is no bot with this id.");
    bots_.erase(it);
    std::erase_if(flight_index_, [&](const auto& entry) { return entry.second.bot_id == id; });
    std::erase_if(active_, [&](const auto& entry) { return entry.second.first == id; });
    std::erase_if(folder_pending_, [&](const auto& entry) { return std::get<0>(entry.first) == id; });
    {
      // A state copy taken before now must not bring the folder back after it is gone; the
      // entry stays (one per id) so a late writer still finds it.
      auto file = state_file(id);
      std::lock_guard turn(file->mu);
      file->written = state_ticket_locked();
      file->seen.clear();  // its files go with the folder
    }
    // Moved aside under the lock, so a save of the same id right after starts afresh.
    std::string aside_name;
    try {
      aside_name = random::uuid_v4_hex();
    } catch (const std::exception&) {
    }
    const fs::path aside = root_ / kDeleting / aside_name;
    bool aside_ok = !aside_name.empty() && !files::create_dirs(aside);
    for (std::size_t k = 0; k < folders.size(); ++k) {
      const fs::path to = aside / std::to_string(k);
      if (aside_ok && ::rename(folders[k].c_str(), to.c_str()) == 0)
        doomed.push_back(to);
      else if (errno != ENOENT || !aside_ok)
        doomed.push_back(folders[k]);
    }
    if (aside_ok) doomed.push_back(aside);
  }
  std::error_code ec;
  for (const auto& path : doomed) fs::remove_all(path, ec);
  ::rmdir((root_ / kDeleting).c_str());
  return {};
}

std::vector<VersionInfo> Airdock::versions(std::string_view id) const {
  std::vector<VersionInfo> out;
  if (!plan::valid_id(id)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "bots" / std::string(id) / "versions", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto p = read_flight_plan(it->path())) out.push_back({p->version, p->name, p->updated_at});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VersionInfo& a, const VersionInfo& b) { return a.version > b.version; });
  return out;
}

std::optional<plan::FlightPlan> Airdock::version(std::string_view id, std::uint32_t n) const {
  if (!plan::valid_id(id)) return std::nullopt;
  return read_flight_plan(version_path(root_, id, n));
}

void Airdock::prune(std::uint64_t now) {
  std::vector<std::pair<std::string, std::string>> marked;  // (flight id, bot id)
  {
    std::lock_guard lock(mu_);
    std::map<std::string_view, std::size_t> seen;
    for (auto it = flight_index_.rbegin(); it != flight_index_.rend(); ++it) {
      const FlightBrief& b = it->second;
      const std::size_t count = ++seen[b.bot_id];
      if (flights::is_active(b.status)) continue;
      const std::uint64_t age = now > b.queued_at ? now - b.queued_at : 0;
      if (count > kMaxFlightsPerBot || age > kMaxFinishedAgeMs) marked.emplace_back(it->first, b.bot_id);
    }
  }
  if (marked.empty()) return;
  for (const auto& [id, bot_id] : marked) ::unlink(flight_record_path(root_, bot_id, id).c_str());
  std::lock_guard lock(mu_);
  for (const auto& entry : marked) flight_index_.erase(entry.first);
}

fs::path Airdock::bot_files_dir(std::string_view id) const {
  return root_ / "memory" / std::string(id) / "files";
}

}  // namespace engine_core::airdock
