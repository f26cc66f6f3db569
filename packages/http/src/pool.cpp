#include "pool.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPerKey = 8;
constexpr std::size_t kPerContext = 32;
// Servers close idle connections after some seconds; one kept longer would mostly fail its
// next request.
constexpr auto kIdleFor = std::chrono::seconds(4);
// Back this recently, a connection is reused for a request that may be repeated without a
// look for a close (a system call per request): should the server have closed it, the
// request goes once more on a fresh one. Any other request always looks first.
constexpr auto kFresh = std::chrono::milliseconds(20);

class Pool;

// Every context's pool, so that kept connections can be closed from any thread.
struct Pools {
  std::mutex mu;
  std::set<Pool*> all;
};

Pools& pools() {
  static Pools* p = new Pools;  // never destroyed: a context may outlive static destruction
  return *p;
}

// Set once every close posted to the contexts has run, or was dropped unrun (its context
// ending): when the last copy of the token handed to them goes.
struct AllClosed {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class Pool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Pool(asio::execution_context& ctx) : service(ctx) {
    std::lock_guard g(pools().mu);
    pools().all.insert(this);
  }
  ~Pool() override {
    std::lock_guard g(pools().mu);
    pools().all.erase(this);
  }

  // The connection, and whether it came back long enough ago to need a look for a close.
  std::pair<std::unique_ptr<Connection>, bool> take(const PoolKey& key) {
    std::vector<std::unique_ptr<Connection>> closing;
    std::unique_ptr<Connection> found;
    bool look = false;
    {
      std::lock_guard g(mu_);
      auto now = Clock::now();
      prune(closing, now);
      // The most recent first: the least likely to have been closed by the server.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (!(it->key == key)) continue;
        auto conn = std::move(it->conn);
        look = now - it->since >= kFresh;
        idle_.erase(std::next(it).base());
        found = std::move(conn);
        break;
      }
    }
    return {std::move(found), look};
  }

  // Has the context close every kept connection on its own thread: a socket is closed only
  // where its reactor runs, which also keeps the close away from the context's shutdown.
  void post_close_all(std::shared_ptr<void> token) {
    asio::any_io_executor ex;
    {
      std::lock_guard g(mu_);
      if (idle_.empty() || !ex_) return;
      ex = ex_;
    }
    asio::post(ex, [this, token = std::move(token)] { close_all(); });
  }

  void put(PoolKey key, std::unique_ptr<Connection> conn) {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard g(mu_);
    // Not counted as work: a kept connection must not keep its context running.
    if (!ex_) ex_ = asio::prefer(conn->executor(), asio::execution::outstanding_work.untracked);
    auto now = Clock::now();
    prune(closing, now);
    auto same = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
    if (std::size_t(same) >= kPerKey) {
      closing.push_back(std::move(conn));
      return;
    }
    if (idle_.size() >= kPerContext) {
      closing.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
    }
    idle_.push_back({std::move(key), std::move(conn), now});
  }

 private:
  struct Idle {
    PoolKey key;
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  // Sockets close while the context's services still stand.
  void shutdown() override { close_all(); }

  void close_all() {
    std::vector<Idle> closing;  // closed outside the lock
    std::lock_guard g(mu_);
    closing.swap(idle_);
  }

  void prune(std::vector<std::unique_ptr<Connection>>& closing, Clock::time_point now) {
    auto stale =
        std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return now - i.since < kIdleFor; });
    for (auto it = idle_.begin(); it != stale; ++it) closing.push_back(std::move(it->conn));
    idle_.erase(idle_.begin(), stale);
  }

  std::mutex mu_;
  std::vector<Idle> idle_;  // oldest first
  asio::any_io_executor ex_;  // the context's, from the first connection kept
};

}  // namespace

std::unique_ptr<Connection> take_idle(const asio::any_io_executor& ex, const PoolKey& key, bool repeatable) {
  auto& pool = asio::use_service<Pool>(asio::query(ex, asio::execution::context));
  for (;;) {
    auto [conn, look] = pool.take(key);
    if (!conn || (repeatable && !look && conn->framed_to_its_end()) || conn->idle_and_open())
      return std::move(conn);
  }
}

void give_back(PoolKey key, std::unique_ptr<Connection> conn) {
  auto ex = conn->executor();
  asio::use_service<Pool>(asio::query(ex, asio::execution::context)).put(std::move(key), std::move(conn));
}

}  // namespace http::detail

namespace http {

void close_kept_connections() {
  // Bounds the wait should a context have stopped running without ending.
  constexpr auto kWaitAtMost = std::chrono::seconds(1);
  auto all = std::make_shared<detail::AllClosed>();
  {
    std::shared_ptr<void> token(nullptr, [all](void*) {
      std::lock_guard g(all->mu);
      all->done = true;
      all->cv.notify_all();
    });
    // A pool is not destroyed while this holds the registry, and its context's scheduler
    // outlives it: the posts are safe.
    std::lock_guard g(detail::pools().mu);
    for (auto* pool : detail::pools().all) pool->post_close_all(token);
  }
  std::unique_lock g(all->mu);
  all->cv.wait_for(g, kWaitAtMost, [&] { return all->done; });
}

}  // namespace http
