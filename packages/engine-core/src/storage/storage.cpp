/*
 * Supports relocating the program's models, packs and runtime folders. It lists mounted drives,
 * maps a path to its drive and free space, and checks that a target folder is absolute, writable,
 * empty and not nested in its source. plan_move compares the current layout with the target's and
 * keeps each folder that differs and exists, with its size; bytes_to_carry counts only folders on
 * another device than the target, and check_space adds headroom to that figure. FileOps bundles
 * the rename and read calls so they can be replaced; copy_tree recreates a tree including its
 * links, Moved::finish deletes the sources of copied steps, and rollback undoes recorded steps in
 * reverse.
 */
#include <engine_core/storage/storage.hpp>

#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::storage {

namespace {

// Converts paths lossily to UTF-8, so any native path can go into a message or be compared with
// mount text.
std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string os_error(int e) { return std::strerror(e); }

using text::lower;

// Path components without empty or "." parts, so "a/b/", "a//b" and "a/./b" compare equal.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    // ".." is kept, so "a/../b" and "b" still differ: no lexical resolution happens.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// An error while checking counts as not existing, so an unreadable path is treated like a missing
// one and its parent is tried.
bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The text drive_for compares: the nearest existing parent made canonical.
std::string resolved_text(const fs::path& path) {
  fs::path p = path;
  // Walks up until something exists. For example, /data/new/folder with only /data present
  // resolves through /data, and canonical then follows any links in that existing part.
  for (;;) {
    if (exists_no_error(p)) break;
    auto parent = p.parent_path();
    // Reaching the root, or an empty parent for a relative path, without finding anything falls
    // back to the path as given.
    if (parent.empty() || parent == p) {
      p = path;
      break;
    }
    p = parent;
  }
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  // If canonicalisation fails, the existing parent is used as found.
  return path_text(ec ? p : canonical);
}

// Clamps at the largest uint64 instead of wrapping, so totals of huge trees can only over-report.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

// Keeps one entry per mount point and skips empty or read-only volumes. Only the root or a direct
// child of /Volumes/ is kept: "/Volumes/Disk" has two slashes, "/Volumes/Disk/sub" has three. An
// unnamed volume shows its mount text. The stable sort orders by name and keeps input order among
// equal names.
std::vector<Drive> drives_of(const std::vector<platform::Volume>& volumes) {
  std::vector<Drive> kept;
  for (const auto& v : volumes) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const Drive& d) { return d.mount == v.mount; });
    if (seen || v.total == 0 || v.read_only) continue;
    auto mount = path_text(v.mount);
    bool place =
        mount == "/" || (mount.starts_with("/Volumes/") && std::count(mount.begin(), mount.end(), '/') == 2);
    if (!place) continue;
    auto name = text::lossy_utf8(v.name);
    kept.push_back({name.empty() ? mount : name, v.mount, v.total, v.available, v.removable});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Drive& a, const Drive& b) { return a.name < b.name; });
  return kept;
}

std::vector<Drive> drives() { return drives_of(platform::system_volumes()->list()); }

// Compares case-insensitively, so the caller must pass p already lowercased. A match must end at a
// separator, so "/volumes/disk2" is not under "/volumes/disk". A mount ending in a separator, such
// as "/", matches any path it prefixes.
bool under_mount(std::string_view p, const fs::path& mount) {
  auto m = lower(path_text(mount));
  if (!p.starts_with(m)) return false;
  if (!m.empty() && (m.back() == '/' || m.back() == '\\')) return true;
  if (p.size() == m.size()) return true;
  return p[m.size()] == '/' || p[m.size()] == '\\';
}

std::optional<Drive> pick_drive(std::string_view path_text_in, const std::vector<Drive>& list) {
  std::string_view s = path_text_in;
  while (s.starts_with("\\\\?\\")) s.remove_prefix(4);
  auto p = lower(s);
  std::optional<Drive> best;
  std::size_t best_len = 0;
  for (const auto& d : list) {
    if (!under_mount(p, d.mount)) continue;
    auto len = path_text(d.mount).size();
    if (!best || len >= best_len) {
      best = d;
      best_len = len;
    }
  }
  return best;
}

// The drive list is fetched afresh on each call.
std::optional<Drive> drive_for(const fs::path& path) { return pick_drive(resolved_text(path), drives()); }

// The file system that holds a path answers first: a data folder on another file system
// than the listed drives' (a separate /home, a tmpfs) has its own free space. The drive
// list answers only when the system says nothing of the path.
std::optional<std::uint64_t> free_space(const fs::path& path) {
  if (auto space = platform::system_volumes()->space_at(path)) return space->available;
  auto d = drive_for(path);
  if (!d) return std::nullopt;
  return d->free;
}

