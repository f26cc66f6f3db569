#include <io/runtime.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace io {

asio::thread_pool& blocking_pool() {
  // Never destroyed: detached blocking work may still be queued when the process exits.
  static auto* pool = new asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

namespace {
std::mutex sink_mu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
}  // namespace

void set_error_sink(std::function<void(std::string_view)> s) {
  std::lock_guard g(sink_mu);
  sink() = std::move(s);
}

void report_error(std::string_view what) {
  std::function<void(std::string_view)> s;
  {
    std::lock_guard g(sink_mu);
    s = sink();
  }
  if (s) s(what);
}

void run_guarded(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      report_error(std::string("worker: a handler failed: ") + e.what());
    } catch (...) {
      report_error("worker: a handler failed");
    }
  }
}

void run_workers(asio::io_context& ctx, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ctx] { run_guarded(ctx); });
  run_guarded(ctx);
  for (auto& t : workers) t.join();
}

}  // namespace io
