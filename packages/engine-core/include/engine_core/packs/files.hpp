#pragma once
// Where pack files live, how a finished, checked file is told apart without reading it,
// where a file is downloaded from, and the saved pack state (packs.json). Every operation
// blocks on the file system and reports failure as false, nothing or zero.
#include <engine_core/host/process.hpp>
#include <engine_core/packs/manifest.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine_core::packs {

namespace fs = std::filesystem;

// The maker's release host; only its files follow ZORVELLE_PACK_MIRROR.
inline constexpr std::string_view kReleaseBase = "https://releases.zorvelle.com/";
inline constexpr std::string_view kMirrorVariable = "ZORVELLE_PACK_MIRROR";
inline constexpr std::string_view kUnpackMarker = ".zorvelle-pack";

fs::path item_dir(const Item& item);
fs::path file_path(const Item& item, const PackFile& file);
fs::path marker(const fs::path& file);  // file + ".sha256"
std::uint64_t part_len(const fs::path& file);
bool is_verified(const fs::path& path, const PackFile& file);
bool file_done(const Item& item, const PackFile& file);
bool any_file_started(const Item& item, std::span<const PackFile> files);
void remove_file_set(const fs::path& file);
std::string download_url(const PackFile& file);
// "sd-server" as a regular file in `folder` or up to `depth` folder levels below it.
std::optional<fs::path> find_binary(const fs::path& folder, int depth);
// Whether one of these processes is the older desktop app.
bool legacy_app_among(const std::vector<process::ProcessInfo>& processes);
bool legacy_app_running();
std::optional<std::uint64_t> free_bytes(const fs::path& path);

struct Saved {
  std::map<std::string, std::optional<std::string>> paused;  // item id -> variant id
  std::map<std::string, std::string> accepted;               // item id -> licence url
};

fs::path saved_path();  // packs.json in the engine folder
std::string saved_text(const Saved& saved);
// All or nothing: any fault gives the empty state.
Saved parse_saved(std::string_view text);
// packs.json; one that is there but does not read is set aside as packs.json.bad (when that
// fails it stays, and store_saved refuses to replace it).
Saved load_saved();
// Written whole through packs.json.tmp; on failure the old file stays and the answer says why.
std::optional<std::string> store_saved(const Saved& saved);

}  // namespace engine_core::packs
