// The identities of the engine's own files: one walk, then the watched folders' news.
#include <engine_core/common/fd.hpp>
#include <engine_core/common/files.hpp>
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

// How many entries a folder that appears may hold to be walked at once, as its news is read.
constexpr std::size_t kNewFolderEntries = 512;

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

// Where a file system keeps no birth time, a note keeps the modification time, marked so the
// two never meet.
constexpr std::uint64_t kModifiedMark = 1ULL << 63;

std::uint64_t ns(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

std::uint64_t born_ns(const struct statx& stx) { return stx.stx_mask & STATX_BTIME ? ns(stx.stx_btime) : 0; }

FileTimes times_from(const struct statx& stx) {
  return FileTimes{born_ns(stx), ns(stx.stx_mtime) & ~kModifiedMark, true};
}

// A 32-bit digest of a time, never 0 (which stands for "unknown").
std::uint32_t digest(std::uint64_t time) {
  if (time == 0) return 0;
  std::uint64_t x = time;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  auto d = static_cast<std::uint32_t>(x);
  return d == 0 ? 1 : d;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME;

// Whether one of the names of `below` under `root` (which ends in "/") is a link.
bool link_below(const std::string& root, std::string_view below) {
  std::string path = root;
  for (std::size_t from = 0; from < below.size();) {
    auto to = below.find('/', from);
    if (to == std::string_view::npos) to = below.size();
    path.append(below.substr(from, to - from));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    path.push_back('/');
    from = to + 1;
  }
  return false;
}

}  // namespace

bool system_place(std::string_view real) {
  return inside(real, "/proc/") || inside(real, "/sys/") || inside(real, "/dev/");
}

Places Places::of(const fs::path& root, const std::vector<fs::path>& others) {
  Places out;
  out.root = as_prefix(root);
  for (const auto& p : others) out.others.push_back(as_prefix(p));
  for (auto folder : kScannedFolders) {
    out.open.push_back(out.root + std::string(folder) + "/");
    // A scanned folder kept on another disk (its own link, or one above it, as a moved studio
    // folder): the user's there too, unless it leads back into the engine's places. Resolved
    // only when a link stands on its way below the root: a look at each of its one or two names.
    if (!link_below(out.root, folder)) continue;
    if (auto real = resolved(fs::path(out.root) / folder)) {
      auto where = *real + "/";
      const bool lexically_open =
          std::ranges::any_of(out.open, [&](const std::string& o) { return inside(where, o); });
      if (where != out.open.back() && !system_place(where) && !out.root.starts_with(where) &&
          (!inside(where, out.root) || lexically_open) &&
          std::ranges::none_of(out.others, [&](const std::string& o) { return inside(where, o); }))
        out.open.push_back(std::move(where));
    }
  }
  return out;
}

bool Places::hold(std::string_view real) const {
  if (system_place(real)) return true;
  if (std::ranges::any_of(others, [&](const std::string& o) { return inside(real, o); })) return true;
  if (open_folder(real)) return false;
  return inside(real, root) ||
         std::ranges::any_of(linked, [&](const std::string& o) { return inside(real, o); });
}

bool Places::open_folder(std::string_view real) const {
  return std::ranges::any_of(open, [&](const std::string& o) { return inside(real, o); });
}

FileTimes times_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &stx) != 0) return {};
  return times_from(stx);
}

FileTimes times_of(const fs::path& p, ino_t ino) {
  struct statx stx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, kStatxMask, &stx) != 0 || stx.stx_ino != ino) return {};
  return times_from(stx);
}

std::size_t OwnIndex::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::uint64_t>()(k.first * 0x9e3779b97f4a7c15ULL ^ k.second);
}

