/*
 * Serves a regular file as a streamed response body. file_response opens or takes a descriptor,
 * refuses anything but a regular file, and hands the descriptor to FileBody, which closes it when
 * destroyed. prime reads the first piece eagerly, so a read failure becomes an error string before
 * any response exists. Later pieces are read with pread through io::blocking from next, and ready
 * tells the caller whether next can answer without touching the file.
 */
#include <http/file_body.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace http {

namespace asio = boost::asio;

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Owns fd_ and closes it exactly once in the destructor, which is why copying is deleted.
class FileBody final : public BodyStream {
 public:
  FileBody(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // Reads the first piece at once, so the head goes out together with it.
  void prime() {
    if (offset_ < length_) first_ = read_piece();
  }

  // True when a held first piece or the end can be returned without a read.
  bool ready() const override { return first_.has_value() || offset_ == length_; }

  asio::awaitable<std::optional<std::string>> next() override {
    if (first_) {
      auto piece = std::move(*first_);
      first_.reset();
      co_return piece;
    }
    // Checked after first_: a file smaller than one piece is read whole by prime, so offset_
    // already equals length_ while that piece still has to be returned.
    if (offset_ == length_) co_return std::nullopt;
    // The frame outlives the job (a cancelled wait still waits for its end), so `this` holds.
    auto read = [this] { return read_piece(); };
    co_return co_await io::blocking(read);
  }

 private:
  // The next piece; throws when the file cannot be read or ended early.
  std::string read_piece() {
    // The piece is kFilePiece bytes or the remainder, whichever is smaller. Callers check offset_
    // < length_, so the size is never zero.
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, length_ - offset_)), '\0');
    std::size_t got = 0;
    while (got < piece.size()) {
      // pread reads at an explicit offset and leaves the descriptor's position alone. offset_
      // grows after each partial read, so a retry continues where the last read stopped.
      auto n = ::pread(fd_, piece.data() + got, piece.size() - got, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("file read failed: " + os_error(errno));
      // An early end means the file shrank after fstat took its size.
      if (n == 0)
        throw std::runtime_error(fmt::format("the file ended after {} of {} bytes", offset_, length_));
      got += static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    return piece;
  }

  int fd_;
  std::uint64_t length_;
  // Bytes read so far; the next piece starts here.
  std::uint64_t offset_ = 0;
  std::optional<std::string> first_;
};

}  // namespace

std::expected<Response, std::string> file_response(const std::filesystem::path& path,
                                                   std::string content_type) {
  // Non-blocking open: a FIFO put in a file's place must not hold the thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  return file_response(fd, std::move(content_type));
}

// Takes ownership of fd: each error path closes it here, and on success FileBody closes it later.
std::expected<Response, std::string> file_response(int fd, std::string content_type) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  // The size is taken once and sent as the response length. A file that grows later is served only
  // up to this size; one that shrinks makes read_piece throw.
  auto length = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto body = std::make_shared<FileBody>(fd, length);
  try {
    body->prime();
  } catch (const std::exception& e) {
    // `body` is destroyed on return, closing the descriptor.
    return std::unexpected(std::string(e.what()));
  }
  auto res = Response::streamed(200, std::move(body), length);
  // An empty content_type leaves the header out.
  if (!content_type.empty()) res.headers.set("content-type", std::move(content_type));
  return res;
}

}  // namespace http
