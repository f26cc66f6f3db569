#pragma once
// A bot's state beside its plan: launched or not, schedule progress, failures in a row, why
// Zor grounded it, and the files of its watched folders already seen. Kept in state.json.
#include <engine_core/airdock/plan.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::airdock {

// Files of a watched folder a scan looks at: those seen already first, then new ones in name
// order; the rest are neither handed out nor recorded until the folder holds fewer. Also the
// most seen names kept per folder (a looked-at file's name is never dropped, those of files gone
// are, smallest first). Ten folder triggers of this many names of up to 255 bytes, each written
// as up to six characters, keep state.json under the size its reader takes.
inline constexpr std::size_t kMaxSeenNames = 2000;

struct GroundedByZor {
  std::string reason;
  std::uint64_t at = 0;

  bool operator==(const GroundedByZor&) const = default;
};

struct BotState {
  bool launched = false;
  std::optional<std::uint64_t> launched_at;
  std::optional<std::uint64_t> last_scheduled_at;
  std::uint32_t consecutive_failures = 0;
  std::optional<GroundedByZor> grounded_by_zor;
  std::uint64_t created_at = 0;
  std::map<std::string, std::set<std::string>> folder_seen;  // folder path -> names, byte order

  bool operator==(const BotState&) const = default;
};

// The file's text: members in declaration order, absent ones left out.
std::string bot_state_text(const BotState& state);
// An object, or an array of the seven members in order; nothing when any rule is broken.
std::optional<BotState> parse_bot_state(std::string_view text);

// "Could not save: {}" on failure.
plan::Status write_bot_state(const std::filesystem::path& path, const BotState& state);
// `<root>/bots/<bot id>/state.json`.
plan::Status save_bot_state(const std::filesystem::path& root, std::string_view bot_id,
                            const BotState& state);

struct FolderFile {
  std::string name;
  std::uint64_t size = 0;
};

// Regular files only (links are not followed), names decoded lossily, hidden and "~$" lock
// files skipped, names that `pattern` accepts; in the folder's own order. A folder that
// cannot be read gives none.
std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder, std::string_view pattern);

// What a scan looks at of a folder's listing: at most kMaxSeenNames files, those in `seen` first,
// then the others in name order; left sorted by name. The answer is how many were left out.
std::size_t looked_at_files(std::vector<FolderFile>& files, const std::set<std::string>& seen);

// Makes the seen names fit the plan's watched folders: folders no longer watched are
// dropped, a newly watched one starts with (up to 5000 of) the names in it now.
void baseline_folders(const plan::FlightPlan& plan, BotState& state);

}  // namespace engine_core::airdock
