#pragma once
// The Airdock store: every bot with its plan, saved versions and state, the index of flight
// records, the secret vault and the Telegram state, kept under one folder and mirrored in
// memory so lists and trigger decisions never touch the disk.
//
// Lock order: the store's mutex before the vault's, never the reverse.
#include <engine_core/airdock/bot_state.hpp>
#include <engine_core/airdock/flights.hpp>
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/telegram.hpp>
#include <engine_core/airdock/vault.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
class SecretStore;
}

namespace date {
class time_zone;
}

namespace engine_core::airdock {

inline constexpr std::size_t kMaxBots = 200;
inline constexpr std::uint32_t kKeptVersions = 50;
inline constexpr std::size_t kMaxFlightsPerBot = 500;
inline constexpr std::uint64_t kMaxFinishedAgeMs = 7'776'000'000;  // 90 days

struct Bot {
  BotState state;
  plan::FlightPlan plan;
};

struct VersionInfo {
  std::uint32_t version = 0;
  std::string name;
  std::uint64_t updated_at = 0;

  nlohmann::json to_value() const;
  bool operator==(const VersionInfo&) const = default;
};

// One bot as the Airdock API lists it.
struct BotRow {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t version = 0;
  std::uint64_t updated_at = 0;
  std::string state;  // "needs_you", "in_flight", "ready", "grounded_by_zor" or "grounded"
  bool launched = false;
  std::optional<GroundedByZor> grounded_by_zor;
  std::optional<std::uint64_t> next_flight_at;
  std::optional<flights::FlightBrief> last_flight;
  std::vector<std::string> missing_secrets;

  nlohmann::json to_value() const;
  bool operator==(const BotRow&) const = default;
};

// One scheduled flight to queue: "schedule" on time, "missed" late under "fly_once".
struct Due {
  std::string bot;
  std::string kind;
  std::uint64_t at = 0;

  bool operator==(const Due&) const = default;
};

// One new file in a watched folder for one bot.
struct FolderHit {
  std::string bot;
  std::string folder;  // as the trigger stores it
  std::string name;
  std::uint64_t size = 0;

  bool operator==(const FolderHit&) const = default;
};

// Either every secret a plan uses with its value, or the names missing, ascending.
using SecretsFor = std::variant<std::map<std::string, std::string>, std::vector<std::string>>;

// `<root>/flights/<bot id>/<flight id>.json`.
std::filesystem::path flight_record_path(const std::filesystem::path& root, std::string_view bot_id,
                                         std::string_view flight_id);

// Whether a bot may watch a folder that resolves to `real` (every link followed): the folder
// rules of the plan hold for it too, and it lies neither in one of the `sealed` places (as they
// resolve now), nor in one of the `linked` places (resolved, each ending in "/"), nor under
// /proc, /sys or /dev. Nothing, or the refusal's sentence.
plan::Status watched_place_allowed(std::string_view real, const std::vector<std::filesystem::path>& sealed,
                                   const std::vector<std::string>& linked = {});

class Airdock {
 public:
  struct Options {
    std::shared_ptr<platform::SecretStore> secrets;  // default: the process's secure storage
    std::function<void(std::string_view)> log;       // one line per note for the engine log
    // The engine's places no bot may watch, wherever they resolve (the data root, the secret
    // store); the store's own folder always counts.
    std::vector<std::filesystem::path> sealed;
    // More of them, found while the engine runs: where links in its places lead (resolved,
    // each ending in "/").
    std::function<std::vector<std::string>()> linked;
  };

  // Never fails: whatever cannot be read is left out. Flights left active by a stopped engine
  // are closed as failed, and old records pruned.
  static std::shared_ptr<Airdock> at(std::filesystem::path root, Options options = {});

  const std::filesystem::path& root() const { return root_; }
  vault::Vault& vault() const { return *vault_; }
  telegram::Telegram& telegram() const { return *telegram_; }

  // Validates, numbers and stamps the plan, writes its version file, state.json and plan.json;
  // when one cannot be written (`unsaved`), the bot stays as it was.
  plan::Changed<plan::FlightPlan> save(plan::FlightPlan plan);
  std::optional<plan::FlightPlan> plan(std::string_view id) const;
  std::optional<Bot> bot(std::string_view id) const;
  bool exists(std::string_view id) const;
  // Removes the bot from memory and its folders from disk.
  plan::Status remove(std::string_view id);
  // Newest first; none for an id that is not a bot id.
  std::vector<VersionInfo> versions(std::string_view id) const;
  std::optional<plan::FlightPlan> version(std::string_view id, std::uint32_t n) const;
  // Per bot the newest 500 records and no finished one older than 90 days stay.
  void prune(std::uint64_t now);

  std::filesystem::path bot_files_dir(std::string_view id) const;