OwnIndex::OwnIndex(fs::path root, std::vector<fs::path> others)
    : root_path_(std::move(root)), other_paths_(std::move(others)) {
  places_ = Places::of(root_path_, other_paths_);
  notes_ = places_.root + "engine/replaced";
  // The noted files count from the start, before any walk: they are not in the places.
  std::vector<std::pair<std::int64_t, std::string>> found;
  if (DIR* d = ::opendir(notes_.c_str())) {
    while (auto* ent = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        found.emplace_back(st.st_mtim.tv_sec, ent->d_name);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [at, name] : found) note_from_name(name, at);
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without a watch at all, only walks now and then see what others change.
  partial_.store(inotify_ < 0, std::memory_order_relaxed);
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

void OwnIndex::drop(Set& set, const Entry& e) {
  auto [from, to] = set.equal_range(Key{e.ino, e.dev});
  for (auto it = from; it != to; ++it)
    if (it->second == e.born) {
      set.erase(it);
      return;
    }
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
  try {
    walk_all();
  } catch (...) {
    // Out of memory mid-walk: what was found counts, and nobody waits for the walk forever.
    partial_.store(true, std::memory_order_relaxed);
    walk_failed();
  }
  lock.lock();
  build_state_ = 2;
  built_.store(true, std::memory_order_release);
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

std::vector<std::string> OwnIndex::linked_places() const {
  std::shared_lock lock(mu_);
  return places_.linked;
}

bool OwnIndex::walk_is_due() const {
  return walk_due_ || gone_ > std::max<std::uint64_t>(kMinGoneForWalk, base_.size() + added_.size());
}

void OwnIndex::walk_failed() {
  // Files the walk never reached are not known to be the user's: unsure until a whole walk
  // ends. Not walked again at once, which a lasting failure would turn into a busy loop.
  std::unique_lock lock(mu_);
  lost_news_ = true;
  walk_due_ = true;
}

bool OwnIndex::unsure() const { return lost_news_ || !pending_.empty() || walking_ > 0; }

void OwnIndex::walk_all() {
  auto places = Places::of(root_path_, other_paths_);
  std::uint64_t overflows_at_start = 0;
  {
    std::unique_lock lock(mu_);
    // What was found so far still counts until the new walk has ended.
    older_.merge(added_);
    added_.clear();
    // The links found before still count until this walk has found them again (or not).
    places.linked = std::move(places_.linked);
    places_ = places;
    relinked_.clear();
    rewalking_ = true;
    notes_ = places_.root + "engine/replaced";
    gone_ = 0;
    walk_due_ = false;
    pending_.clear();
    overflows_at_start = overflows_;
  }
  std::vector<Entry> found;
  std::vector<std::string> missing;
  partial_.store(inotify_ < 0, std::memory_order_relaxed);
  std::vector<std::string> tops{without_slash(places.root)};
  for (const auto& o : places.others) tops.push_back(without_slash(o));
  for (const auto& top : tops) {
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      missing.push_back(top + "/");
      continue;
    }
    walk(top, found);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::unique_lock lock(mu_);
  base_ = std::move(found);
  older_.clear();
  places_.linked = std::move(relinked_);
  relinked_.clear();
  rewalking_ = false;
  missing_ = std::move(missing);
  any_missing_.store(!missing_.empty(), std::memory_order_release);
  // News lost during this walk asks for another one.
  if (overflows_ == overflows_at_start) lost_news_ = false;
  ++walks_;
}

int OwnIndex::watch(const std::string& dir) {
  // Watched before it is listed: a file made meanwhile is in the listing or in the news.
  int wd = -1;
  if (inotify_ >= 0 && (wd = ::inotify_add_watch(inotify_, dir.c_str(), kWatchMask)) < 0 && errno != ENOENT &&
      errno != ENOTDIR)
    partial_.store(true, std::memory_order_relaxed);
  return wd;
}

OwnIndex::Listing OwnIndex::list(const std::string& dir, const Places& places, bool in_notes,
                                 std::size_t most) {
  Listing out;
  // Only links the person makes: one of the engine's folders or files moved elsewhere, right
  // below the data root. A link deeper down (one a runner could plant) leads nowhere of ours.
  const bool at_root = dir + "/" == places.root;
  files::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* d = fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr;
  if (!d) return out;
  fd.release();
  while (auto* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (out.entries == most) {
      out.cut = true;
      break;
    }
    ++out.entries;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    std::string child = dir + "/" + ent->d_name;
    if (type == DT_DIR) {
      if (!places.open_folder(child + "/")) out.folders.push_back(std::move(child));
    } else if (type == DT_REG) {
      struct statx stx {};
      if (::statx(::dirfd(d), ent->d_name, AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0 ||
          !S_ISREG(stx.stx_mode))
        continue;
      out.files.push_back(Found{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born_ns(stx)});
      if (in_notes) out.notes.emplace_back(name, stx.stx_mtime.tv_sec);
    } else if (type == DT_LNK && at_root && !places.open_folder(child)) {
      // A folder of the engine's moved to another disk, a settings file linked in: where it
      // leads is the engine's too.
      out.links.push_back(std::move(child));
    }
  }
  ::closedir(d);
  return out;
}

void OwnIndex::take_listing(Listing& listing, std::vector<std::string>& folders, std::vector<Entry>* out) {
  for (const auto& f : listing.files) {
    auto e = entry_of(f.dev, f.ino, f.born);
    if (out)
      out->push_back(e);
    else
      put(added_, e);
  }
  for (const auto& link : listing.links) add_link(link, &folders);
  for (const auto& [name, at] : listing.notes) note_from_name(name, at);
  for (auto& folder : listing.folders) folders.push_back(std::move(folder));
}

void OwnIndex::walk(const std::string& top, std::vector<Entry>& out) {
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    const int wd = watch(dir);
    Places places;
    bool in_notes = false;
    {
      std::unique_lock lock(mu_);
      // Known before the listing, so news drained meanwhile is not dropped as a stranger's.
      if (wd >= 0) dirs_[wd] = dir;
      places = places_;
      in_notes = dir == notes_;
    }
    auto listing = list(dir, places, in_notes);
    std::unique_lock lock(mu_);
    take_listing(listing, stack, &out);
    // News keeps coming during a long walk; taken in as it comes, it is never lost.
    if (news_waiting()) {
      budget_ = kNewFolderEntries;
      drain();
    }
  }
}

void OwnIndex::walk_new(const std::string& top) {
  // A folder just made is small: walked at once, under the lock, so no check meanwhile finds
  // its files unknown. What does not fit the budget (a big folder moved in) is the pump's.
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    if (budget_ == 0) {
      for (auto& dir : stack) pending_.push_back(std::move(dir));
      wake();
      return;
    }
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (const int wd = watch(dir); wd >= 0) dirs_[wd] = dir;
    auto listing = list(dir, places_, dir == notes_, budget_);
    budget_ -= listing.entries;
    if (listing.cut) {
      // The whole folder is the pump's, its subfolders with it.
      pending_.push_back(dir);
      listing.folders.clear();
      wake();
    }
    take_listing(listing, stack, nullptr);
  }
}

bool OwnIndex::note_from_name(std::string_view name, std::int64_t at) {
  // "<device>-<inode>-<birth>" or "<device>-<inode>-m<modified>", decimal.
  std::uint64_t v[3]{};
  const char* p = name.data();
  const char* end = name.data() + name.size();
  bool modified = false;
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && p != end && *p == 'm') {
      modified = true;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || (i < 2 ? (next == end || *next != '-') : next != end)) return false;
    p = next + 1;
  }
  // A note without any time would take every later file of its inode number: worthless.
  if (v[2] == 0) return false;
  const std::uint64_t time = modified ? (v[2] | kModifiedMark) : v[2];
  keep_note(Note{at, entry_of(static_cast<dev_t>(v[0]), static_cast<ino_t>(v[1]), time), std::string(name)});
  return true;
}

