// The identities of the engine's own files: one walk, then the watched folders' news.
#include <engine_core/common/fd.hpp>
#include <engine_core/library/library.hpp>
#include <engine_core/library/own_index.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::library {

namespace fs = std::filesystem;

namespace {

// What a watched folder tells: names that come and go, and the folder itself going.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A new whole walk once this many names went (or were replaced) beyond the files known: the
// identities of files gone only take memory (a freed inode number given to a new file is
// told apart by its birth time), so this bounds that memory, not correctness.
constexpr std::uint64_t kMinGoneForWalk = 10'000;

// A resolved folder with a "/" at its end, so that a prefix test means "inside".
std::string as_prefix(const fs::path& p) {
  // A place that does not exist yet is taken as written: nothing can resolve into it now.
  std::error_code ec;
  auto real = resolved(p);
  std::string out = real ? *real : fs::absolute(p, ec).lexically_normal().native();
  if (!out.ends_with('/')) out += '/';
  return out;
}

bool inside(std::string_view real, std::string_view prefix) {
  return real.starts_with(prefix) || (real.size() + 1 == prefix.size() && prefix.starts_with(real));
}

std::string without_slash(std::string s) {
  if (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

std::uint64_t born_ns(const struct statx& stx) {
  if (!(stx.stx_mask & STATX_BTIME) || stx.stx_btime.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec;
}

// A 32-bit digest of a birth time, never 0 (which stands for "unknown").
std::uint32_t digest(std::uint64_t born) {
  if (born == 0) return 0;
  std::uint64_t x = born;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  auto d = static_cast<std::uint32_t>(x);
  return d == 0 ? 1 : d;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_INO | STATX_BTIME;

}  // namespace

bool system_place(std::string_view real) {
  return inside(real, "/proc/") || inside(real, "/sys/") || inside(real, "/dev/");
}

Places Places::of(const fs::path& root, const std::vector<fs::path>& others) {
  Places out;
  out.root = as_prefix(root);
  for (auto folder : kScannedFolders) out.open.push_back(out.root + std::string(folder) + "/");
  for (const auto& p : others) out.others.push_back(as_prefix(p));
  return out;
}

bool Places::hold(std::string_view real) const {
  if (system_place(real)) return true;
  if (std::ranges::any_of(others, [&](const std::string& o) { return inside(real, o); })) return true;
  return inside(real, root) &&
         std::ranges::none_of(open, [&](const std::string& o) { return inside(real, o); });
}

bool Places::open_folder(std::string_view real) const {
  return std::ranges::any_of(open, [&](const std::string& o) { return inside(real, o); });
}

std::uint64_t birth_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) return 0;
  return born_ns(stx);
}

std::uint64_t birth_of(const fs::path& p, ino_t ino) {
  struct statx stx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0 || stx.stx_ino != ino) return 0;
  return born_ns(stx);
}

std::size_t OwnIndex::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::uint64_t>()(k.first * 0x9e3779b97f4a7c15ULL ^ k.second);
}

