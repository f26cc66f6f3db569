#pragma once
// The one way the engine reads a file it keeps: without waiting on it, without following a
// link unless asked, and never more than a bound, whatever is at the path.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace platform::file_read {

struct Failure {
  std::string text;      // the operating system's words, "not a regular file" or "it is too big"
  int error = 0;         // the error number of a failed open or read; 0 for a refused file
  bool too_big = false;  // it holds more than the limit

  // Nothing is at the path (or a folder on the way is missing).
  bool missing() const;
  // The failure says nothing of the file: the process is out of descriptors or memory.
  bool passing() const;
};

// The bytes of a regular file of at most `max_bytes`, opened O_RDONLY|O_NONBLOCK (and
// O_NOFOLLOW unless `follow_links`) and read from that descriptor after its fstat: a FIFO, a
// device, a folder or a bigger file is refused without waiting on it or reading it whole.
std::expected<std::string, Failure> bounded(const std::filesystem::path& p, std::size_t max_bytes,
                                            bool follow_links = false);

// As bounded, from a descriptor already open (and left open): the bytes of the regular file
// from its start, whatever the descriptor's position. Never reads more than `max_bytes` + 1
// bytes, whatever the size said (a file may grow while it is read).
std::expected<std::string, Failure> bounded_fd(int fd, std::size_t max_bytes);

}  // namespace platform::file_read
