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

// The closes still to run in the contexts. One that is dropped unrun (its context ending)
// counts as well.
struct Countdown {
  std::mutex mu;
  std::condition_variable zero;
  std::size_t left = 0;
};

struct CountsDown {
  explicit CountsDown(std::shared_ptr<Countdown> c) : c_(std::move(c)) {}
  CountsDown(CountsDown&&) noexcept = default;
  CountsDown& operator=(CountsDown&&) = delete;
  ~CountsDown() {
    if (!c_) return;
    std::lock_guard g(c_->mu);
    if (--c_->left == 0) c_->zero.notify_all();
  }
  std::shared_ptr<Countdown> c_;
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
      prune(closing);
      // The most recent first: the least likely to have been closed by the server.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (!(it->key == key)) continue;
        auto conn = std::move(it->conn);
        look = Clock::now() - it->since >= kFresh;
        idle_.erase(std::next(it).base());
        found = std::move(conn);
        break;
      }
    }
    return {std::move(found), look};
  }

  // Has the context close every kept connection on its own thread: a socket is closed only
  // where its reactor runs, which also keeps the close away from the context's shutdown.
  // False when it keeps none.
  bool post_close_all(const std::shared_ptr<Countdown>& countdown) {
    asio::any_io_executor ex;
    {
      std::lock_guard g(mu_);
      if (idle_.empty() || !ex_) return false;
      ex = ex_;
    }
    {
      std::lock_guard g(countdown->mu);
      ++countdown->left;
    }
    asio::post(ex, [this, done = CountsDown(countdown)] {
      std::vector<Idle> closing;  // closed outside the lock
      std::lock_guard g(mu_);
      closing.swap(idle_);
    });
    return true;
  }

  void put(PoolKey key, std::unique_ptr<Connection> conn) {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard g(mu_);
    // Not counted as work: a kept connection must not keep its context running.
    if (!ex_) ex_ = asio::prefer(conn->executor(), asio::execution::outstanding_work.untracked);
    prune(closing);
    auto same = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
    if (std::size_t(same) >= kPerKey) {
      closing.push_back(std::move(conn));
      return;
    }
    if (idle_.size() >= kPerContext) {
      closing.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
    }
    idle_.push_back({std::move(key), std::move(conn), Clock::now()});
  }

 private:
  struct Idle {
    PoolKey key;
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  // Sockets close while the context's services still stand.
  void shutdown() override {
    std::vector<Idle> closing;
    std::lock_guard g(mu_);
    closing.swap(idle_);
  }


  void prune(std::vector<std::unique_ptr<Connection>>& closing) {
    auto now = Clock::now();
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
  auto countdown = std::make_shared<detail::Countdown>();
  {
    // A pool is not destroyed while this holds the registry, and its context's scheduler
    // outlives it: the posts are safe.
    std::lock_guard g(detail::pools().mu);
    for (auto* pool : detail::pools().all) pool->post_close_all(countdown);
  }
  std::unique_lock g(countdown->mu);
  countdown->zero.wait_for(g, kWaitAtMost, [&] { return countdown->left == 0; });
}

}  // namespace http
