#pragma once
// The one GPU scheduler: every piece of GPU work is a job that waits in one queue until
// it is granted the GPU. It remembers which kind of work and which local model own the
// GPU, holds the GPU briefly for that model, and bounds how long another model waits.
#include <io/oneshot.hpp>
#include <platform/clock.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::gpu {

enum class Kind : std::uint8_t { llm = 0, image = 1, video = 2 };
enum class Priority : std::uint8_t { interactive = 0, image = 1, video = 2, background = 3 };

std::string_view to_string(Kind k);
std::string_view to_string(Priority p);
std::optional<Kind> parse_kind(std::string_view s);
std::optional<Priority> parse_priority(std::string_view s);

using Instant = platform::Clock::Steady;

struct Loading {
  std::optional<std::uint64_t> estimateMs;
  std::uint64_t since = 0;
};

struct JobView {
  std::optional<std::uint64_t> position;
  std::optional<std::uint64_t> grantedAt;
  std::optional<Loading> loading;
  std::string id;
  std::string app;
  std::string label;
  std::optional<std::string> model;
  std::optional<std::string> modelName;
  std::optional<std::string> run;
  std::uint64_t queuedAt = 0;
  Kind kind = Kind::llm;
  Priority priority = Priority::interactive;
};

struct Grant {
  std::optional<Kind> switched_from;
};

struct FinishedJob {
  std::string id;
  std::string app;
  std::string label;
  std::string outcome;  // "done", "cancelled" or "reclaimed"
  std::uint64_t waitedMs = 0;
  std::uint64_t ranMs = 0;
  std::uint64_t finishedAt = 0;
  Kind kind = Kind::llm;
};

struct RequestOptions {
  std::optional<std::string> model;
  std::optional<std::string> modelName;
  std::optional<std::string> run;
  bool resident = false;
};

struct Snapshot {
  std::vector<JobView> active;
  std::vector<JobView> queue;
  std::vector<FinishedJob> recent;
  std::optional<std::string> owner_model;
  std::optional<std::string> owner_model_name;
  std::optional<Kind> owner_kind;
  bool holding = false;
};

nlohmann::json to_json(const JobView& j);
nlohmann::json to_json(const FinishedJob& f);
nlohmann::json to_json(const Snapshot& s);

// Where the scheduler publishes its "gpu" event.
using EmitFn = std::function<void(std::string_view kind, nlohmann::json data)>;

class Scheduler;

// A requester's hold on its job. Releasing it ends the job "done" ("cancelled" when it
// never got the GPU).
class Ticket {
 public:
  Ticket() = default;
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&& o) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { drop(); }

  const std::string& id() const { return id_; }
  void drop();

 private:
  friend class Scheduler;
  friend boost::asio::awaitable<std::optional<Kind>> wait_grant(Ticket& ticket);
  std::optional<io::OneShot<Grant>::Receiver> reply_;
  std::string id_;
  std::shared_ptr<Scheduler> scheduler_;
};

// Waits for the grant; the kind that owned the GPU before when the owner kind changed.
// Also nothing when the job ended before its grant. Cancellable.
boost::asio::awaitable<std::optional<Kind>> wait_grant(Ticket& ticket);

struct Settings {
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
  std::optional<boost::asio::any_io_executor> executor;  // where wake-up timers run
  // Whether anyone receives the status event now; unset: always. The whole state is written
  // as JSON for it several times a request, which is wasted while nobody listens.
  std::function<bool()> listened;
  // At most one status event per interval (0: one per change). A change inside the interval
  // is sent at its end, with the state as it is then. Needs `executor`.
  std::chrono::milliseconds status_interval{0};
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  static std::shared_ptr<Scheduler> with_grace(EmitFn emit, std::chrono::milliseconds hold_grace,
                                               std::chrono::milliseconds switch_grace,
                                               Settings settings = {});

  Ticket request_with(Kind kind, Priority priority, std::string app, std::string_view label, bool lease,
                      RequestOptions opts = {});
  bool beat(std::string_view id);
  const platform::Clock& clock() const { return *settings_.clock; }
  // Loading begun (with an optional estimate), or ended (nothing).
  void set_loading(std::string_view id, std::optional<std::optional<std::uint64_t>> loading);
  std::optional<std::uint64_t> load_estimate(std::string_view model) const;
  std::vector<std::string> reclaim_stale(std::chrono::milliseconds max_age);
  bool release_idle_llm();
  void tick(Instant deadline);
  Snapshot snapshot() const;
  void finish(std::string_view id, std::string_view outcome);
  // How many times the status has been written for the event so far.
  std::uint64_t statuses_written() const { return statuses_written_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    JobView view;
    std::optional<io::OneShot<Grant>::Sender> reply;
    Instant queued_instant;
    Instant last_beat;
    std::optional<Instant> granted_instant;
    bool resident = false;
    bool lease = false;
  };

  Scheduler(EmitFn emit, std::chrono::milliseconds hold, std::chrono::milliseconds sw, Settings settings);
  std::optional<Instant> pump(Instant now);
  void grant(std::size_t index, Instant now);
  void arm(std::optional<Instant> deadline);
  void publish();
  void send_status();
  void write_status();
  // Runs `step` on the executor after `wait`, unless the scheduler is gone by then.
  void after(std::chrono::nanoseconds wait, std::function<void(Scheduler&)> step, std::string what);
  Snapshot snapshot_locked() const;

  EmitFn emit_;
  std::chrono::milliseconds hold_grace_, switch_grace_;
  Settings settings_;
  mutable std::mutex mu_;
  std::vector<Entry> active_;
  std::vector<Entry> queue_;
  std::deque<FinishedJob> recent_;
  std::optional<std::string> owner_model_;
  std::optional<std::string> owner_model_name_;
  std::optional<Instant> owner_released_at_;
  std::optional<Instant> hold_until_;
  std::optional<Instant> timer_at_;
  std::map<std::string, std::uint64_t, std::less<>> load_estimates_;
  std::optional<Kind> owner_kind_;

  // Pacing of the status event, apart from `mu_`: the status is written outside that lock.
  std::mutex status_mu_;
  std::optional<Instant> status_sent_;
  bool status_pending_ = false;  // a send is armed for the interval's end
  std::atomic<std::uint64_t> statuses_written_{0};
};

}  // namespace engine_core::gpu
