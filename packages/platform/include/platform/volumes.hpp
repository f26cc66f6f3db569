#pragma once
// The mounted volumes with their size and free space. Stands in for the macOS
// system-information reader; on Linux the mount table (/proc/self/mountinfo) and statvfs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

class SystemVolumes {
 public:
  virtual ~SystemVolumes() = default;
  // The browsable local volumes in the system's order; never fails.
  virtual std::vector<Volume> list() const = 0;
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

 private:
  mutable std::mutex mu_;
  std::vector<Volume> volumes_;
};

// The process's volume reader: ProcVolumes unless replaced (tests).
std::shared_ptr<const SystemVolumes> system_volumes();
// Replaces it (tests); nullptr brings the system's back.
void set_system_volumes(std::shared_ptr<const SystemVolumes> volumes);

}  // namespace platform
