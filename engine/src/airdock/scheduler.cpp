/*
 * Drives Airdock flights over time. `scheduler` sleeps on the scheduler notify until the next tick
 * deadline, and each elapsed tick runs `tick_pass`. `tick_pass` queues due timed flights and
 * flights for folder hits within each bot's daily limit, copying a found file into the bot's
 * inbox. It also prunes the store from time to time. After every wake or tick, `start_queued`
 * moves queued flights into the running table, at most kParallelFlights at once and one per bot,
 * and spawns a `flight_task` for each.
 */
#include "airdock/scheduler.hpp"

#include "airdock/airdock_api.hpp"
#include "airdock/flight_task.hpp"
#include "host/engine_log.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <io/blocking.hpp>
#include <io/task.hpp>
#include <platform/file_write.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace zorvelle_engine::airdock_api {

namespace ad = engine_core::airdock;
namespace fs = std::filesystem;
using ad::flights::Flight;
using ad::flights::FlightMode;
using ad::flights::FlightStatus;

namespace {

void emit_limit(const api::AppState& state, const std::string& bot, std::uint32_t value) {
  state.events.emit("airdock.limit", {{"botId", bot}, {"limit", "flightsPerDay"}, {"value", value}});
}

// Copies an open regular file whole or not at all: a private temporary file beside the
// target, renamed over it. The file may have grown since the scan measured it, so the copy
// stops past `limit` bytes.
bool copy_whole(int in, const fs::path& to, std::uint64_t limit) {
  // The temporary file sits in the target's folder, so the rename stays within one directory.
  const fs::path tmp = to.parent_path() / fmt::format(".{}.part", ::getpid());
  int out = platform::file_write::open_fresh(tmp, 0600);
  bool ok = out >= 0;
  std::uint64_t total = 0;
  char buf[65536];
  while (ok) {
    auto n = ::read(in, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than counted as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes is end of file and counts as success; a negative read is a failure.
      ok = n == 0;
      break;
    }
    total += static_cast<std::uint64_t>(n);
    // Once the running total passes `limit`, the copy fails and the existing target is left as it
    // was.
    ok = total <= limit && ::write(out, buf, static_cast<std::size_t>(n)) == n;
  }
  if (out >= 0 && ::close(out) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, to, ec);
  // On any failure the partial temporary file is removed and no target is written.
  if (!ok || ec) {
    if (out >= 0) fs::remove(tmp, ec);
    return false;
  }
  return true;
}

std::vector<ad::FolderHit> scan_folders(ad::Airdock& airdock) { return airdock.folder_scan(); }

}  // namespace

// Each code point that is not a letter, digit, space or one of ". _ - ( )" becomes one '_'; for
// example "a/b?.txt" gives "a_b_.txt".
std::string inbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves `i` past one code point and sets c negative for an ill-formed sequence, which
    // is then replaced too.
    U8_NEXT(s, i, len, c);
    const bool keep =
        c >= 0 && (u_isalnum(c) || c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' || c == ')');
    if (keep)
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else
      out.push_back('_');
  }
  return out;
}

std::optional<std::string> copy_to_inbox(const engine_core::library::Library& library,
                                         const ad::FolderHit& hit, const fs::path& files_dir) {
  // The size from the scan is checked here, and `copy_whole` checks the bytes actually read.
  if (hit.size > kInboxFileMax) return std::nullopt;
  const std::string clean = inbox_name(hit.name);
  // A name that cleans to empty, "." or ".." would name the inbox itself or its parent, so it is
  // refused.
  if (clean.empty() || clean == "." || clean == "..") return std::nullopt;
  // The file as listed, not a link put in its place, and never another name of the engine's
  // own files; read only through the descriptor that was checked.
  auto in =
      library.open_within(hit.folder, fs::path(hit.folder) / hit.name, engine_core::library::Links::none);
  if (!in) return std::nullopt;
  const fs::path inbox = files_dir / "inbox";
  if (engine_core::files::create_dirs(inbox)) return std::nullopt;
  if (!copy_whole(in->get(), inbox / clean, kInboxFileMax)) return std::nullopt;
  // The result is relative to the bot's files folder, as the flight data's "file" member.
  return "inbox/" + clean;
}

void trim_inbox(const fs::path& inbox) {
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code mec;
    const auto status = fs::symlink_status(it->path(), mec);
    if (mec || !fs::exists(status)) continue;
    // Link entries count with their own time, never the target's.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto t = fs::file_time_type(std::chrono::seconds(st.st_mtim.tv_sec) +
                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    entries.emplace_back(t, it->path());
  }
  // Nothing is removed while the inbox holds at most kInboxKeep entries.
  if (entries.size() <= kInboxKeep) return;
  // Pairs sort by time first, so the oldest entries come first and are unlinked until kInboxKeep
  // remain.
  std::sort(entries.begin(), entries.end());
  for (std::size_t n = 0; n < entries.size() - kInboxKeep; ++n) {
    // Only files: unlink refuses folders.
    ::unlink(entries[n].second.c_str());
  }
}

