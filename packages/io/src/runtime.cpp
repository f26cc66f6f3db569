#include <io/runtime.hpp>

#include <io/blocking.hpp>
#include <io/sanitized.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>

namespace io {

unsigned usable_cpus() {
  // Sized for machines beyond CPU_SETSIZE; the mask grows until the kernel's fits.
  for (std::size_t n = 1024; n <= (1u << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const auto bytes = CPU_ALLOC_SIZE(n);
    int rc = ::sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    int error = errno;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::thread_pool& blocking_pool() {
  // Never destroyed: detached blocking work may still be queued when the process exits.
  static auto* pool = new asio::thread_pool(std::max(8u, 2 * usable_cpus()));
  return *pool;
}

namespace detail {

asio::execution_context::id BlockingJobs::id;

BlockingJobs::BlockingJobs(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

void BlockingJobs::started() {
  std::lock_guard g(mu_);
  ++running_;
}

void BlockingJobs::ended() {
  // Notified under the lock: once it is released, the context may be gone.
  std::lock_guard g(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return running_ == 0; });
}

}  // namespace detail

namespace {
std::mutex sink_mu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// Marks a context that only its one worker thread runs.
struct OneThread : asio::execution_context::service {
  using key_type = OneThread;
  static inline asio::execution_context::id id;
  explicit OneThread(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
};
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

bool single_threaded(const asio::any_io_executor& ex) {
  auto* e = ex.target<asio::io_context::executor_type>();
  return e && asio::has_service<OneThread>(e->context());
}

struct Workers::Guard {
  explicit Guard(asio::io_context& ctx) : work(ctx.get_executor()) {}
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

Workers::Workers(unsigned count) {
  if (count == 0) count = usable_cpus();
  for (unsigned i = 0; i < count; ++i) {
    // Hint 1: the context may skip its queue's lock for work posted from its own thread;
    // posts from other threads still lock.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    asio::make_service<OneThread>(*contexts_.back());
    // A context makes its reactor (three descriptors) on first use. Made now, while descriptors
    // are plentiful: made later, out of descriptors, inside a completion, the failure would leave
    // the coroutine that waits on it (the accept loop, say) suspended for good.
    asio::steady_timer reactor(*contexts_.back());
    guards_.push_back(std::make_unique<Guard>(*contexts_.back()));
  }
}

Workers::~Workers() { stop(); }

asio::any_io_executor Workers::next() {
  auto i = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Workers::run() {
  std::vector<std::thread> threads;
  threads.reserve(contexts_.size() - 1);
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads.emplace_back([ctx = contexts_[i].get()] { run_guarded(*ctx); });
  run_guarded(*contexts_[0]);
  for (auto& t : threads) t.join();
}

void Workers::stop() {
  for (auto& c : contexts_) c->stop();
}

bool sanitized_process() { return kSanitized; }

}  // namespace io