OwnIndex::OwnIndex(fs::path root, std::vector<fs::path> others)
    : root_path_(std::move(root)), other_paths_(std::move(others)) {
  places_ = Places::of(root_path_, other_paths_);
  notes_ = places_.root + "engine/replaced";
  // The replaced files count from the start, before any walk: they are not in the places.
  if (DIR* d = ::opendir(notes_.c_str())) {
    while (auto* ent = ::readdir(d)) note_from_name(ent->d_name);
    ::closedir(d);
  }
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {inotify_, wake_}) {
    if (fd < 0 || epoll_ < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
}

OwnIndex::~OwnIndex() {
  for (int fd : {epoll_, wake_, inotify_})
    if (fd >= 0) ::close(fd);
}

std::uint32_t OwnIndex::dev_slot(dev_t dev) {
  // Few devices ever hold the engine's places: a short list.
  for (std::size_t i = 0; i < devs_.size(); ++i)
    if (devs_[i] == dev) return static_cast<std::uint32_t>(i);
  devs_.push_back(dev);
  return static_cast<std::uint32_t>(devs_.size() - 1);
}

OwnIndex::Entry OwnIndex::entry_of(dev_t dev, ino_t ino, std::uint64_t born) {
  return Entry{static_cast<std::uint64_t>(ino), dev_slot(dev), digest(born)};
}

void OwnIndex::put(Set& set, const Entry& e) {
  const Key key{e.ino, e.dev};
  auto [from, to] = set.equal_range(key);
  if (std::none_of(from, to, [&](const auto& kv) { return kv.second == e.born; })) set.emplace(key, e.born);
}

void OwnIndex::wake() const {
  if (wake_ < 0) return;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void OwnIndex::build() {
  std::unique_lock lock(build_mu_);
  if (build_state_ == 2) return;
  if (build_state_ == 1) {
    built_cv_.wait(lock, [&] { return build_state_ == 2; });
    return;
  }
  build_state_ = 1;
  lock.unlock();
  walk_all();
  lock.lock();
  build_state_ = 2;
  built_cv_.notify_all();
  // What arrived during the walk (folders that appeared) is the pump's now.
  wake();
}

void OwnIndex::walk_again() {
  {
    std::unique_lock lock(mu_);
    walk_due_ = true;
  }
  wake();
}

bool OwnIndex::walk_is_due() const {
  return walk_due_ || gone_ > std::max<std::uint64_t>(kMinGoneForWalk, base_.size() + added_.size());
}

void OwnIndex::walk_all() {
  auto places = Places::of(root_path_, other_paths_);
  const std::string notes = places.root + "engine/replaced";
  std::uint64_t overflows_at_start = 0;
  {
    std::unique_lock lock(mu_);
    // What was found so far still counts until the new walk has ended.
    older_.merge(added_);
    added_.clear();
    places_ = places;
    notes_ = notes;
    gone_ = 0;
    walk_due_ = false;
    pending_.clear();
    overflows_at_start = overflows_;
  }
  std::vector<Entry> found;
  std::vector<std::string> missing;
  // Without a watch at all, only walks now and then see what others change.
  partial_.store(inotify_ < 0, std::memory_order_relaxed);
  std::vector<std::string> tops{without_slash(places.root)};
  for (const auto& o : places.others) tops.push_back(without_slash(o));
  for (const auto& top : tops) {
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      missing.push_back(top + "/");
      continue;
    }
    walk(top, places, notes, found);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::unique_lock lock(mu_);
  base_ = std::move(found);
  older_.clear();
  // News lost during this walk asks for another one.
  if (overflows_ == overflows_at_start) lost_news_ = false;
  missing_ = std::move(missing);
  any_missing_.store(!missing_.empty(), std::memory_order_release);
  ++walks_;
}

void OwnIndex::walk(const std::string& top, const Places& places, const std::string& notes,
                    std::vector<Entry>& out) {
  std::vector<std::string> stack{top};
  std::vector<Found> files;
  std::vector<std::string> names;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Watched before it is listed: a file made meanwhile is in the listing or in the news.
    int wd = inotify_ >= 0 ? ::inotify_add_watch(inotify_, dir.c_str(), kWatchMask) : -1;
    if (inotify_ >= 0 && wd < 0 && errno != ENOENT && errno != ENOTDIR)
      partial_.store(true, std::memory_order_relaxed);
    if (wd >= 0) {
      // Known before the listing, so news drained meanwhile is not dropped as a stranger's.
      std::unique_lock lock(mu_);
      dirs_[wd] = dir;
    }
    files.clear();
    names.clear();
    const bool in_notes = dir == notes;
    files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (DIR* d = fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr) {
      fd.release();
      while (auto* ent = ::readdir(d)) {
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = ent->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
          std::string child = dir + "/" + ent->d_name;
          if (!places.open_folder(child + "/")) stack.push_back(std::move(child));
        } else if (type == DT_REG) {
          struct statx stx {};
          if (::statx(::dirfd(d), ent->d_name, AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0 ||
              !S_ISREG(stx.stx_mode))
            continue;
          files.push_back(Found{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born_ns(stx)});
          if (in_notes) names.emplace_back(name);
        }
        // Links are not followed: where one leads is judged by its path.
      }
      ::closedir(d);
    }
    std::unique_lock lock(mu_);
    for (const auto& f : files) out.push_back(entry_of(f.dev, f.ino, f.born));
    for (const auto& n : names) note_from_name(n);
  }
}

void OwnIndex::note_from_name(std::string_view name) {
  // "<device>-<inode>-<birth>", decimal.
  std::uint64_t v[3]{};
  const char* p = name.data();
  const char* end = name.data() + name.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || (i < 2 ? (next == end || *next != '-') : next != end)) return;
    p = next + 1;
  }
  if (replaced_.size() >= kMaxNotes) return;
  put(replaced_, entry_of(static_cast<dev_t>(v[0]), static_cast<ino_t>(v[1]), v[2]));
  any_replaced_.store(true, std::memory_order_release);
}

