/*
 * Lists mounted volumes with size, free space, label and removability, and finds the free space
 * behind any path. parse_mountinfo turns mountinfo text into MountEntry records and drops
 * kernel-view and network file system types. ProcVolumes::list reads the file, then adds statvfs
 * figures for each entry, a label found by matching the disk's by-label links, and a removable
 * flag from sysfs. ProcVolumes::space_at climbs to the nearest existing ancestor of a path.
 * FakeSystemVolumes::space_at answers from configured folders, choosing the deepest matching one.
 * system_volumes lazily creates one shared ProcVolumes under a mutex, and set_system_volumes can
 * replace it.
 */
#include <platform/volumes.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Kernel views and network shares: not volumes a user browses or keeps data on locally.
constexpr std::array<std::string_view, 29> kSkippedTypes = {
    "proc",       "sysfs",  "cgroup",   "cgroup2",   "devpts",    "mqueue",    "debugfs", "tracefs",
    "securityfs", "pstore", "bpf",      "configfs",  "fusectl",   "hugetlbfs", "autofs",  "binfmt_misc",
    "rpc_pipefs", "nsfs",   "efivarfs", "selinuxfs", "devtmpfs",  "nfs",       "nfs4",    "cifs",
    "smb3",       "smbfs",  "ceph",     "afs",       "fuse.sshfs"};

bool skipped_type(std::string_view type) {
  for (auto t : kSkippedTypes)
    if (t == type) return true;
  return false;
}

// mountinfo writes space, tab, line feed and backslash in paths as "\ooo".
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs a backslash plus three more characters. A shorter tail, or non-octal digits, is copied
    // as it is.
    if (s[i] == '\\' && s.size() - i >= 4) {
      auto d = [&](std::size_t k) { return s[i + k] >= '0' && s[i + k] <= '7'; };
      if (d(1) && d(2) && d(3)) {
        // Example: "\040" gives (0<<6)|(4<<3)|0 = 32, a space.
        out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// udev writes unsafe characters of labels as "\xHH".
std::string unescape_hex(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Example: "\x2f" gives 2*16+15 = 47, a slash.
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
      out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Only spaces separate fields. Runs of spaces collapse, so empty fields never appear.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    auto start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Matches whole comma-separated items only. For example, "rw,ro" with "ro" is true, while
// "rootcontext=x" is false.
bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    auto comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s;
  // Only the first line is read, which is enough for a one-value sysfs file.
  std::getline(in, s);
  return s;
}

// "0" is an internal disk; a partition's flag lives with its disk, one folder up.
bool removable_of(const fs::path& sys_root, const std::string& device) {
  auto dev = sys_root / "dev" / "block" / device;
  for (auto p : {dev / "removable", dev / ".." / "removable"}) {
    // The first flag file that can be read decides, and any value other than "0" counts as
    // removable.
    if (auto v = read_small(p)) return *v != "0";
  }
  // If neither file can be read, the device is treated as removable.
  return true;
}

std::string label_of(const fs::path& dev_root, const std::string& source) {
  // A source that is not an absolute path names no device node, so it gets no label.
  if (source.empty() || source.front() != '/') return {};
  std::error_code ec;
  auto target = fs::canonical(source, ec);
  if (ec) return {};
  // Each by-label link is resolved and compared with the resolved source. A listing error ends the
  // search with no label.
  for (fs::directory_iterator it(dev_root / "disk" / "by-label", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ec2;
    auto linked = fs::canonical(it->path(), ec2);
    if (!ec2 && linked == target) return unescape_hex(it->path().filename().string());
  }
  return {};
}

std::mutex g_volumes_mu;
std::shared_ptr<const SystemVolumes> g_volumes;

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // f[0] through f[5] are fixed fields. The optional fields vary in number, so the "-" separator
    // is searched for from index 6 onward.
    auto f = split_spaces(line);
    // id parent maj:min root mount options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Lines with no separator, or without both type and source after it, are skipped.
    if (dash + 2 >= f.size()) continue;
    MountEntry e;
    // Field 2 is major:minor, which removable_of looks up under dev/block.
    e.device = std::string(f[2]);
    e.mount = fs::path(unescape_octal(f[4]));
    e.fs_type = unescape_octal(f[dash + 1]);
    e.source = unescape_octal(f[dash + 2]);
    if (skipped_type(e.fs_type)) continue;
    // Read-only if either the per-mount options (field 5) or the super-block options after the
    // source include ro.
    e.read_only = has_option(f[5], "ro") || (dash + 3 < f.size() && has_option(f[dash + 3], "ro"));
    out.push_back(std::move(e));
  }
  return out;
}

ProcVolumes::ProcVolumes(fs::path mountinfo, fs::path sys_root, fs::path dev_root)
    : mountinfo_(std::move(mountinfo)), sys_root_(std::move(sys_root)), dev_root_(std::move(dev_root)) {}

std::vector<Volume> ProcVolumes::list() const {
  std::ifstream in(mountinfo_);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<Volume> out;
  for (auto& e : parse_mountinfo(ss.str())) {
    Volume v;
    v.mount = e.mount;
    v.read_only = e.read_only;
    struct statvfs st {};
    // If statvfs fails, the size fields keep their defaults and the volume is still listed.
    if (::statvfs(e.mount.c_str(), &st) == 0) {
      // Block counts are in f_frsize units. For example, 1000 blocks of 4096 bytes give 4,096,000
      // bytes.
      v.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      v.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      // The mounted file system's own read-only flag also counts, even when the listed options
      // said otherwise.
      if (st.f_flag & ST_RDONLY) v.read_only = true;
    }
    v.name = label_of(dev_root_, e.source);
    v.removable = removable_of(sys_root_, e.device);
    out.push_back(std::move(v));
  }
  return out;
}

// Climbs from path until stat succeeds, so a folder that does not exist yet reports the volume it
// would be created on. Returns nullopt if statvfs fails or the climb runs out of parents.
std::optional<PathSpace> ProcVolumes::space_at(const fs::path& path) const {
  fs::path p = path;
  for (;;) {
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(p.c_str(), &st) == 0) {
      if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
      // st_dev of the existing ancestor identifies the file system that holds it.
      return PathSpace{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
    }
    auto parent = p.parent_path();
    // The root's parent is itself, and a bare relative name has an empty parent, so either one
    // ends the climb.
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::optional<PathSpace> FakeSystemVolumes::space_at(const fs::path& path) const {
  std::lock_guard lock(mu_);
  std::optional<PathSpace> best;
  std::size_t best_parts = 0;
  for (const auto& [folder, space] : spaces_) {
    // Compares whole path components, so /data matches /data/x but not /database.
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    if (f != folder.end()) continue;
    auto parts = static_cast<std::size_t>(std::distance(folder.begin(), folder.end()));
    // The entry with the most components wins, and on a tie the later entry in iteration order
    // wins.
    if (!best || parts >= best_parts) {
      best = space;
      best_parts = parts;
    }
  }
  return best;
}

std::shared_ptr<const SystemVolumes> system_volumes() {
  std::lock_guard lock(g_volumes_mu);
  if (!g_volumes) g_volumes = std::make_shared<ProcVolumes>();
  return g_volumes;
}

void set_system_volumes(std::shared_ptr<const SystemVolumes> volumes) {
  std::lock_guard lock(g_volumes_mu);
  g_volumes = std::move(volumes);
}

}  // namespace platform
