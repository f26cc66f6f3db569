/*
 * Spawns a program with its three standard streams joined to pipes, and wraps the parent's ends
 * for asio coroutines: a writer for the child's stdin and line readers for its stdout and stderr.
 * Spawner::run makes the pipes, hands the child's ends to spawn_process, closes them in the parent
 * and builds a PipedProcess from the PipedChild and the three streams. PipedChild::wait awaits the
 * exit, through a pidfd when one opens and by polling every 250 ms otherwise, then reaps the
 * child. A PipedChild that wait never reaped is killed and reaped from its destructor.
 */
#include <io/blocking.hpp>
#include <io/child_exit.hpp>
#include <io/orphans.hpp>
#include <io/piped_child.hpp>
#include <io/process.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace io {

namespace asio = boost::asio;
using boost::system::error_code;

// buf[begin, end) holds bytes read from the pipe but not yet handed out; a new read refills from
// index 0 only once that window is empty. eof is set by any read error, end of file included, and
// stays set.
struct LineReader::Impl {
  explicit Impl(asio::posix::stream_descriptor d) : pipe(std::move(d)) {}
  asio::posix::stream_descriptor pipe;
  std::array<char, 8192> buf{};
  std::size_t begin = 0, end = 0;  // unread bytes of buf
  bool eof = false;
};

struct PipeWriter::Impl {
  explicit Impl(asio::posix::stream_descriptor d) : pipe(std::move(d)) {}
  asio::posix::stream_descriptor pipe;
};

LineReader::LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

// Returns the next line without its line feed, keeping at most min(max_bytes, granted) bytes; the
// rest of an overlong line is still consumed but only counted in dropped. An unterminated last
// line is returned at EOF, and nullopt once nothing is left or when the reader was never opened.
asio::awaitable<std::optional<Line>> LineReader::next(std::size_t max_bytes, LineGrowth* growth) {
  if (!impl_) co_return std::nullopt;
  auto& s = *impl_;
  Line line;
  bool any = false;
  // With growth, the line may keep only what growth has granted, starting at free_bytes; without
  // it, max_bytes alone bounds it.
  std::size_t granted = growth ? growth->free_bytes : max_bytes;
  bool refused = false;
  for (;;) {
    if (s.begin < s.end) {
      any = true;
      const char* from = s.buf.data() + s.begin;
      std::size_t avail = s.end - s.begin;
      const void* lf = std::memchr(from, '\n', avail);
      std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : avail;
      std::size_t limit = std::min(max_bytes, granted);
      // For example, with limit 1000, max_bytes 8000, 900 bytes kept and 300 to take, it asks for
      // min(8000, max(2000, 1200)) = 2000. After one refusal (got < want) it asks no more, and the
      // line is cut at what was granted.
      if (growth && !refused && limit < max_bytes && line.text.size() + take > limit) {
        // Doubling keeps the copies of a growing line to about its own size.
        std::size_t want = std::min(max_bytes, std::max(limit * 2, line.text.size() + take));
        std::size_t got = co_await growth->grow(want);
        refused = got < want;
        granted = std::max(granted, got);
        line.text.reserve(std::min(granted, max_bytes));
        // Nothing was consumed, so the same buffered bytes are scanned again under the new limit.
        continue;
      }
      std::size_t room = limit > line.text.size() ? limit - line.text.size() : 0;
      std::size_t keep = std::min(take, room);
      line.text.append(from, keep);
      line.dropped += take - keep;
      // Dropped bytes are consumed too, so the next call starts after this line.
      s.begin += take;
      if (lf) {
        ++s.begin;  // the line feed
        co_return line;
      }
    }
    if (s.eof) {
      if (any) co_return line;
      co_return std::nullopt;
    }
    error_code ec;
    auto n =
        co_await s.pipe.async_read_some(asio::buffer(s.buf), asio::redirect_error(asio::use_awaitable, ec));
    s.begin = 0;
    s.end = n;
    // A failed read leaves no bytes to scan, and the loop then returns what it holds.
    if (ec) {
      s.eof = true;
      s.end = 0;
    }
  }
}

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

