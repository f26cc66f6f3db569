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

// The file's text: members in declaration order, absent ones left out. A watched folder's
// seen names are kept in a file of their own (`seen_file`), which "folderSeen" names, so that
// state.json stays small whatever the folders hold.
std::string bot_state_text(const BotState& state);
// An object, or an array of the seven members in order; nothing when any rule is broken.
// "folderSeen" gives a folder's names inline (as earlier engines wrote them) or the name of
// their file; such folders get an empty set here and are listed in `in_files`.
std::optional<BotState> parse_bot_state(std::string_view text, std::set<std::string>* in_files = nullptr);

// "Could not save: {}" on failure.
plan::Status write_bot_state(const std::filesystem::path& path, const BotState& state);
// `<root>/bots/<bot id>/state.json`.
plan::Status save_bot_state(const std::filesystem::path& root, std::string_view bot_id,
                            const BotState& state);

// The seen names of one watched folder: `seen/<hash of the path>.json` in the bot's folder,
// holding the folder's path and its names in byte order.
std::string seen_file_name(std::string_view folder);
std::string seen_text(std::string_view folder, const std::set<std::string>& names);
// Nothing when the text is not such a file of this folder.
std::optional<std::set<std::string>> parse_seen(std::string_view text, std::string_view folder);

// state.json of a bot's folder with its folders' seen files read in; nothing when state.json
// does not read (it is then set aside). A seen file that does not read is set aside too, and
// its folder left out of "folderSeen" and listed in `unread`.
std::optional<BotState> load_bot_state(const std::filesystem::path& bot_dir,
                                       std::vector<std::string>* unread = nullptr);

struct FolderFile {
  std::string name;
  std::uint64_t size = 0;
};

// Regular files only (links are not followed), names decoded lossily, hidden and "~$" lock
// files skipped, names that `pattern` accepts; in the folder's own order. A folder that
// cannot be read gives none.
std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder, std::string_view pattern);

// The same, or nothing when the folder cannot be read (which says nothing of its files).
std::optional<std::vector<FolderFile>> read_folder_files(const std::filesystem::path& folder,
                                                         std::string_view pattern);
// The same, of a folder already open (and left open).
std::optional<std::vector<FolderFile>> read_open_folder(int folder_fd, std::string_view pattern);

// Makes the seen names fit the plan's watched folders: folders no longer watched are
// dropped, a newly watched one starts with every name in it now.
void baseline_folders(const plan::FlightPlan& plan, BotState& state);

}  // namespace engine_core::airdock
