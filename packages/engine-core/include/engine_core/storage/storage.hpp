#pragma once
// The drives, the sizes of the three bulky data folders (models, packs, runtime), and the
// plan and the file work of moving them to another location.
#include <engine_core/storage/moving.hpp>
#include <platform/volumes.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace engine_core::storage {

namespace fs = std::filesystem;

using Status = std::expected<void, std::string>;

struct Drive {
  std::string name;
  fs::path mount;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool removable = false;
};

struct PlannedMove {
  fs::path from;
  fs::path to;
  std::string item;  // "models", "packs" or "runtime"
  std::uint64_t bytes = 0;
};
using Plan = std::vector<PlannedMove>;

// The drives a user keeps data on: "/" and "/Volumes/<name>", sized, writable, each mount
// once; sorted by name bytes (stable).
std::vector<Drive> drives_of(const std::vector<platform::Volume>& volumes);
std::vector<Drive> drives();  // of platform::system_volumes()

// Whether the lower-cased path text lies under the mount point (compared lower-cased).
bool under_mount(std::string_view lower_path, const fs::path& mount);
// The drive of a prepared path text (leading "\\?\" dropped, lower-cased): the one
// with the longest mount text, a later one of equal length winning.
std::optional<Drive> pick_drive(std::string_view path_text, const std::vector<Drive>& drives);
std::optional<Drive> drive_for(const fs::path& path);
std::optional<std::uint64_t> free_space(const fs::path& path);
bool same_drive(const fs::path& a, const fs::path& b);

// Bytes of the regular files below the folder; links are never followed, what cannot be
// read counts 0, and the sum stops at the largest count instead of wrapping.
std::uint64_t dir_size(const fs::path& folder);

// `path` begins with `prefix`, whole components compared ("a/b/" equals "a/b").
bool starts_with_components(const fs::path& path, const fs::path& prefix);
bool same_path(const fs::path& a, const fs::path& b);

Status check_writable(const fs::path& folder);
Status check_targets(const Plan& plan);
// The folders that exist now and would move for the target (none: the data root).
Plan plan_move(const std::optional<fs::path>& target);
// Bytes of the plan that must be copied to reach `target` (entries not on its drive).
std::uint64_t bytes_to_carry(const Plan& plan, const fs::path& target);
// Room for `need` with 2 % and 1 GiB to spare; an unknown free figure passes.
Status check_space(std::uint64_t need, std::optional<std::uint64_t> free);

// ---- the move's file work (blocking)

// What the move does to files, replaceable so tests can make a rename or a read fail.
struct FileOps {
  std::function<void(const fs::path& from, const fs::path& to, std::error_code& ec)> rename;
  // read(2)'s contract: bytes read, 0 at the end, -1 with errno set.
  std::function<long(int fd, char* buf, std::size_t len)> read;
  static FileOps system();
};

inline constexpr std::size_t kCopyBuffer = 4 * 1024 * 1024;

// Copies regular files and folders; links are made again as links, never followed;
// other entries are left out. `on_chunk` gets the length of every chunk written.
Status copy_tree(const fs::path& from, const fs::path& to, const std::function<void(std::uint64_t)>& on_chunk,
                 const FileOps& ops = FileOps::system());

// Deletes a folder and everything in it without following links; errors ignored.
void remove_tree(const fs::path& folder) noexcept;

struct MoveStep {
  enum class Kind { Renamed, Copied };
  Kind kind;
  fs::path from;
  fs::path to;
};

struct Moved {
  std::vector<MoveStep> steps;
  // After the location was recorded: the sources of copies go; errors ignored.
  void finish() const noexcept;
};

// Undoes the steps, last first: renames back, deletes copies; errors ignored.
void rollback(const Moved& moved, const FileOps& ops = FileOps::system()) noexcept;

}  // namespace engine_core::storage
