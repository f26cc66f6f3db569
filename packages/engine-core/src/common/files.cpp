/*
 * Reading and whole-file replacement are handed to the platform layer, and this file adds folder
 * creation, a shared-writer path and conversion of error numbers to text. write_atomic_shared
 * writes each attempt to a randomly named temp file and renames it over the target. It holds an
 * exclusive flock on that file from just after creation until after the rename, and
 * remove_if_abandoned deletes a temp file only when it can take that lock. Each write that asks
 * for a sync bumps one process-wide counter, which flushes() reports.
 */
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <platform/file_write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <vector>

namespace engine_core::files {

namespace fs = std::filesystem;

std::expected<std::string, ReadFailure> read_bounded_fd(int fd, std::size_t max_bytes) {
  return platform::file_read::bounded_fd(fd, max_bytes);
}

std::expected<std::string, ReadFailure> read_bounded(const fs::path& p, std::size_t max_bytes,
                                                     bool follow_links) {
  return platform::file_read::bounded(p, max_bytes, follow_links);
}

// Reads with no size limit and follows symlinks; the failure's detail is dropped, leaving only
// nullopt.
std::optional<std::string> read_text(const fs::path& p) {
  auto r = read_bounded(p, std::numeric_limits<std::size_t>::max(), true);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Unlike read_text, this refuses to follow a symlink and stops at max_bytes; any failure again
// becomes nullopt.
std::optional<std::string> read_regular(const fs::path& p, std::size_t max_bytes) {
  auto r = read_bounded(p, max_bytes, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {

std::string os_error(int e) { return std::strerror(e); }

// Relaxed order is enough because the count is only read as a number and orders no other memory.
std::atomic<std::uint64_t> flush_count{0};

// Writes all of `content` to `fd`, syncs (when asked) and closes it; the error number, or 0.
int fill_and_close(int fd, std::string_view content, bool sync = true) {
  const char* data = content.data();
  std::size_t left = content.size();
  // write may take fewer bytes than asked, so the loop advances by what was written until nothing
  // is left; EINTR retries the same chunk.
  while (left > 0) {
    auto n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync) flush_count.fetch_add(1, std::memory_order_relaxed);
  int sync_rc = sync ? ::fsync(fd) : 0;
  // Captured before close, which may overwrite errno; an fsync error wins over a close error.
  int sync_errno = errno;
  int close_rc = ::close(fd);
  if (sync_rc != 0 || close_rc != 0) return sync_rc != 0 ? sync_errno : errno;
  return 0;
}

// The error number, or 0.
int write_whole(const fs::path& p, const fs::path& tmp, std::string_view content, unsigned mode,
                bool sync = true) {
  if (sync) flush_count.fetch_add(1, std::memory_order_relaxed);
  return platform::file_write::replace_whole(p, tmp, content, mode, sync);
}

// Creates a folder and its parents; the error number, or 0.
int make_dirs(const fs::path& p, unsigned mode) {
  // For "/a/b/c" with only "/a" present, the stat misses and the call recurses to "/a/b", and then
  // to "/a", which stats as a folder and returns 0. "/a/b" and then "/a/b/c" are then made from
  // the top down; the root's parent is itself, which ends the recursion.
  if (p.empty()) return 0;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (p.has_parent_path() && p.parent_path() != p)
    if (int e = make_dirs(p.parent_path(), mode)) return e;
  if (::mkdir(p.c_str(), mode) == 0) {
    // The creation mask may have taken bits away.
    ::chmod(p.c_str(), mode);
    return 0;
  }
  // EEXIST means something made the name between the stat and the mkdir; it is accepted only if it
  // is a folder.
  if (errno != EEXIST) return errno;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

std::optional<std::string> words_for(int e) {
  if (e == 0) return std::nullopt;
  return os_error(e);
}

}  // namespace

std::optional<std::string> write_atomic(const fs::path& p, std::string_view content, unsigned mode) {
  auto tmp = p;
  // The temp name is fixed, so two writers of the same path share it; write_atomic_shared picks a
  // fresh one for each attempt.
  tmp += ".tmp";
  return write_atomic_via(p, tmp, content, mode);
}

std::optional<std::string> write_atomic_unsynced(const fs::path& p, std::string_view content, unsigned mode) {
  auto tmp = p;
  tmp += ".tmp";
  return words_for(write_whole(p, tmp, content, mode, false));
}

std::optional<std::string> write_atomic_via(const fs::path& p, const fs::path& tmp, std::string_view content,
                                            unsigned mode, Sync sync) {
  return words_for(write_whole(p, tmp, content, mode, sync == Sync::yes));
}

std::uint64_t flushes() { return flush_count.load(std::memory_order_relaxed); }

std::optional<std::string> write_atomic_shared(const fs::path& p, std::string_view content, unsigned mode) {
  // A sweeper may take a temp file in the moment between its creation and its lock (it
  // looks abandoned then); the rename then finds it gone, and the write starts over.
  for (int attempt = 0;; ++attempt) {
    fs::path tmp;
    try {
      // For "/d/x.json" the temp becomes "/d/x.json.<32 hex digits>.tmp": the dot-prefixed name is
      // appended to the file name, so it lands beside the target.
      tmp = p;
      auto name = random::uuid_v4_hex();
      name.insert(name.begin(), '.');
      name.append(".tmp");
      tmp += name;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // O_EXCL makes creation fail rather than reuse a name already there, and O_NOFOLLOW refuses a
    // symlink at that name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);
    ::fchmod(fd, mode);
    // Held until the close, after the rename: the file is never seen unlocked under its
    // temporary name while its writer lives.
    int held = ::dup(fd);
    if (held < 0 || ::flock(held, LOCK_EX) != 0) {
      int e = errno;
      if (held >= 0) ::close(held);
      ::close(fd);
      ::unlink(tmp.c_str());
      return os_error(e);
    }
    // fill_and_close closes fd, so from here only the duplicate keeps the lock alive.
    auto err = words_for(fill_and_close(fd, content));
    platform::file_write::NameLoss loss(p);
    if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) {
      int e = errno;
      err = os_error(e);
      // ENOENT here means a sweeper removed the temp file; attempts 0 to 2 retry with a new name,
      // so at most four are made before the error is returned.
      if (e == ENOENT && attempt < 3) {
        ::close(held);
        continue;
      }
    }
    if (err)
      (void)platform::file_write::remove_name(tmp);
    else
      loss.done(true, true);
    ::close(held);
    return err;
  }
}

// Returns true only when the lock was taken without waiting and the name was then removed; a file
// still locked by a live writer, or one that cannot be opened, is left alone.
bool remove_if_abandoned(const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Removed while the lock is held, so no writer can take this name back in between.
  if (abandoned) abandoned = platform::file_write::remove_name(tmp) == 0;
  ::close(fd);
  return abandoned;
}

std::optional<std::string> create_dirs(const fs::path& p, unsigned mode) {
  return words_for(make_dirs(p, mode));
}

// Unlike the strerror-only messages from write_atomic and create_dirs, this appends the number, as
// "<strerror text> (os error N)".
std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::optional<std::string> set_aside_bad(const fs::path& p, fs::path* kept_as) {
  if (int e = platform::file_write::set_aside(p, kept_as)) return os_error_text(e);
  return std::nullopt;
}

std::optional<std::string> create_parent_dirs(const fs::path& p) {
  if (int e = p.has_parent_path() ? make_dirs(p.parent_path(), 0700) : 0) return os_error_text(e);
  return std::nullopt;
}

std::optional<std::string> save_whole(const fs::path& p, const fs::path& tmp, std::string_view content,
                                      unsigned mode) {
  // Folders come first, then the write; the first non-zero error number stops the chain and
  // becomes the message.
  int e = p.has_parent_path() ? make_dirs(p.parent_path(), 0700) : 0;
  if (e == 0) e = write_whole(p, tmp, content, mode);
  if (e == 0) return std::nullopt;
  return os_error_text(e);
}

}  // namespace engine_core::files
