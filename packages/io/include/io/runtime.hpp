#pragma once
// The engine's one multi-threaded runtime: an io_context run by one worker per core,
// and a separate pool for blocking work (files, SQLite, hashing, process waits).
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string_view>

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

// Runs `ctx` on `threads` workers (one per core when 0) until it runs out of work
// or is stopped; the calling thread is one of them.
void run_workers(asio::io_context& ctx, unsigned threads = 0);

}  // namespace io
