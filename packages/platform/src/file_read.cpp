/*
 * Reads a regular file into a string under a byte limit: bounded opens the path without blocking
 * and, unless asked, without following a link, then passes the descriptor to bounded_fd, which
 * checks its type and size with fstat before reading it with pread. Failures carry the system's
 * error text and number, or a refusal with no number.
 */
#include <platform/file_read.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::file_read {

namespace {

std::unexpected<Failure> os_failure(int e) { return std::unexpected(Failure{std::strerror(e), e}); }

}  // namespace

bool Failure::missing() const { return error == ENOENT || error == ENOTDIR; }

bool Failure::passing() const {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
}

std::expected<std::string, Failure> bounded_fd(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure{"not a regular file"});
  const auto too_big = [] { return std::unexpected(Failure{"it is too big", 0, true}); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
  // One byte past the limit is enough to know the file grew beyond it.
  const std::size_t limit = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (out.size() < limit) {
    // Reading at offset out.size() starts from byte zero, whatever the descriptor's own position.
    auto n = ::pread(fd, buf, std::min(sizeof buf, limit - out.size()), static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // With max_bytes 10, a file that grew to 11 bytes yields 11 bytes under limit 11, so it is
  // refused as too big.
  if (out.size() > max_bytes) return too_big();
  return out;
}

std::expected<std::string, Failure> bounded(const std::filesystem::path& p, std::size_t max_bytes,
                                            bool follow_links) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return os_failure(errno);
  // The descriptor is closed whether the read succeeded or failed, and the result is passed on
  // unchanged.
  auto read = bounded_fd(fd, max_bytes);
  ::close(fd);
  return read;
}

}  // namespace platform::file_read