// Device ids decide when the system reports both paths. Otherwise both must resolve to listed
// drives with the same mount, and an unknown drive on either side gives false.
bool same_drive(const fs::path& a, const fs::path& b) {
  auto volumes = platform::system_volumes();
  auto sa = volumes->space_at(a);
  auto sb = volumes->space_at(b);
  if (sa && sb) return sa->device == sb->device;
  auto da = drive_for(a);
  auto db = drive_for(b);
  return da && db && same_path(da->mount, db->mount);
}

// Walks iteratively with an explicit stack. lstat keeps links from being followed or counted, so a
// link to "/" adds nothing, and only regular files add bytes. Unreadable folders and entries are
// skipped, so the sum can fall short of the true size.
std::uint64_t dir_size(const fs::path& folder) {
  std::uint64_t sum = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    auto dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        pending.push_back(it->path());
      else if (S_ISREG(st.st_mode))
        sum = saturating_add(sum, static_cast<std::uint64_t>(st.st_size));
    }
  }
  return sum;
}

// Compares whole components, so "/a/bc" does not start with "/a/b", while "/a/b/" and "/a/b" count
// as equal prefixes.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = components(path);
  auto q = components(prefix);
  if (q.size() > p.size()) return false;
  // An absolute path never begins with a relative one, nor the other way round.
  if (path.is_absolute() != prefix.is_absolute()) return false;
  return std::equal(q.begin(), q.end(), p.begin());
}

// The comparison is lexical only: links are not resolved, so two spellings of one folder through a
// link compare unequal.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

// Requires an absolute path and creates it with any missing parents. It then proves writability by
// creating a test file, writing two bytes to it and closing it, and removes the file in either
// case. O_NOFOLLOW makes the open fail if the test name is a link. The first errno seen wins, and
// a short write with no errno is reported as EIO.
Status check_writable(const fs::path& folder) {
  const auto& raw = folder.native();
  if (raw.empty() || raw.front() != '/')
    return std::unexpected("Pick a full folder path, like /Users/you/Zorvelle.");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Could not create {}: {}", path_text(folder), ec.message()));
  auto test = folder / ".zorvelle-write-test";
  int fd = ::open(test.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    ssize_t n;
    // Retries only on EINTR; any other failure or a partial write counts as an error.
    do n = ::write(fd, "ok", 2);
    while (n < 0 && errno == EINTR);
    if (n != 2) err = n < 0 ? errno : EIO;
    if (::close(fd) != 0 && !err) err = errno;
  }
  if (err) {
    if (fd >= 0) ::unlink(test.c_str());
    return std::unexpected(fmt::format("Zorvelle cannot write to {}: {}", path_text(folder), os_error(err)));
  }
  ::unlink(test.c_str());
  return {};
}

// Rejects a target nested in its source, or the reverse, by whole components. A target that cannot
// be opened as a folder, including a missing one, passes; only a folder with at least one entry
// fails.
Status check_targets(const Plan& plan) {
  for (const auto& m : plan) {
    if (starts_with_components(m.to, m.from) || starts_with_components(m.from, m.to))
      return std::unexpected("The new folder cannot be inside the current one (or the other way round).");
    std::error_code ec;
    fs::directory_iterator it(m.to, ec);
    if (!ec && it != fs::directory_iterator())
      return std::unexpected(fmt::format("{} already has files. Pick an empty folder.", path_text(m.to)));
  }
  return {};
}

// Compares the current layout with the target's item by item. An item whose path would not change,
// or whose current folder is missing or not a directory, is left out. items must stay in the same
// order as pairs. Sizes are measured here, walking each whole folder.
Plan plan_move(const std::optional<fs::path>& target) {
  auto now = paths::layout_for(paths::location());
  auto next = paths::layout_for(target);
  const std::pair<const fs::path*, const fs::path*> pairs[] = {
      {&now.models, &next.models}, {&now.packs, &next.packs}, {&now.runtime, &next.runtime}};
  static constexpr std::string_view items[] = {"models", "packs", "runtime"};
  Plan plan;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [from, to] = pairs[i];
    if (same_path(*from, *to)) continue;
    std::error_code ec;
    if (!fs::is_directory(*from, ec) || ec) continue;
    plan.push_back({*from, *to, std::string(items[i]), dir_size(*from)});
  }
  return plan;
}

// Only folders that must cross devices need room at the target; folders already on the target's
// device add nothing.
std::uint64_t bytes_to_carry(const Plan& plan, const fs::path& target) {
  std::uint64_t need = 0;
  for (const auto& m : plan)
    if (!same_drive(m.from, target)) need = saturating_add(need, m.bytes);
  return need;
}

