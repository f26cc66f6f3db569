#pragma once
// The engine's runtime: one io_context per worker thread (one per core), each run by its
// one thread, and a separate pool for blocking work (files, SQLite, hashing, process waits).
//
// Work placed on a worker's context stays on that thread, so a connection and everything it
// starts need no strand; state shared between connections guards itself. Posting to another
// worker's executor from any thread is safe (the contexts keep their locks).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace io {

namespace asio = boost::asio;

// Process-wide blocking pool, started on first use.
asio::thread_pool& blocking_pool();

// Where failures of detached tasks are reported (the engine log, once it exists).
void set_error_sink(std::function<void(std::string_view)> sink);
void report_error(std::string_view what);

// Runs `ctx` on this thread until it runs out of work or is stopped. An exception that
// escapes a handler is reported and the loop goes on: one failed connection must not
// end the process.
void run_guarded(asio::io_context& ctx);

// Whether `ex` runs on a context that only ever one thread runs (a worker's), so work
// on it needs no strand to run one step at a time.
bool single_threaded(const asio::any_io_executor& ex);

// The CPUs this process may run on (its affinity mask, as `taskset` or a container sets
// it), at least 1; not the machine's count.
unsigned usable_cpus();

class Workers {
 public:
  // `count` workers; 0: one per usable CPU.
  explicit Workers(unsigned count = 0);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The workers' executors in turn, for spreading connections over them. Any thread.
  asio::any_io_executor next();

  // Runs every context, each on a thread of its own (the caller's is the first), until
  // stop(); then joins them. Each runs guarded (see run_guarded).
  void run();
  // Stops every context; run() returns once all have stopped. Any thread.
  void stop();

 private:
  struct Guard;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace io