// Yields nullopt once every byte is written, otherwise the error's text.
asio::awaitable<std::optional<std::string>> PipeWriter::write(std::string_view bytes) {
  if (!impl_) co_return std::string("Bad file descriptor");
  error_code ec;
  co_await asio::async_write(impl_->pipe, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string(std::strerror(ec.value()));
  co_return std::nullopt;
}

namespace {

// Neither field is set for a status that is neither a normal exit nor a death by signal.
ExitStatus status_of(int st) {
  ExitStatus out;
  if (WIFEXITED(st))
    out.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    out.signal = WTERMSIG(st);
  return out;
}

// Reaps `pid` once it has ended; when it cannot be watched, at once (it has ended then).
void reap_when_exited(pid_t pid) {
  io::when_exited(pid, [pid] {
    int st = 0;
    while (reap_child(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

// The kill is followed by a reap in the background, so no zombie is left.
PipedChild::~PipedChild() {
  if (reaped_) return;
  // Not reaped, so the pid (and the group id) are still ours.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reap_when_exited(pid_);
}

std::optional<bool> PipedChild::has_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait().
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  return info.si_pid == pid_;
}

namespace {

// Blocks until `pid` has ended and reaps it.
struct Reap {
  pid_t pid;
  // Yields {0, status} once reap_child returns the pid, and {errno, 0} on any other failure than
  // EINTR.
  std::pair<int, int> operator()() const {
    int st = 0;
    for (;;) {
      auto r = reap_child(pid, &st, 0);
      if (r == pid) return {0, st};
      if (r < 0 && errno == EINTR) continue;
      return {errno, 0};
    }
  }
};

}  // namespace

asio::awaitable<ExitStatus> PipedChild::wait() {
  Reap reap{pid_};
  std::pair<int, int> reaped;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd >= 0) {
    // A pidfd turns readable when its process exits; the reap then returns at once.
    asio::posix::stream_descriptor watch(ex_, fd);
    error_code ec;
    co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ExitStatus failed;
      failed.wait_error = ec.message();
      co_return failed;
    }
    // The group goes with its leader, however the leader ended; before the reap, while its
    // id cannot be anyone else's.
    if (own_group_) ::kill(-pid_, SIGKILL);
    // The pidfd is readable, so the child has ended and this reap does not block.
    reaped = reap();
  } else {
    // No pidfd (an old kernel, or no descriptor left): look again every little while rather
    // than hold a pool thread for the child's whole life.
    asio::steady_timer look(ex_);
    // A nullopt from has_exited also ends the loop; reap then reports the error.
    while (has_exited() == false) {
      look.expires_after(std::chrono::milliseconds(250));
      error_code ec;
      co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ExitStatus failed;
        failed.wait_error = ec.message();
        co_return failed;
      }
    }
    if (own_group_) ::kill(-pid_, SIGKILL);
    reaped = reap();
  }
  // Set even when the reap failed, so the destructor never signals a pid that may now be someone
  // else's.
  reaped_ = true;
  if (reaped.first != 0) {
    ExitStatus failed;
    failed.wait_error = std::strerror(reaped.first);
    co_return failed;
  }
  co_return status_of(reaped.second);
}

struct Spawner {
  static std::expected<PipedProcess, std::string> run(const asio::any_io_executor& ex,
                                                      const PipedOptions& o) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {in, out, err})
        for (int k = 0; k < 2; ++k)
          if (p[k] >= 0) ::close(std::exchange(p[k], -1));
    };
    // Every end is close-on-exec: the child's ends reach it only through the descriptors
    // spawn_process places at 0, 1 and 2, and the parent's ends never reach it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      std::string e = std::strerror(errno);
      close_all();
      return std::unexpected(std::move(e));
    }
    SpawnOptions so;
    so.argv = o.argv;
    so.cwd = o.cwd;
    so.env_overrides = o.env_overrides;
    so.stdin_fd = in[0];
    so.stdout_fd = out[1];
    so.stderr_fd = err[1];
    so.new_process_group = o.own_process_group;
    // The child's ends are closed in the parent whether or not the spawn worked; otherwise the
    // readers would never see end of file after the child exits.
    auto child = spawn_process(so);
    ::close(std::exchange(in[0], -1));
    ::close(std::exchange(out[1], -1));
    ::close(std::exchange(err[1], -1));
    if (!child) {
      close_all();
      return std::unexpected(child.error());
    }
    PipedProcess p;
    p.child.reset(new PipedChild(ex, child->pid, o.own_process_group));
    p.in.impl_ =
        std::make_unique<PipeWriter::Impl>(asio::posix::stream_descriptor(ex, std::exchange(in[1], -1)));
    p.out.impl_ =
        std::make_unique<LineReader::Impl>(asio::posix::stream_descriptor(ex, std::exchange(out[0], -1)));
    p.err.impl_ =
        std::make_unique<LineReader::Impl>(asio::posix::stream_descriptor(ex, std::exchange(err[0], -1)));
    return p;
  }
};

std::expected<PipedProcess, std::string> spawn_piped(const asio::any_io_executor& ex,
                                                     const PipedOptions& opts) {
  return Spawner::run(ex, opts);
}

}  // namespace io
