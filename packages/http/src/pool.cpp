#include "pool.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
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

// Every context's pool, for closing them all from any thread.
struct Pools {
  std::mutex mu;
  std::set<Pool*> all;
};

Pools& pools() {
  static Pools* p = new Pools;  // never destroyed: a context may outlive static destruction
  return *p;
}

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

  // Closed outside the lock. Nothing else holds an idle connection, so any thread may.
  void close_all() {
    std::vector<Idle> closing;
    std::lock_guard g(mu_);
    closing.swap(idle_);
  }

  void put(PoolKey key, std::unique_ptr<Connection> conn) {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard g(mu_);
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
  void shutdown() override { close_all(); }


  void prune(std::vector<std::unique_ptr<Connection>>& closing) {
    auto now = Clock::now();
    auto stale =
        std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return now - i.since < kIdleFor; });
    for (auto it = idle_.begin(); it != stale; ++it) closing.push_back(std::move(it->conn));
    idle_.erase(idle_.begin(), stale);
  }

  std::mutex mu_;
  std::vector<Idle> idle_;  // oldest first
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
  std::lock_guard g(detail::pools().mu);
  for (auto* pool : detail::pools().all) pool->close_all();
}

}  // namespace http
