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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace platform {
class SecretStore;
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

// `<root>/flights/<bot id>/<flight id>.json`.
std::filesystem::path flight_record_path(const std::filesystem::path& root, std::string_view bot_id,
                                         std::string_view flight_id);

class Airdock {
 public:
  struct Options {
    std::shared_ptr<platform::SecretStore> secrets;  // default: the process's secure storage
  };

  // Never fails: whatever cannot be read is left out. Flights left active by a stopped engine
  // are closed as failed, and old records pruned.
  static std::shared_ptr<Airdock> at(std::filesystem::path root, Options options = {});

  const std::filesystem::path& root() const { return root_; }
  vault::Vault& vault() const { return *vault_; }
  telegram::Telegram& telegram() const { return *telegram_; }

  // Validates, numbers and stamps the plan, writes its version file, plan.json and state.json.
  plan::Result<plan::FlightPlan> save(plan::FlightPlan plan);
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

 private:
  friend struct AirdockTestAccess;

  // One per bot's state.json: writes of it take turns, and a copy taken earlier than the
  // one already written is not written.
  struct StateFile {
    std::mutex mu;
    std::uint64_t written = 0;
  };

  Airdock(std::filesystem::path root, std::unique_ptr<vault::Vault> vault,
          std::unique_ptr<telegram::Telegram> telegram);

  // Under mu_: the ticket of a state copy taken now.
  std::uint64_t state_ticket_locked() { return ++state_tickets_; }
  plan::Status write_state(const std::string& id, const BotState& state, std::uint64_t ticket);
  std::shared_ptr<StateFile> state_file(const std::string& id);

  std::filesystem::path root_;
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
