#pragma once
// The idle tracker: what keeps the engine busy and when it last did something for a
// client. The engine stops once it has been idle for the idle time.
#include <platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvelle_engine::lifecycle {

// Closes the HTTP client's kept connections, then hands the memory the allocator holds free
// back to the system (glibc: malloc_trim).
void give_back_free_memory();

struct Settings {
  std::chrono::milliseconds tick{1000};  // how often the idle watch looks
  // After a burst of work, once no job has run for this long, the memory freed since goes back
  // to the system, once per quiet spell.
  std::chrono::milliseconds quiet{5000};
  std::function<void()> give_back = give_back_free_memory;  // run on the blocking pool
};

class Lifecycle;

// Stands for one open event stream or one running job. Its release lowers the count it
// raised, then stamps the last activity; exactly once, however the work ended.
class ActivityGuard {
 public:
  enum class Kind { connection, job };
  ActivityGuard() = default;
  ActivityGuard(ActivityGuard&& o) noexcept : owner_(std::move(o.owner_)), kind_(o.kind_) {}
  ActivityGuard& operator=(ActivityGuard&& o) noexcept;
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
  ~ActivityGuard() { release(); }
  void release() noexcept;

 private:
  friend class Lifecycle;
  ActivityGuard(std::shared_ptr<Lifecycle> owner, Kind kind) : owner_(std::move(owner)), kind_(kind) {}
  std::shared_ptr<Lifecycle> owner_;
  Kind kind_ = Kind::job;
};

class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
 public:
  static std::shared_ptr<Lifecycle> create(std::optional<std::chrono::seconds> idle,
                                           std::shared_ptr<const platform::Clock> clock = platform::system_clock(),
                                           Settings settings = {});

  void touch();
  ActivityGuard open_stream();  // raises connections
  ActivityGuard start_job();    // raises jobs

  // Sets the hold flag; when a hold ends, a full idle period starts from now.
  void set_held(bool held);

  // One look of the idle watch: idle time set, nothing open or running, not held,
  // and the idle time passed since the last activity.
  bool idle_now() const;

  // Whether memory is due to go back now: no job running, the quiet time passed since the last
  // activity, and none given back since. Marks it given back when it says yes.
  bool give_back_due();

  // Completes once idle_now() holds at a tick; never when the idle time is none. At each tick
  // it also gives memory back when due.
  boost::asio::awaitable<void> wait_idle();

  std::optional<std::chrono::seconds> idle() const { return idle_; }
  std::uint64_t connections() const { return connections_.load(); }
  std::uint64_t jobs() const { return jobs_.load(); }
  bool held() const { return held_.load(); }

 private:
  friend class ActivityGuard;
  Lifecycle(std::optional<std::chrono::seconds> idle, std::shared_ptr<const platform::Clock> clock,
            Settings settings);

  std::optional<std::chrono::seconds> idle_;
  std::shared_ptr<const platform::Clock> clock_;
  Settings settings_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> jobs_{0};
  std::atomic<bool> held_{false};
  mutable std::mutex last_mu_;
  platform::Clock::Steady last_activity_;
  bool given_back_ = false;  // since the last activity; guarded by last_mu_
};

}  // namespace zorvelle_engine::lifecycle