void OwnIndex::keep_note(Note note) {
  const Key key{note.entry.ino, note.entry.dev};
  auto [from, to] = replaced_.equal_range(key);
  if (std::any_of(from, to, [&](const auto& kv) { return kv.second == note.entry.born; })) return;
  put(replaced_, note.entry);
  notes_kept_.push_back(std::move(note));
  any_replaced_.store(true, std::memory_order_release);
  // The newest are kept: a link made long ago to a file rewritten since is the likeliest gone.
  while (notes_kept_.size() > kMaxNotes) {
    const auto& oldest = notes_kept_.front();
    drop(replaced_, oldest.entry);
    ::unlink((notes_ + "/" + oldest.name).c_str());
    notes_kept_.pop_front();
  }
}

void OwnIndex::note(const fs::path&, const struct ::stat& st, int fd) {
  const auto times = times_of(fd);
  if (!times.read) return;
  const std::string time = times.birth ? std::to_string(times.birth) : "m" + std::to_string(times.modified);
  const std::string name = fmt::format("{}-{}-{}", static_cast<std::uint64_t>(st.st_dev),
                                       static_cast<std::uint64_t>(st.st_ino), time);
  std::string folder;
  {
    std::shared_lock lock(mu_);
    folder = notes_;
  }
  // On disk before the name goes: a crash right after must not forget the file.
  if (!files::create_dirs(folder)) {
    files::Fd file(
        ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() >= 0) {
      ::fsync(file.get());
      files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() >= 0) ::fsync(dir.get());
    }
  }
  std::unique_lock lock(mu_);
  note_from_name(name, static_cast<std::int64_t>(::time(nullptr)));
}

