#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

namespace engine_core::files {

namespace fs = std::filesystem;

std::expected<std::string, ReadFailure> read_bounded(const fs::path& p, std::size_t max_bytes,
                                                     bool follow_links) {
  auto failed = [](std::string text, bool too_big = false) {
    return std::unexpected(ReadFailure{std::move(text), too_big});
  };
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failed(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed("not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return failed("it is too big", true);
  }
  // One byte past the limit is enough to know the file grew beyond it.
  const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    auto n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failed(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > max_bytes) return failed("it is too big", true);
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = read_bounded(p, std::numeric_limits<std::size_t>::max(), true);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> read_up_to(const fs::path& p, std::size_t max_bytes) {
  auto r = read_bounded(p, max_bytes, true);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> read_regular(const fs::path& p, std::size_t max_bytes) {
  auto r = read_bounded(p, max_bytes, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {
std::string os_error(int e) { return std::strerror(e); }
}  // namespace

namespace {

// Writes all of `content` to `fd`, syncs and closes it; the error text, if any.
std::optional<std::string> fill_and_close(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    auto n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  int sync_rc = ::fsync(fd);
  int sync_errno = errno;
  int close_rc = ::close(fd);
  if (sync_rc != 0 || close_rc != 0) return os_error(sync_rc != 0 ? sync_errno : errno);
  return std::nullopt;
}

std::optional<std::string> rename_into_place(const fs::path& tmp, const fs::path& p) {
  if (::rename(tmp.c_str(), p.c_str()) == 0) return std::nullopt;
  int e = errno;
  ::unlink(tmp.c_str());
  return os_error(e);
}

}  // namespace

std::optional<std::string> write_atomic(const fs::path& p, std::string_view content, unsigned mode) {
  auto tmp = p;
  tmp += ".tmp";
  return write_atomic_via(p, tmp, content, mode);
}

std::optional<std::string> write_atomic_via(const fs::path& p, const fs::path& tmp, std::string_view content,
                                            unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  // A leftover temp file keeps its old mode, and the creation mask may have taken bits away.
  ::fchmod(fd, mode);
  if (auto err = fill_and_close(fd, content)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return rename_into_place(tmp, p);
}

std::optional<std::string> write_atomic_shared(const fs::path& p, std::string_view content, unsigned mode) {
  // A sweeper may take a temp file in the moment between its creation and its lock (it
  // looks abandoned then); the rename then finds it gone, and the write starts over.
  for (int attempt = 0;; ++attempt) {
    fs::path tmp;
    try {
      tmp = p;
      auto name = random::uuid_v4_hex();
      name.insert(name.begin(), '.');
      name.append(".tmp");
      tmp += name;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
    auto err = fill_and_close(fd, content);
    if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) {
      int e = errno;
      err = os_error(e);
      if (e == ENOENT && attempt < 3) {
        ::close(held);
        continue;
      }
    }
    if (err) ::unlink(tmp.c_str());
    ::close(held);
    return err;
  }
}

bool remove_if_abandoned(const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool abandoned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Removed while the lock is held, so no writer can take this name back in between.
  if (abandoned) abandoned = ::unlink(tmp.c_str()) == 0;
  ::close(fd);
  return abandoned;
}

std::optional<std::string> create_dirs(const fs::path& p, unsigned mode) {
  if (p.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return os_error(ENOTDIR);
  }
  if (p.has_parent_path() && p.parent_path() != p)
    if (auto err = create_dirs(p.parent_path(), mode)) return err;
  if (::mkdir(p.c_str(), mode) == 0) {
    // The creation mask may have taken bits away.
    ::chmod(p.c_str(), mode);
    return std::nullopt;
  }
  if (errno != EEXIST) return os_error(errno);
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return std::nullopt;
}

}  // namespace engine_core::files