boost::asio::awaitable<void> tick_pass(std::shared_ptr<api::AppState> state, std::uint64_t now) {
  ad::Airdock& airdock = *state->airdock;
  // due writes state files: store file work, off the runtime's workers.
  auto due_job = [&] { return airdock.due(now); };
  auto dues = co_await io::blocking(due_job);
  for (const auto& due : dues) {
    auto plan = airdock.plan(due.bot);
    if (!plan) continue;
    // A timed flight is dropped, not delayed, while its bot still has one in flight.
    if (airdock.is_active(due.bot)) {
      entry::engine_log(
          fmt::format("airdock: {} skipped a scheduled flight, the previous one is still flying", due.bot));
      continue;
    }
    // Flights already made today are compared with the plan's limit; reaching it both logs and
    // emits the limit event.
    if (airdock.flights_today(due.bot, now) >= plan->limits.flights_per_day) {
      entry::engine_log(fmt::format("airdock: {} reached its flights-per-day limit", due.bot));
      emit_limit(*state, due.bot, plan->limits.flights_per_day);
      continue;
    }
    auto queued = queue_flight(*state, *plan, FlightMode::live,
                               {due.kind, nlohmann::json{{"scheduledAt", due.at}}, std::nullopt});
    if (!queued)
      entry::engine_log(fmt::format("airdock: could not queue a flight for {}: {}", due.bot, queued.error()));
  }

  std::vector<ad::FolderHit> hits;
  try {
    auto scan = [&] { return scan_folders(airdock); };
    hits = co_await io::blocking(scan);
  } catch (const std::exception&) {
    // A failed scan counts as no hits for this tick.
    hits.clear();
  }
  for (const auto& hit : hits) {
    auto plan = airdock.plan(hit.bot);
    if (!plan) continue;
    // Folder hits skip the in-flight check that timed flights get; only the daily limit turns them
    // away.
    if (airdock.flights_today(hit.bot, now) >= plan->limits.flights_per_day) {
      emit_limit(*state, hit.bot, plan->limits.flights_per_day);
      continue;
    }
    const fs::path files_dir = airdock.bot_files_dir(hit.bot);
    auto file_work = [&] {
      auto file = copy_to_inbox(*state->library, hit, files_dir);
      trim_inbox(files_dir / "inbox");
      return file;
    };
    std::optional<std::string> file;
    try {
      file = co_await io::blocking(file_work);
    } catch (const std::exception&) {
      // If the copy fails the flight is still queued, with a null "file".
      file.reset();
    }
    const std::string path =
        engine_core::text::lossy_utf8_by_subpart((fs::path(hit.folder) / hit.name).native());
    nlohmann::json data{{"file", file ? nlohmann::json(*file) : nlohmann::json(nullptr)},
                        {"folder", hit.folder},
                        {"name", hit.name},
                        {"path", path},
                        {"size", hit.size}};
    auto queued = queue_flight(*state, *plan, FlightMode::live, {"folder", std::move(data), std::nullopt});
    if (!queued)
      entry::engine_log(
          fmt::format("airdock: could not queue a folder flight for {}: {}", hit.bot, queued.error()));
  }
}

void start_queued(const std::shared_ptr<api::AppState>& state, const boost::asio::any_io_executor& ex,
                  const FlightSettings& settings) {
  auto& runs = state->airdock_runs;
  for (;;) {
    std::unordered_set<std::string> busy;
    {
      std::lock_guard lock(runs.running_mu);
      // A full running table ends the loop; later wakes or ticks try again.
      if (runs.running.size() >= kParallelFlights) return;
      // The busy bots are gathered under running_mu alone; queue_mu is then taken before
      // running_mu, so that order has to hold everywhere.
      for (const auto& [id, entry] : runs.running) busy.insert(entry.bot_id);
    }
    std::optional<Flight> flight;
    auto [tx, rx] = io::Channel<std::string>::make();
    auto ground = std::make_shared<io::Notify>();
    {
      // Taken off the queue and entered as running in one step: a ground request finds the
      // flight in one place or the other, never in neither.
      std::lock_guard lock(runs.queue_mu);
      auto it = runs.queue.begin();
      for (; it != runs.queue.end(); ++it) {
        auto record = state->airdock->flight(*it);
        // The first queued flight whose bot is not flying is picked; a flight whose record is
        // missing is picked as well and dropped below.
        if (!record || !busy.contains(record->bot_id)) break;
      }
      if (it == runs.queue.end()) return;
      std::string picked = *it;
      runs.queue.erase(it);
      flight = state->airdock->flight(picked);
      // The entry has already been erased, so a missing or no-longer-queued flight simply
      // disappears from the queue and the loop tries again.
      if (!flight || flight->status != FlightStatus::queued) continue;
      std::lock_guard running(runs.running_mu);
      runs.running[picked] = RunningFlight{flight->bot_id, tx, ground};
    }
    // The task is spawned after both locks are released.
    io::spawn(ex, flight_task(state, std::move(*flight), std::move(rx), ground, settings), "airdock flight");
  }
}

boost::asio::awaitable<void> scheduler(std::shared_ptr<api::AppState> state, SchedulerSettings settings) {
  using clock = boost::asio::steady_timer::clock_type;
  const auto ex = co_await boost::asio::this_coro::executor;
  // The first deadline is now, so a tick runs at once when the scheduler starts.
  auto next_tick = clock::now();
  auto last_prune = clock::now();
  for (;;) {
    // A notify before the deadline returns true and only starts queued flights; reaching the
    // deadline returns false and runs a tick.
    const bool woken = co_await state->airdock_runs.scheduler.wait_until(next_tick);
    if (!woken) {
      // Ticks that fell due during a long pass follow at once, one after another.
      next_tick += settings.tick;
      const std::uint64_t now = engine_core::now_ms();
      co_await tick_pass(state, now);
      if (clock::now() - last_prune >= settings.prune_every) {
        last_prune = clock::now();
        // Pruning uses the same `now` as the tick that came before it.
        auto prune = [&] { state->airdock->prune(now); };
        try {
          co_await io::blocking(prune);
        } catch (const std::exception&) {
        }
      }
    }
    start_queued(state, ex, settings.flight);
  }
}

}  // namespace zorvelle_engine::airdock_api