void OwnIndex::add_file(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0 || !S_ISREG(stx.stx_mode))
    return;
  put(added_, entry_of(makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born_ns(stx)));
}

void OwnIndex::take_in(int wd, std::uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    // News was lost: only a new walk knows what the places hold now.
    walk_due_ = true;
    lost_news_ = true;
    ++overflows_;
    return;
  }
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  if (mask & IN_IGNORED) {
    dirs_.erase(it);
    return;
  }
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A whole place moved or went: where everything lies now is for a new walk to find. A
    // folder moved within the places is walked again where it arrived (below).
    const std::string dir = it->second + "/";
    if (dir == places_.root || std::ranges::find(places_.others, dir) != places_.others.end())
      walk_due_ = true;
    return;
  }
  if (name.empty()) return;
  std::string path = it->second + "/";
  path += name;
  if (mask & IN_ISDIR) {
    // Walked again where it arrived: watching a folder watched already only renames it.
    if ((mask & (IN_CREATE | IN_MOVED_TO)) && !places_.open_folder(path + "/"))
      pending_.push_back(std::move(path));
    return;
  }
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) ++gone_;
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    add_file(path);
    if (it->second == notes_) note_from_name(name);
  }
}

void OwnIndex::drain() {
  if (inotify_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    auto n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      take_in(ev->wd, ev->mask, ev->len ? std::string_view(ev->name) : std::string_view());
      p += sizeof(inotify_event) + ev->len;
    }
  }
  // A check that drained leaves the folders to walk to the pump.
  if (!pending_.empty() || walk_is_due()) wake();
}

