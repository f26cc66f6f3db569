#include <platform/file_write.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::file_write {

namespace {

// Files that hold what the user may still want and could not be moved aside: no write
// replaces them. Kept per process; the stores reading them live as long.
struct Held {
  std::mutex mu;
  std::set<std::string> paths;
  std::atomic<bool> any{false};
};

Held& held() {
  static Held h;
  return h;
}

std::string key(const std::filesystem::path& path) { return path.lexically_normal().native(); }

// Moves `from` to `to` unless something is there already: 0, or the error number (EEXIST
// when `to` is taken). Nothing at `to` is ever replaced, whoever races for the name.
int move_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return detail::move_without_noreplace(from, to);
}

}  // namespace

namespace detail {

int move_without_noreplace(const char* from, const char* to) {
  // The new name is made first, which fails when it is taken, and only then is the old one
  // dropped.
  struct stat st {};
  if (::lstat(from, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // A folder renamed over an empty folder of our own replaces nothing of anyone's.
    if (::mkdir(to, 0700) != 0) return errno;
    if (::rename(from, to) == 0) return 0;
    int e = errno;
    ::rmdir(to);
    return e;
  }
  if (::linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return errno;
  if (::unlink(from) == 0) return 0;
  int e = errno;
  ::unlink(to);
  return e;
}

}  // namespace detail

namespace {

// 0 when `path` was moved to a set-aside name of its own (given in `kept_as`) or is not
// there, else the error number.
int move_to_bad(const std::filesystem::path& path, std::filesystem::path* kept_as = nullptr) {
  for (unsigned n = 1; n <= kMaxSetAsides; ++n) {
    const auto to = set_aside_name(path, n);
    int e = move_no_replace(path.c_str(), to.c_str());
    if (e == 0 && kept_as) *kept_as = to;
    if (e == 0 || e == ENOENT) return 0;
    if (e != EEXIST && e != ENOTEMPTY) return e;
  }
  return EEXIST;
}

// 0 when nothing keeps `path` from being written over.
int clear_to_write(const std::filesystem::path& path) {
  auto& h = held();
  if (!h.any.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(h.mu);
  auto it = h.paths.find(key(path));
  if (it == h.paths.end()) return 0;
  if (int e = move_to_bad(path)) return e;
  h.paths.erase(it);
  h.any.store(!h.paths.empty(), std::memory_order_release);
  return 0;
}

}  // namespace

namespace {
std::atomic<ReplaceWatch*> replace_watch{nullptr};
}  // namespace

void set_replace_watch(ReplaceWatch* watch) { replace_watch.store(watch, std::memory_order_release); }

NameLoss::NameLoss(const std::filesystem::path& path) : path_(path) {
  watch_ = replace_watch.load(std::memory_order_acquire);
  if (!watch_) return;
  // Held across the change: afterwards it tells how many names the old file kept. Opened
  // before it is looked at, so the identity noted is the descriptor's, whatever is renamed.
  fd_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  auto st = std::make_unique<struct ::stat>();
  if (fd_ < 0 || ::fstat(fd_, st.get()) != 0 || !S_ISREG(st->st_mode) || !watch_->losing(path, *st, fd_)) {
    watch_ = nullptr;
    return;
  }
  st_ = st.release();
}

NameLoss::~NameLoss() {
  if (!told_) done(false);
  if (fd_ >= 0) ::close(fd_);
  delete st_;
}

void NameLoss::done(bool gone, bool renamed) {
  if (told_) return;
  told_ = true;
  if (watch_) {
    struct ::stat now {};
    const unsigned long names = ::fstat(fd_, &now) == 0 ? static_cast<unsigned long>(now.st_nlink) : 0;
    watch_->lost(path_, *st_, fd_, gone, names);
  }
  if (renamed)
    if (auto* watch = replace_watch.load(std::memory_order_acquire)) watch->replaced(path_);
}

int remove_name(const std::filesystem::path& path) {
  NameLoss loss(path);
  if (::unlink(path.c_str()) != 0) return errno;
  loss.done(true);
  return 0;
}

std::filesystem::path set_aside_name(const std::filesystem::path& path, unsigned n) {
  auto name = path;
  name += n <= 1 ? std::string(".bad") : "." + std::to_string(n) + ".bad";
  return name;
}

int set_aside(const std::filesystem::path& path, std::filesystem::path* kept_as) {
  auto& h = held();
  std::lock_guard lock(h.mu);
  int e = move_to_bad(path, kept_as);
  if (e == 0) {
    h.paths.erase(key(path));
  } else {
    h.paths.insert(key(path));
  }
  h.any.store(!h.paths.empty(), std::memory_order_release);
  return e;
}

int open_fresh(const std::filesystem::path& tmp, unsigned mode) {
  // Another attempt only when something took the name between the removal and the open.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The creation mask may have taken bits away.
      ::fchmod(fd, mode);
      return fd;
    }
    if (errno != EEXIST) return -errno;
    // Removes a link itself, never its target.
    if (int e = remove_name(tmp); e != 0 && e != ENOENT) return -e;
  }
  return -EEXIST;
}

int write_fresh(const std::filesystem::path& tmp, std::string_view content, unsigned mode, bool sync) {
  int fd = open_fresh(tmp, mode);
  if (fd < 0) return -fd;
  const char* data = content.data();
  std::size_t left = content.size();
  int e = 0;
  while (left > 0) {
    auto n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (e == 0 && sync && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) (void)remove_name(tmp);
  return e;
}

int replace_whole(const std::filesystem::path& path, const std::filesystem::path& tmp,
                  std::string_view content, unsigned mode, bool sync) {
  if (int e = clear_to_write(path)) return e;
  if (int e = write_fresh(tmp, content, mode, sync)) return e;
  NameLoss loss(path);
  if (::rename(tmp.c_str(), path.c_str()) == 0) {
    loss.done(true, true);
    return 0;
  }
  int e = errno;
  (void)remove_name(tmp);
  return e;
}

void remove_leftover(const std::filesystem::path& tmp) {
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)remove_name(tmp);
  } else if (::rmdir(tmp.c_str()) != 0 && errno != ENOENT) {
    // A folder with something in it may hold what someone wants: kept, out of the way.
    (void)move_to_bad(tmp);
  }
}

void remove_leftover_tmp(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.ends_with(".tmp")) continue;
    remove_leftover(it->path());
  }
}

void make_private_dir(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
  ::close(fd);
}

}  // namespace platform::file_write
