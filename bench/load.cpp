/*
 * Generates keep-alive HTTP/1.1 load against a loopback port. run_load spawns one drive coroutine
 * per connection on a single io_context, runs it on several threads, and waits on a condition
 * variable until every coroutine has finished or the hard limit passes. Each drive writes its
 * request and any follow-ups, feeds the bytes it reads into an Answer parser until the answer is
 * complete, and records its timings in its own PerConnection. Shared holds the stop time, the
 * atomic count of requests started across all connections, and the count of coroutines still
 * running. After the threads are joined, the per-connection figures are merged into one
 * LoadResult.
 */
#include "load.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Case-insensitive substring test that compares bytes through tolower as unsigned char.
bool icontains(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// Reads one answer from the bytes as they come: its status, when its body began, its end.
class Answer {
 public:
  // Takes bytes of the connection; false when the answer cannot be understood.
  bool feed(std::string_view bytes, Clock::time_point now) {
    // buf_ keeps the bytes since the last compaction, and pos_ marks how far they are parsed. Each
    // state consumes from pos_ and then either moves on or returns true to wait for more bytes.
    buf_.append(bytes);
    for (;;) {
      switch (state_) {
        case State::head: {
          auto end = buf_.find("\r\n\r\n", pos_);
          if (end == std::string::npos) return true;
          std::string_view head(buf_.data() + pos_, end - pos_);
          // A status line needs at least "HTTP/1.x NNN" (12 characters). The code is the three
          // characters at offset 9: "HTTP/1.1 204 No Content" gives 204.
          if (head.size() < 12 || !head.starts_with("HTTP/1.")) return false;
          status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
          pos_ = end + 4;
          // Chunked is recognised only as a header line after the status line, compared without
          // case. Otherwise a length header is required, and an answer with neither counts as not
          // understood.
          if (icontains(head, "\r\ntransfer-encoding: chunked")) {
            state_ = State::chunk_size;
          } else {
            // Searching for "ontent-Length:" or "ontent-length:" matches the header with either
            // case of its first letter; 14 is the length of that text. A length of 0 completes the
            // answer at once.
            auto at = head.find("ontent-Length:");
            if (at == std::string_view::npos) at = head.find("ontent-length:");
            if (at == std::string_view::npos) return false;
            left_ = std::strtoull(head.data() + at + 14, nullptr, 10);
            state_ = left_ ? State::length_body : State::done;
          }
          break;
        }
        case State::length_body: {
          // Consumes as much of the body as has arrived, up to what remains. The first feed that
          // has any body bytes sets the first-byte time.
          auto take = std::min<std::size_t>(left_, buf_.size() - pos_);
          if (take == 0) return true;
          if (!first_) first_ = now;
          pos_ += take;
          left_ -= take;
          if (left_ == 0) state_ = State::done;
          break;
        }
        case State::chunk_size: {
          auto end = buf_.find("\r\n", pos_);
          if (end == std::string::npos) return true;
          // The size line is hex, and strtoull stops at a ';' extension or at the CRLF. For
          // example, "1a\r\n" gives 26 bytes of data. Size 0 is the last chunk and is followed by
          // trailers up to an empty line.
          left_ = std::strtoull(buf_.c_str() + pos_, nullptr, 16);
          pos_ = end + 2;
          state_ = left_ ? State::chunk_data : State::trailer;
          break;
        }
        case State::chunk_data: {
          auto take = std::min<std::size_t>(left_, buf_.size() - pos_);
          if (take == 0) return true;
          if (!first_) first_ = now;
          pos_ += take;
          left_ -= take;
          if (left_ == 0) state_ = State::chunk_end;
          break;
        }
        // Skips the CRLF after each chunk's data without checking it.
        case State::chunk_end:
          if (buf_.size() - pos_ < 2) return true;
          pos_ += 2;
          state_ = State::chunk_size;
          break;
        case State::trailer: {
          auto end = buf_.find("\r\n", pos_);
          if (end == std::string::npos) return true;
          bool empty_line = end == pos_;  // ends the trailers; any other line is one of them
          pos_ = end + 2;
          if (empty_line) state_ = State::done;
          break;
        }
        case State::done:
          return true;
      }
      // Once more than 64 KiB has been parsed, the consumed prefix is dropped and pos_ restarts at
      // 0, so a long body does not pile up in buf_.
      if (pos_ > 65536) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
    }
  }

  // first() is empty for an answer without body bytes; drive then uses the end time instead.
  bool done() const { return state_ == State::done; }
  int status() const { return status_; }
  std::optional<Clock::time_point> first() const { return first_; }

 private:
  enum class State { head, length_body, chunk_size, chunk_data, chunk_end, trailer, done };
  State state_ = State::head;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t left_ = 0;
  int status_ = 0;
  std::optional<Clock::time_point> first_;
};

// options and stop_at are set before spawning and only read after. Every connection bumps issued
// for each request it starts. running is guarded by mu, and its reaching zero is signalled on cv.
struct Shared {
  const LoadOptions* options;
  Clock::time_point stop_at;
  std::atomic<std::uint64_t> issued{0};
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
};

struct PerConnection {
  std::uint64_t ok = 0, failed = 0;
  std::vector<double> total_us, first_us;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A round starts only while the stop time is ahead and the shared counter, incremented as it is
// checked, is below max_requests. So all connections together start at most max_requests rounds. A
// connect error skips the loop entirely.
asio::awaitable<void> drive(Shared* shared, PerConnection* out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), shared->options->port);
  co_await socket.async_connect(loopback, asio::redirect_error(asio::use_awaitable, ec));
  // Nagle is off so small requests are not held back waiting for an acknowledgement.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  std::vector<char> tmp(65536);
  while (!ec && Clock::now() < shared->stop_at &&
         shared->issued.fetch_add(1, std::memory_order_relaxed) < shared->options->max_requests) {
    auto t0 = Clock::now();
    std::optional<Clock::time_point> first;
    bool whole = true, good = true;
    // Index 0 sends the main request, and 1 to then.size() send each follow-up in turn. A round
    // stops at the first incomplete or non-2xx answer. first is overwritten at each step, so it
    // ends as the last answer's first-body time.
    for (std::size_t i = 0; i <= shared->options->then.size() && whole && good; ++i) {
      const auto& request = i == 0 ? shared->options->request : shared->options->then[i - 1];
      co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
      Answer answer;
      bool understood = true;
      // Reads until the parser is done, a read fails (including the peer closing), or feed rejects
      // the bytes.
      while (!ec && understood && !answer.done()) {
        auto n =
            co_await socket.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) understood = answer.feed(std::string_view(tmp.data(), n), Clock::now());
      }
      whole = answer.done();
      good = answer.status() >= 200 && answer.status() <= 299;
      first = answer.first();
    }
    // A non-2xx round is counted as failed, and the connection goes on to the next round. An
    // incomplete answer also ends the connection.
    if (!whole || !good) {
      ++out->failed;
      if (!whole) break;
      continue;
    }
    ++out->ok;
    auto t1 = Clock::now();
    out->total_us.push_back(micros(t1 - t0));
    // When no body bytes came, the first-byte time equals the total time.
    out->first_us.push_back(micros(first.value_or(t1) - t0));
  }
  socket.close(ec);
  // The decrement happens under the lock, so the waiter in run_load cannot miss the last notify.
  std::lock_guard g(shared->mu);
  if (--shared->running == 0) shared->cv.notify_all();
}

}  // namespace