// Passes when there is nothing to move or free space is unknown. Otherwise it needs need plus 2%
// plus 1 GiB: for 10,000,000,000 bytes that is 10,000,000,000 + 200,000,000 + 1,073,741,824 =
// 11,273,741,824. The message shows decimal gigabytes.
Status check_space(std::uint64_t need, std::optional<std::uint64_t> free) {
  if (need == 0 || !free) return {};
  constexpr std::uint64_t kGiB = 1'073'741'824;
  auto wanted = saturating_add(saturating_add(need, need / 50), kGiB);
  if (*free >= wanted) return {};
  return std::unexpected(fmt::format("Not enough space: {:.1f} GB to move, {:.1f} GB free there.",
                                     static_cast<double>(need) / 1e9, static_cast<double>(*free) / 1e9));
}

// ---- file work

FileOps FileOps::system() {
  // The default operations are a plain filesystem rename and a raw read that returns -1 and sets
  // errno on failure.
  return {[](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); },
          [](int fd, char* buf, std::size_t len) -> long { return ::read(fd, buf, len); }};
}

namespace {

// Owns one descriptor and closes it when it goes out of scope; copying is deleted so it is closed
// only once. A negative value means nothing is owned.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the source without following a final link and creates or truncates the destination with
// mode 0600. It then copies in kCopyBuffer chunks, reading through ops and retrying EINTR on both
// sides. Each chunk is written whole before on_chunk gets its size, and a zero-byte write is an
// error so the loop cannot spin. A read of 0 means end of file and success; a failure leaves a
// partial destination.
Status copy_file(const fs::path& src, const fs::path& dst, const std::function<void(std::uint64_t)>& on_chunk,
                 const FileOps& ops) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0)
    return std::unexpected(fmt::format("Could not read {}: {}", path_text(src), os_error(errno)));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0)
    return std::unexpected(fmt::format("Could not write {}: {}", path_text(dst), os_error(errno)));
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    long n = ops.read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Could not read {}: {}", path_text(src), os_error(errno)));
    }
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      auto w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        return std::unexpected(fmt::format("Could not write {}: {}", path_text(dst), os_error(errno)));
      if (w == 0)
        return std::unexpected(
            fmt::format("Could not write {}: failed to write whole buffer", path_text(dst)));
      done += static_cast<std::size_t>(w);
    }
    on_chunk(static_cast<std::uint64_t>(n));
  }
}

}  // namespace

// Creates the destination, then copies regular files, recurses into folders and recreates links as
// links; other entry kinds are skipped. The first failure returns at once and leaves what was
// already copied. An iteration error ends the loop and is reported after it.
Status copy_tree(const fs::path& from, const fs::path& to, const std::function<void(std::uint64_t)>& on_chunk,
                 const FileOps& ops) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(fmt::format("Could not create {}: {}", path_text(to), ec.message()));
  fs::directory_iterator it(from, ec), end;
  if (ec) return std::unexpected(fmt::format("Could not read {}: {}", path_text(from), ec.message()));
  for (; !ec && it != end; it.increment(ec)) {
    auto src = it->path();
    auto dst = to / src.filename();
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file(src, dst, on_chunk, ops); !r) return r;
    } else if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_tree(src, dst, on_chunk, ops); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      // Made again as a link: following one (say to "/") would copy whatever it names.
      std::error_code lec;
      auto target = fs::read_symlink(src, lec);
      if (!lec) fs::create_symlink(target, dst, lec);
      if (lec) return std::unexpected(fmt::format("Could not write {}: {}", path_text(dst), lec.message()));
    }
  }
  if (ec) return std::unexpected(fmt::format("Could not read {}: {}", path_text(from), ec.message()));
  return {};
}

// Errors are ignored, so a partly removed folder can remain.
void remove_tree(const fs::path& folder) noexcept {
  std::error_code ec;
  fs::remove_all(folder, ec);  // removes links themselves, never what they name
}

// Deleting the sources of copied steps leaves the copies as the only ones, so this must follow a
// completed move; renamed steps need nothing.
void Moved::finish() const noexcept {
  for (const auto& s : steps)
    if (s.kind == MoveStep::Kind::Copied) remove_tree(s.from);
}

// Reverse order undoes the last step first. A copied step deletes its copy and leaves the source
// intact; any other step is renamed back from to to from, with errors ignored.
void rollback(const Moved& moved, const FileOps& ops) noexcept {
  for (auto it = moved.steps.rbegin(); it != moved.steps.rend(); ++it) {
    if (it->kind == MoveStep::Kind::Copied) {
      remove_tree(it->to);
      continue;
    }
    try {
      std::error_code ec;
      ops.rename(it->to, it->from, ec);
    } catch (...) {
      // best effort: a folder that cannot go back stays at the target
    }
  }
}

}  // namespace engine_core::storage