void OwnIndex::pump() {
  if (wake_ >= 0) {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  bool walk_whole = false;
  {
    std::unique_lock lock(mu_);
    drain();
    walk_whole = walk_is_due();
  }
  {
    std::lock_guard lock(build_mu_);
    // The first walk is build's; it wakes the pump again when it has ended.
    if (build_state_ != 2) return;
  }
  if (walk_whole) {
    walk_all();
    return;
  }
  Places places;
  std::string notes;
  {
    std::shared_lock lock(mu_);
    places = places_;
    notes = notes_;
  }
  for (;;) {
    std::string dir;
    {
      std::unique_lock lock(mu_);
      if (pending_.empty()) break;
      dir = std::move(pending_.back());
      pending_.pop_back();
    }
    std::vector<Entry> found;
    walk(dir, places, notes, found);
    std::unique_lock lock(mu_);
    for (const auto& e : found) put(added_, e);
  }
  // Folded into the sorted list once it is large, so the hash set stays small.
  std::unique_lock lock(mu_);
  if (added_.size() > std::max<std::size_t>(4096, base_.size() / 8)) {
    std::vector<Entry> more;
    more.reserve(added_.size());
    for (const auto& [key, born] : added_) more.push_back(Entry{key.first, key.second, born});
    std::sort(more.begin(), more.end());
    std::vector<Entry> merged;
    merged.reserve(base_.size() + more.size());
    std::merge(base_.begin(), base_.end(), more.begin(), more.end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    base_ = std::move(merged);
    added_.clear();
  }
}

void OwnIndex::matches(dev_t dev, ino_t ino, bool linked, std::vector<std::uint32_t>& out) const {
  auto slot = std::ranges::find(devs_, dev);
  if (slot == devs_.end()) return;
  const Key key{static_cast<std::uint64_t>(ino), static_cast<std::uint32_t>(slot - devs_.begin())};
  auto from_set = [&](const Set& set) {
    auto [from, to] = set.equal_range(key);
    for (; from != to; ++from) out.push_back(from->second);
  };
  from_set(replaced_);
  if (!linked) return;
  auto it = std::lower_bound(base_.begin(), base_.end(), Entry{key.first, key.second, 0});
  for (; it != base_.end() && it->ino == key.first && it->dev == key.second; ++it) out.push_back(it->born);
  from_set(older_);
  from_set(added_);
}

bool OwnIndex::news_waiting() const {
  int bytes = 0;
  // Asked under the shared lock: checks of files nobody knows go on side by side without news.
  return inotify_ >= 0 && ::ioctl(inotify_, FIONREAD, &bytes) == 0 && bytes > 0;
}

bool OwnIndex::holds(const struct ::stat& st, const std::function<std::uint64_t()>& birth) {
  if (!S_ISREG(st.st_mode)) return false;
  const bool linked = st.st_nlink > 1;
  if (!linked && !any_replaced_.load(std::memory_order_acquire)) return false;
  if (linked) build();
  std::vector<std::uint32_t> borns;
  bool news = false, lost = false;
  {
    // Under the lock that every drain takes whole: news already read is already taken in.
    std::shared_lock lock(mu_);
    matches(st.st_dev, st.st_ino, linked, borns);
    if (borns.empty() && linked) {
      news = news_waiting();
      lost = lost_news_;
    }
  }
  if (news) {
    // Not known: the news not taken in yet may name it (a file just made in the places).
    std::unique_lock lock(mu_);
    drain();
    matches(st.st_dev, st.st_ino, linked, borns);
    lost = lost_news_;
  }
  // With news lost, only the walk under way can tell: until it ends, such a file counts.
  if (borns.empty() && lost) return true;
  if (borns.empty()) return false;
  if (std::ranges::find(borns, 0u) != borns.end()) return true;
  const auto mine = digest(birth());
  // A file system that keeps no birth time cannot tell a new file from an old one: it counts.
  return mine == 0 || std::ranges::find(borns, mine) != borns.end();
}

void OwnIndex::replacing(const fs::path& path, const struct ::stat& old) {
  auto parent = resolved(path.parent_path());
  if (!parent) return;
  Places places;
  fs::path notes;
  {
    std::shared_lock lock(mu_);
    places = places_;
    notes = notes_;
  }
  if (!places.hold(*parent + "/" + path.filename().native())) return;
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0 ||
      stx.stx_ino != old.st_ino)
    return;
  const auto born = born_ns(stx);
  {
    std::unique_lock lock(mu_);
    if (replaced_.size() >= kMaxNotes) return;
    put(replaced_, entry_of(old.st_dev, old.st_ino, born));
    any_replaced_.store(true, std::memory_order_release);
  }
  // On disk before the rename: a crash right after it must not forget the old file.
  if (::mkdir(notes.c_str(), 0700) != 0 && errno != EEXIST) return;
  const auto note = notes / fmt::format("{}-{}-{}", static_cast<std::uint64_t>(old.st_dev),
                                        static_cast<std::uint64_t>(old.st_ino), born);
  files::Fd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  ::fsync(fd.get());
  files::Fd dir(::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void OwnIndex::replaced(const fs::path& path) {
  if (!any_missing_.load(std::memory_order_acquire)) return;
  // A place that was not there at the last walk has its first file: walked from now on.
  const auto p = path.lexically_normal().native();
  std::unique_lock lock(mu_);
  for (auto it = missing_.begin(); it != missing_.end(); ++it) {
    if (!p.starts_with(*it)) continue;
    add_file(p);
    pending_.push_back(without_slash(*it));
    missing_.erase(it);
    any_missing_.store(!missing_.empty(), std::memory_order_release);
    wake();
    return;
  }
}

OwnIndex::Figures OwnIndex::figures() const {
  std::shared_lock lock(mu_);
  return Figures{base_.size() + older_.size() + added_.size(), dirs_.size(), replaced_.size(), walks_};
}

}  // namespace engine_core::library