bool OwnIndex::in_places(const fs::path& path) const {
  std::error_code ec;
  const auto lexical = fs::absolute(path, ec).lexically_normal().native();
  {
    std::shared_lock lock(mu_);
    if (places_.hold(lexical)) return true;
    // Under the data root or another place as written: judged there alone.
    if (inside(lexical, places_.root) ||
        std::ranges::any_of(places_.others, [&](const std::string& o) { return inside(lexical, o); }))
      return false;
  }
  // Written through another way to the same folder (a link above the data root).
  auto parent = resolved(path.parent_path());
  if (!parent) return false;
  std::shared_lock lock(mu_);
  return places_.hold(*parent + "/" + path.filename().native());
}

void OwnIndex::add_file(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0) return;
  if (S_ISREG(stx.stx_mode))
    put(added_, entry_of(makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born_ns(stx)));
  else if (S_ISLNK(stx.stx_mode) && fs::path(path).parent_path().native() + "/" == places_.root)
    add_link(path, nullptr);
}

void OwnIndex::add_link(const std::string& path, std::vector<std::string>* walk_now) {
  auto target = resolved(path);
  if (!target) return;
  const std::string to = *target, place = to + "/";
  // The system's places and the sealed ones, a folder the library scans, the data root itself
  // or anything above it (a link to the home folder would make every file of the user's the
  // engine's): nothing to add.
  if (system_place(to) || places_.open_folder(to) || inside(to, places_.root) ||
      places_.root.starts_with(place) ||
      std::ranges::any_of(places_.others, [&](const std::string& o) { return inside(to, o); }))
    return;
  const bool known = std::ranges::find(places_.linked, place) != places_.linked.end();
  if (!known && places_.linked.size() >= kMaxLinkedPlaces) return;
  if (!known) places_.linked.push_back(place);
  if (rewalking_ && std::ranges::find(relinked_, place) == relinked_.end()) relinked_.push_back(place);
  // Known and walked already, unless a whole walk is under way.
  if (known && !walk_now) return;
  struct statx stx {};
  if (::statx(AT_FDCWD, to.c_str(), 0, kStatxMask, &stx) != 0) return;
  if (S_ISDIR(stx.stx_mode)) {
    if (walk_now)
      walk_now->push_back(to);
    else
      walk_new(to);
  } else if (S_ISREG(stx.stx_mode)) {
    put(added_, entry_of(makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, born_ns(stx)));
  }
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
    if ((mask & (IN_CREATE | IN_MOVED_TO)) && !places_.open_folder(path + "/")) walk_new(path);
    return;
  }
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) ++gone_;
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    add_file(path);
    if (it->second == notes_) note_from_name(name, static_cast<std::int64_t>(::time(nullptr)));
  }
}