LoadResult run_load(const LoadOptions& options) {
  asio::io_context ctx;
  Shared shared;
  shared.options = &options;
  // per is sized once, before spawning, so the pointers handed to each drive stay valid.
  std::vector<PerConnection> per(options.connections);
  auto start = Clock::now();
  shared.stop_at = start + options.max_time;
  shared.running = options.connections;
  for (auto& p : per) asio::co_spawn(ctx, drive(&shared, &p), asio::detached);
  std::vector<std::thread> threads;
  // At least one thread runs even when threads is 0. All threads run the same context, so a
  // coroutine may resume on any of them.
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) threads.emplace_back([&] { ctx.run(); });
  {
    std::unique_lock lock(shared.mu);
    // Waits until every coroutine has decremented running or the hard limit passes. ctx.stop()
    // then abandons any coroutine still waiting on an answer, and its results so far are still
    // merged.
    shared.cv.wait_until(lock, start + options.hard_limit, [&] { return shared.running == 0; });
  }
  auto end = Clock::now();
  ctx.stop();
  for (auto& t : threads) t.join();

  LoadResult r;
  // seconds spans from before spawning to the wake-up, so per_second includes connect time and any
  // wait up to the hard limit.
  r.seconds = std::chrono::duration<double>(end - start).count();
  for (auto& p : per) {
    r.ok += p.ok;
    r.failed += p.failed;
    r.total_us.insert(r.total_us.end(), p.total_us.begin(), p.total_us.end());
    r.first_us.insert(r.first_us.end(), p.first_us.begin(), p.first_us.end());
  }
  return r;
}

// Nearest rank: rank = ceil(p/100·n), 1-based, clamped into range. For n=200 and p=99,
// ceil(198)=198 gives index 197. p=0 gives index 0 and p=100 gives the maximum.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace bench
