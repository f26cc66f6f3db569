/*
 * Tracks open streams and running jobs with atomic counters, and the time of the last activity
 * under a mutex, so that a watch coroutine can tell when the engine is idle. An ActivityGuard
 * comes only from open_stream or start_job and holds a shared reference to its Lifecycle. On
 * release it lowers its counter and calls touch. wait_idle checks idle_now at each tick, and
 * between ticks asks give_back_due. The given_back_ flag, which touch clears, lets memory go back
 * only once per quiet spell.
 */
#include "host/lifecycle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <http/client.hpp>
#include <io/blocking.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zorvelle_engine::lifecycle {

namespace asio = boost::asio;

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& o) noexcept {
  if (this != &o) {
    // First releases whatever this guard already stands for, so taking over another guard never
    // leaves its old count raised.
    release();
    owner_ = std::move(o.owner_);
    kind_ = o.kind_;
  }
  return *this;
}

void ActivityGuard::release() noexcept {
  // Moving the owner out first makes a second release, such as the destructor's after an explicit
  // call, find it empty and return.
  auto owner = std::move(owner_);
  if (!owner) return;
  auto& counter = kind_ == Kind::connection ? owner->connections_ : owner->jobs_;
  // Never below zero, even if a count was lowered elsewhere by mistake.
  auto cur = counter.load();
  // On failure, compare_exchange_weak reloads cur. So with a count of 1 and two concurrent
  // releases, the loser sees 0 and stops instead of wrapping the unsigned counter.
  while (cur > 0 && !counter.compare_exchange_weak(cur, cur - 1)) {
  }
  owner->touch();
}

std::shared_ptr<Lifecycle> Lifecycle::create(std::optional<std::chrono::seconds> idle,
                                             std::shared_ptr<const platform::Clock> clock,
                                             Settings settings) {
  // Uses a plain new rather than make_shared, since the constructor is private.
  return std::shared_ptr<Lifecycle>(new Lifecycle(idle, std::move(clock), settings));
}

Lifecycle::Lifecycle(std::optional<std::chrono::seconds> idle, std::shared_ptr<const platform::Clock> clock,
                     Settings settings)
    : idle_(idle), clock_(std::move(clock)), settings_(settings), last_activity_(clock_->steady_now()) {}

void give_back_free_memory() {
  // Each kept runtime connection holds its read buffers; a quiet engine needs none.
  http::close_kept_connections();
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void Lifecycle::touch() {
  auto now = clock_->steady_now();
  std::lock_guard g(last_mu_);
  last_activity_ = now;
  given_back_ = false;
}

bool Lifecycle::give_back_due() {
  if (jobs_.load() != 0) return false;
  auto now = clock_->steady_now();
  std::lock_guard g(last_mu_);
  // With quiet at 5000 ms and activity at t=10 s, the answer is first yes at t=15 s. After that it
  // stays no until a touch clears given_back_.
  if (given_back_ || now < last_activity_ || now - last_activity_ < settings_.quiet) return false;
  given_back_ = true;
  return true;
}

ActivityGuard Lifecycle::open_stream() {
  connections_.fetch_add(1);
  return ActivityGuard(shared_from_this(), ActivityGuard::Kind::connection);
}

ActivityGuard Lifecycle::start_job() {
  jobs_.fetch_add(1);
  return ActivityGuard(shared_from_this(), ActivityGuard::Kind::job);
}

void Lifecycle::set_held(bool held) {
  if (held_.exchange(held) && !held) touch();
}

bool Lifecycle::idle_now() const {
  if (!idle_) return false;
  if (connections_.load() != 0 || jobs_.load() != 0 || held_.load()) return false;
  platform::Clock::Steady last;
  {
    std::lock_guard g(last_mu_);
    last = last_activity_;
  }
  auto now = clock_->steady_now();
  auto elapsed = now > last ? now - last : platform::Clock::Steady::duration::zero();
  // Compared in whole seconds: a long idle time in the clock's own unit would overflow.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= *idle_;
}

asio::awaitable<void> Lifecycle::wait_idle() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(settings_.tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (idle_now()) co_return;
    // Off the workers: a trim walks every arena.
    if (give_back_due() && settings_.give_back) co_await io::blocking(settings_.give_back);
  }
}

}  // namespace zorvelle_engine::lifecycle