  // Flights. A record is written before the tables change, so a failed write changes neither.
  plan::Result<flights::Flight> new_flight(const plan::FlightPlan& plan, flights::FlightMode mode,
                                           flights::FlightTrigger trigger);
  // `sync` false for the progress of a running flight, saved at every runner line: a crash
  // fails such a flight at the next opening anyway, so its last steps need not reach the disk.
  plan::Status put_flight(const flights::Flight& flight, bool sync = true);
  // Nothing for a malformed or unknown id, or a record file that is gone or unreadable.
  std::optional<flights::Flight> flight(std::string_view id) const;
  // Newest first, at most `limit`, of one bot when `bot_id` is given.
  std::vector<flights::FlightBrief> flights(std::optional<std::string_view> bot_id, std::size_t limit) const;
  // The bot's live flights of any status queued since the local midnight before `now`.
  std::size_t flights_today(std::string_view bot_id, std::uint64_t now) const;

  // Lifecycle. Launch checks the bot, its steps and its secrets, in that order. A state the
  // disk does not take is `unsaved`: a launch then changes nothing, a ground still grounds
  // the bot in memory.
  plan::Changed<void> launch(std::string_view id);
  plan::Changed<void> ground(std::string_view id);
  // After a live flight: none when it landed. Gives the reason when this result made Zor
  // ground the bot.
  std::optional<std::string> record_result(std::string_view id, const std::optional<std::string>& error);
  bool is_launched(std::string_view id) const;
  std::set<std::string> launched_ids() const;
  std::size_t launched_count() const;
  bool is_active(std::string_view id) const;
  // From the vault's index alone.
  std::vector<std::string> missing_secrets(const plan::FlightPlan& plan) const;
  // Reads secure storage; blocking, and done outside every lock.
  SecretsFor secrets_for(const plan::FlightPlan& plan) const;
  // Plans of the launched bots a bot event starts, never the sender's own, ascending id.
  std::vector<plan::FlightPlan> event_targets(std::string_view event, std::string_view sender) const;
  std::vector<plan::FlightPlan> telegram_targets(std::string_view chat, std::string_view text,
                                                 std::string_view bot_username) const;
  bool listens_to_telegram() const;

  // Triggers. At most one per bot, ascending id. `due` hands each slot out once and records it
  // in the bot's state; cron lines are read in `zone` (the machine's when null).
  std::vector<Due> due(std::uint64_t now, const date::time_zone* zone = nullptr);
  // Files that kept their size since the last scan and were not seen before; the name is
  // recorded as seen before it is handed out. Lists folders outside the lock, each only when
  // where it lands now may be watched.
  std::vector<FolderHit> folder_scan();
  // Whether a bot may watch the folder where it resolves now, every link followed as far as it
  // exists (watched_place_allowed); the save and the plan check ask it for each folder trigger,
  // after the plan's own rules.
  plan::Status watch_allowed(std::string_view folder) const;
  plan::Status watches_allowed(const plan::FlightPlan& plan) const;

  // Rows and counts, from memory.
  std::optional<std::pair<plan::FlightPlan, BotRow>> get(std::string_view id) const;
  std::vector<BotRow> list() const;
  nlohmann::json counts() const;

 private:
  friend struct AirdockTestAccess;
  friend struct FolderScanAccess;

  // One per bot's state.json: writes of it take turns, and a copy taken earlier than the
  // one already written is not written.
  struct StateFile {
    std::mutex mu;
    std::uint64_t written = 0;
    // Per watched folder, a digest of its seen file as last written; files left in `seen/`
    // by an earlier run are removed with the first write.
    std::map<std::string, std::size_t> seen;
    bool swept = false;
  };

  Airdock(std::filesystem::path root, std::unique_ptr<vault::Vault> vault,
          std::unique_ptr<telegram::Telegram> telegram, std::function<void(std::string_view)> log,
          std::vector<std::filesystem::path> sealed, std::function<std::vector<std::string>()> linked);
  std::vector<std::string> linked_places() const { return linked_ ? linked_() : std::vector<std::string>{}; }

  // Under mu_: the ticket of a state copy taken now.
  std::uint64_t state_ticket_locked() { return ++state_tickets_; }
  plan::Status write_state(const std::string& id, const BotState& state, std::uint64_t ticket);
  // Under mu_.
  BotRow bot_row(const Bot& bot) const;
  std::shared_ptr<StateFile> state_file(const std::string& id);

  std::filesystem::path root_;
  std::vector<std::filesystem::path> sealed_;  // the root among them
  std::function<std::vector<std::string>()> linked_;
  std::function<void(std::string_view)> log_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<telegram::Telegram> telegram_;

  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> folder_pending_;
  std::map<std::string, std::pair<std::string, flights::FlightStatus>> active_;
  std::map<std::string, Bot, std::less<>> bots_;
  std::map<std::string, flights::FlightBrief, std::less<>> flight_index_;
  std::uint64_t state_tickets_ = 0;

  std::mutex state_files_mu_;
  std::map<std::string, std::shared_ptr<StateFile>, std::less<>> state_files_;
};

}  // namespace engine_core::airdock
