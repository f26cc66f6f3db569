#pragma once
// A child process whose standard input, output and error are pipes read and written on the
// event loop. The child leads a process group of its own (so its whole tree can be ended
// at once) and starts with only descriptors 0-2 open; the parent's pipe ends are
// close-on-exec. Write to a child that is gone only with SIGPIPE ignored (the engine does
// so at start-up): the write then fails with "Broken pipe".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace io {

struct PipedOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env_overrides;  // set on top of the engine's environment
  // Off: the child stays in the engine's group and only the child itself is killed when
  // its handle goes (its descendants are then the caller's to end).
  bool own_process_group = true;
};

// One line read from a pipe, without its line feed. `dropped` counts the bytes past the
// reader's limit that were read and thrown away.
struct Line {
  std::string text;
  std::size_t dropped = 0;
};

// Asked by a reader before a line keeps more than it may hold without asking, so that what
// many lines hold together can be bounded: grow(want) gives the size the line may now take
// in all, `want` or less (then the rest of the line is dropped and counted).
class LineGrowth {
 public:
  virtual ~LineGrowth() = default;
  virtual boost::asio::awaitable<std::size_t> grow(std::size_t want) = 0;
  std::size_t free_bytes = 0;  // what a line keeps without asking
};

class LineReader {
 public:
  LineReader();
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line with at most `max_bytes` kept; a last line without a line feed counts.
  // Nothing at the end of the stream or on a read error. With `growth`, a line past its free
  // bytes is read only as far as it grants (its text reserved to the grant, never more),
  // and nothing more is read from the pipe while it waits.
  boost::asio::awaitable<std::optional<Line>> next(std::size_t max_bytes, LineGrowth* growth = nullptr);

  struct Impl;

 private:
  friend struct Spawner;
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();  // closes the pipe

  // Writes every byte; the system's error text when it cannot. One write at a time.
  boost::asio::awaitable<std::optional<std::string>> write(std::string_view bytes);

  struct Impl;

 private:
  friend struct Spawner;
  std::unique_ptr<Impl> impl_;
};

// How a child ended: its exit code, the signal that ended it, or why waiting failed.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  std::string wait_error;
};

class PipedChild {
 public:
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // While the child still runs (it was never waited for), its group is killed and the
  // child is reaped in the background.
  ~PipedChild();

  pid_t pid() const { return pid_; }

  // Whether the child has exited, without reaping it (wait() still reaps it); nothing
  // when the system cannot tell.
  std::optional<bool> has_exited() const;

  // Waits on the event loop for the exit, without a blocking-pool thread, then reaps this
  // pid only. Call once.
  boost::asio::awaitable<ExitStatus> wait();

 private:
  friend struct Spawner;
  PipedChild(boost::asio::any_io_executor ex, pid_t pid, bool own_group)
      : ex_(std::move(ex)), pid_(pid), own_group_(own_group) {}
  boost::asio::any_io_executor ex_;
  pid_t pid_;
  bool own_group_;
  bool reaped_ = false;
};

struct PipedProcess {
  std::unique_ptr<PipedChild> child;
  PipeWriter in;
  LineReader out;
  LineReader err;
};

// Starts the child; the system's error text when it cannot (a missing program, a missing
// working folder). Its pipes are served by `ex`.
std::expected<PipedProcess, std::string> spawn_piped(const boost::asio::any_io_executor& ex,
                                                     const PipedOptions& opts);

}  // namespace io