bool OwnIndex::news_waiting() const {
  int bytes = 0;
  // Asked under the lock that every drain takes whole: news already read is taken in already.
  return inotify_ >= 0 && ::ioctl(inotify_, FIONREAD, &bytes) == 0 && bytes > 0;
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

bool OwnIndex::missing_appeared() const {
  return std::ranges::any_of(missing_, [](const std::string& place) {
    struct stat st {};
    return ::lstat(without_slash(place).c_str(), &st) == 0;
  });
}

void OwnIndex::look_for_missing() {
  // A place made after the walk, by the engine or another program: walked from now on.
  for (auto it = missing_.begin(); it != missing_.end();) {
    struct stat st {};
    if (::lstat(without_slash(*it).c_str(), &st) == 0) {
      const auto place = without_slash(*it);
      it = missing_.erase(it);
      // One that appears as a link (kept among the person's dotfiles) is where it leads.
      if (S_ISLNK(st.st_mode))
        add_link(place, nullptr);
      else
        walk_new(place);
    } else {
      ++it;
    }
  }
  any_missing_.store(!missing_.empty(), std::memory_order_release);
}

void OwnIndex::pump() {
  if (wake_ >= 0) {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  bool walk_whole = false;
  {
    std::unique_lock lock(mu_);
    budget_ = kNewFolderEntries;
    drain();
    if (any_missing_.load(std::memory_order_relaxed)) look_for_missing();
    walk_whole = walk_is_due();
  }
  {
    std::lock_guard lock(build_mu_);
    // The first walk is build's; it wakes the pump again when it has ended.
    if (build_state_ != 2) return;
  }
  if (walk_whole) {
    try {
      walk_all();
    } catch (...) {
      walk_failed();
      throw;
    }
    return;
  }
  for (;;) {
    std::string dir;
    {
      std::unique_lock lock(mu_);
      if (pending_.empty()) break;
      dir = std::move(pending_.back());
      pending_.pop_back();
      // Until its files are in, a file not known may be one of them.
      ++walking_;
    }
    std::vector<Entry> found;
    try {
      walk(dir, found);
    } catch (...) {
      // Walked again later; until then its files are still unsure.
      std::unique_lock lock(mu_);
      pending_.push_back(std::move(dir));
      --walking_;
      throw;
    }
    std::unique_lock lock(mu_);
    for (const auto& e : found) put(added_, e);
    --walking_;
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

void OwnIndex::matches(dev_t dev, ino_t ino, bool all, bool linked, std::vector<std::uint32_t>& out) const {
  auto slot = std::ranges::find(devs_, dev);
  if (slot == devs_.end()) return;
  const Key key{static_cast<std::uint64_t>(ino), static_cast<std::uint32_t>(slot - devs_.begin())};
  // Where the file system keeps no birth time, an identity of a file gone since cannot be told
  // from the next file given its inode number: such identities count only for a file with more
  // than one name, never for the user's ordinary one. Noted files always carry a time.
  auto take = [&](std::uint32_t born) {
    if (born != 0 || linked) out.push_back(born);
  };
  auto from_set = [&](const Set& set) {
    auto [from, to] = set.equal_range(key);
    for (; from != to; ++from) take(from->second);
  };
  from_set(replaced_);
  if (!all) return;
  auto it = std::lower_bound(base_.begin(), base_.end(), Entry{key.first, key.second, 0});
  for (; it != base_.end() && it->ino == key.first && it->dev == key.second; ++it) take(it->born);
  from_set(older_);
  from_set(added_);
}

bool OwnIndex::holds(const struct ::stat& st, const std::function<FileTimes()>& times, bool fresh) {
  if (!S_ISREG(st.st_mode)) return false;
  const bool linked = st.st_nlink > 1;
  if (linked) build();
  const bool walked = built();
  if (!walked && !any_replaced_.load(std::memory_order_acquire)) return false;
  std::vector<std::uint32_t> borns;
  bool news = false, appeared = false, doubt = false;
  {
    // Under the lock that every drain takes whole: news already read is already taken in.
    std::shared_lock lock(mu_);
    matches(st.st_dev, st.st_ino, walked, linked, borns);
    if (borns.empty() && walked) {
      news = (linked || fresh) && news_waiting();
      appeared = linked && any_missing_.load(std::memory_order_relaxed) && missing_appeared();
      doubt = linked && unsure();
    }
  }
  if (news || appeared) {
    // Not known: the news not taken in yet may name it (a file just made in the places), or a
    // place may have appeared since.
    std::unique_lock lock(mu_);
    budget_ = kNewFolderEntries;
    if (any_missing_.load(std::memory_order_relaxed)) look_for_missing();
    drain();
    matches(st.st_dev, st.st_ino, walked, linked, borns);
    doubt = linked && unsure();
  }
  // With news lost, or folders not walked yet, only the walk can tell: until then such a file
  // counts.
  if (borns.empty()) return doubt;
  if (std::ranges::find(borns, 0u) != borns.end()) return true;
  const auto mine = times();
  // A file whose times cannot be read cannot be told from the noted one: it counts.
  if (!mine.read) return true;
  const auto by_birth = digest(mine.birth), by_modified = digest(mine.modified | kModifiedMark);
  return std::ranges::any_of(
      borns, [&](std::uint32_t b) { return (by_birth && b == by_birth) || b == by_modified; });
}

bool OwnIndex::losing(const fs::path& path, const struct ::stat& st, int fd) {
  if (!in_places(path)) return false;
  // Another name now: noted before the name goes.
  if (st.st_nlink > 1) note(path, st, fd);
  return true;
}

void OwnIndex::lost(const fs::path& path, const struct ::stat& st, int fd, bool gone, unsigned long names) {
  // Another name made in the instant before the change: noted now (one there before was
  // noted by `losing`).
  if (gone && names > 0 && st.st_nlink == 1) note(path, st, fd);
}

void OwnIndex::replaced(const fs::path& path) {
  if (!in_places(path)) return;
  // Known at once, whatever the news says and when.
  std::error_code ec;
  const auto p = fs::absolute(path, ec).lexically_normal().native();
  if (ec) return;
  std::unique_lock lock(mu_);
  budget_ = kNewFolderEntries;
  add_file(p);
  if (any_missing_.load(std::memory_order_relaxed)) look_for_missing();
}

OwnIndex::Figures OwnIndex::figures() const {
  std::shared_lock lock(mu_);
  return Figures{base_.size() + older_.size() + added_.size(), dirs_.size(), replaced_.size(), walks_};
}

}  // namespace engine_core::library
