/*
 * Tracks pack files on disk and the packs' saved state. A file is done when its size matches and
 * the ".sha256" marker beside it holds the expected digest; for an extracted file, the unpack
 * marker in its extract folder must hold it instead. ".part" files show downloads in progress.
 * packs.json holds the paused and accepted maps: it is written as ordered JSON through a temp file
 * and read back by the strict reader, and an unreadable file is set aside. Other helpers pick a
 * download mirror from the environment, search for the server binary and check running processes
 * for a legacy app.
 */
#include <engine_core/packs/files.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/storage/storage.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sys/stat.h>

#include "suffix.hpp"

namespace engine_core::packs {

namespace {

// Markers hold one digest; packs.json a handful of ids. Anything larger is not ours.
constexpr std::size_t kMarkerCap = 4096;
constexpr std::size_t kSavedCap = 1024 * 1024;

using detail::with_suffix;

// The marker's text, trimmed, against the digest; a missing, odd or non-UTF-8 marker is absent.
bool marker_matches(const fs::path& marker_file, std::string_view sha256) {
  auto text = files::read_regular(marker_file, kMarkerCap);
  if (!text || !text::valid_utf8(*text)) return false;
  return text::ascii_iequals(text::trim(*text), sha256);
}

// An error while checking counts as not a regular file.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path item_dir(const Item& item) { return paths::pack_dir(item.dir); }

fs::path file_path(const Item& item, const PackFile& file) {
  auto dir = item_dir(item);
  if (file.subdir) dir /= *file.subdir;
  return dir / file.name;
}

fs::path marker(const fs::path& file) { return with_suffix(file, ".sha256"); }

// Bytes already in the ".part" file, or 0 when that file does not exist or cannot be stat'ed.
std::uint64_t part_len(const fs::path& file) {
  struct stat st {};
  if (::stat(with_suffix(file, ".part").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The size is checked first, so a short or oversized file never has its marker read.
bool is_verified(const fs::path& path, const PackFile& file) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) != file.bytes) return false;
  return marker_matches(marker(path), file.sha256);
}

bool file_done(const Item& item, const PackFile& file) {
  // An extracted file is judged by the unpack marker in its extract folder, not by the archive
  // file.
  if (file.extract) return marker_matches(item_dir(item) / *file.extract / kUnpackMarker, file.sha256);
  return is_verified(file_path(item, file), file);
}

// True as soon as any file is finished, partly downloaded or verified in place.
bool any_file_started(const Item& item, std::span<const PackFile> files) {
  for (const auto& f : files) {
    auto path = file_path(item, f);
    if (file_done(item, f) || part_len(path) > 0 || is_verified(path, f)) return true;
  }
  return false;
}

// Removes the file, its marker and its ".part". Each removal ignores errors, so a missing piece
// does not stop the others.
void remove_file_set(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(marker(file), ec);
  fs::remove(with_suffix(file, ".part"), ec);
}

std::string download_url(const PackFile& file) {
  if (!file.url.starts_with(kReleaseBase)) return file.url;
  auto path = std::string_view(file.url).substr(kReleaseBase.size());
  const char* raw = std::getenv(std::string(kMirrorVariable).c_str());
  if (!raw || !text::valid_utf8(raw)) return file.url;
  auto base = text::trim(raw);
  if (base.empty()) return file.url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

// Looks for "sd-server" in folder first, then depth-first through subfolders up to depth levels
// down; depth 0 checks only folder itself. Folders or entries that cannot be read are skipped.
std::optional<fs::path> find_binary(const fs::path& folder, int depth) {
  auto candidate = folder / "sd-server";
  if (is_regular(candidate)) return candidate;
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec) || dec) continue;
    if (auto hit = find_binary(it->path(), depth - 1)) return hit;
  }
  return std::nullopt;
}

// Flags a process with the app's name (ASCII case-insensitive), unless its executable sits in the
// command-line tool's folder or in "cli" under "release". A match with no known executable path,
// or one sitting in a root or unnamed folder, counts as running.
bool legacy_app_among(const std::vector<process::ProcessInfo>& processes) {
  for (const auto& p : processes) {
    if (!text::ascii_iequals(text::lossy_utf8(p.name), "zorvelle")) continue;
    if (!p.exe) return true;
    auto folder = p.exe->parent_path();
    auto name = folder.filename();
    // A plain name: not empty, not the root, not "." or "..".
    if (folder.empty() || name.empty() || name == "." || name == ".." || folder == folder.root_path())
      return true;
    auto lowered = text::lower(text::lossy_utf8(name.native()));
    if (lowered == "zorvelle cli") continue;  // the product's command-line tool
    if (lowered == "cli" &&
        text::ascii_iequals(text::lossy_utf8(folder.parent_path().filename().native()), "release"))
      continue;  // a locally built command-line tool
    return true;
  }
  return false;
}

bool legacy_app_running() { return legacy_app_among(process::snapshot()); }

std::optional<std::uint64_t> free_bytes(const fs::path& path) { return storage::free_space(path); }

fs::path saved_path() { return paths::engine_dir() / "packs.json"; }

// Keys come out in insertion order with "paused" first. A pause with no variant is written as
// null, and invalid UTF-8 is replaced instead of failing the dump.
std::string saved_text(const Saved& saved) {
  nlohmann::ordered_json paused = nlohmann::ordered_json::object();
  for (const auto& [id, variant] : saved.paused) {
    if (variant)
      paused[id] = *variant;
    else
      paused[id] = nullptr;
  }
  nlohmann::ordered_json accepted = nlohmann::ordered_json::object();
  for (const auto& [id, url] : saved.accepted) accepted[id] = url;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["paused"] = std::move(paused);
  doc["accepted"] = std::move(accepted);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Read by the strict reader: the two maps in any order, each at most once.
active_model::strict::Status read_into(Saved& out, const active_model::strict::Node& n) {
  namespace strict = active_model::strict;
  // The order of known fixes the index the walk callback receives: 0 is "paused" and 1 is
  // "accepted".
  static constexpr std::string_view known[] = {"paused", "accepted"};
  if (n.type != strict::Node::Type::object) return strict::invalid_type(n, "struct Saved");
  // Filled into a local so that out stays untouched when any field fails.
  Saved s;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(s.paused, v);
    return strict::read_into(s.accepted, v);
  });
  if (!r) return r;
  out = std::move(s);
  return {};
}

// Any parse failure gives empty state and leaves the file alone.
Saved parse_saved(std::string_view text) {
  auto read = active_model::strict::read<Saved>(text);
  return read ? std::move(*read) : Saved{};
}

Saved load_saved() {
  const auto path = saved_path();
  // A missing file also falls through to set_aside_bad and gives empty state.
  if (auto text = files::read_regular(path, kSavedCap))
    if (auto read = active_model::strict::read<Saved>(*text)) return std::move(*read);
  // The next change would replace it, and with it the paused and accepted packs: keep it. When
  // it cannot be moved, it stays and store_saved refuses to replace it.
  (void)files::set_aside_bad(path);
  return {};
}

std::optional<std::string> store_saved(const Saved& saved) {
  auto failed = [](const std::string& why) { return fmt::format("Could not save the packs' state: {}", why); };
  // Errors from either step come back with the same prefix for the user; nothing is logged here.
  if (auto err = files::create_dirs(paths::engine_dir())) return failed(*err);
  // Through a temp file: a crash or a full disk mid-write must not empty the state.
  if (auto err = files::write_atomic(saved_path(), saved_text(saved), 0600)) return failed(*err);
  return std::nullopt;
}

}  // namespace engine_core::packs
