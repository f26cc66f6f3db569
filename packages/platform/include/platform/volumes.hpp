#pragma once
// The mounted volumes with their size and free space. Stands in for the macOS
// system-information reader; on Linux the mount table (/proc/self/mountinfo) and statvfs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct Volume {
  std::string name;  // the volume's label; empty when it has none
  std::filesystem::path mount;
  std::uint64_t total = 0;      // 0 when the system gives none
  std::uint64_t available = 0;  // bytes the user may still write
  bool removable = true;        // also when the system does not say it is internal
  bool read_only = false;
};

// The file system that holds a path.
struct PathSpace {
  std::uint64_t device = 0;     // the same number for every path on one file system
  std::uint64_t available = 0;  // bytes the user may still write there
};

class SystemVolumes {
 public:
  virtual ~SystemVolumes() = default;
  // The browsable local volumes in the system's order; never fails.
  virtual std::vector<Volume> list() const = 0;
  // The file system of `path`, or of its nearest existing folder when it is not made yet;
  // nothing when the system does not say.
  virtual std::optional<PathSpace> space_at(const std::filesystem::path& path) const = 0;
};

// One line of a mountinfo file, as far as the volume list needs it.
struct MountEntry {
  std::filesystem::path mount;
  std::string fs_type;
  std::string source;
  std::string device;  // "major:minor"
  bool read_only = false;
};

// The lines of mountinfo text that name a browsable local file system, in file order
// (pseudo and network file systems are left out; octal escapes in paths decoded).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads a mountinfo file afresh on every call and asks statvfs for each mount.
class ProcVolumes final : public SystemVolumes {
 public:
  explicit ProcVolumes(std::filesystem::path mountinfo = "/proc/self/mountinfo",
                       std::filesystem::path sys_root = "/sys", std::filesystem::path dev_root = "/dev");
  std::vector<Volume> list() const override;
  // statvfs and stat of the path or its nearest existing parent.
  std::optional<PathSpace> space_at(const std::filesystem::path& path) const override;

 private:
  std::filesystem::path mountinfo_, sys_root_, dev_root_;
};

class FakeSystemVolumes final : public SystemVolumes {
 public:
  explicit FakeSystemVolumes(std::vector<Volume> volumes = {}) : volumes_(std::move(volumes)) {}
  std::vector<Volume> list() const override {
    std::lock_guard lock(mu_);
    return volumes_;
  }
  void set(std::vector<Volume> volumes) {
    std::lock_guard lock(mu_);
    volumes_ = std::move(volumes);
  }
  // The file system of every path under `folder` (the longest folder wins); paths under
  // none have nothing.
  void set_space(std::filesystem::path folder, PathSpace space) {
    std::lock_guard lock(mu_);
    spaces_.emplace_back(std::move(folder), space);
  }
  std::optional<PathSpace> space_at(const std::filesystem::path& path) const override;

 private:
  mutable std::mutex mu_;
  std::vector<Volume> volumes_;
  std::vector<std::pair<std::filesystem::path, PathSpace>> spaces_;
};

// The process's volume reader: ProcVolumes unless replaced (tests).
std::shared_ptr<const SystemVolumes> system_volumes();
// Replaces it (tests); nullptr brings the system's back.
void set_system_volumes(std::shared_ptr<const SystemVolumes> volumes);

}  // namespace platform
