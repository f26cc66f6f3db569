/*
 * Schedules GPU work from several apps. request_with queues an entry and returns a Ticket whose
 * receiver is woken by a grant; dropping the ticket finishes the job. pump orders the queue by
 * priority then arrival and grants heads that fit the current owner kind and model. It briefly
 * holds the GPU for a just-released LLM model so that jobs for that model can overtake a switch.
 * grant moves entries to active_, and finish moves them to the recent list and pumps again, all
 * under mu_. Hold deadlines become timers through arm, after and tick, and every change is
 * published as a JSON snapshot, throttled under the separate status_mu_.
 */
#include <engine_core/gpu/gpu.hpp>
#include <engine_core/common/random.hpp>

#include <io/task.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace engine_core::gpu {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::string_view to_string(Kind k) {
  switch (k) {
    case Kind::llm: return "llm";
    case Kind::image: return "image";
    case Kind::video: return "video";
  }
  // Reached only for values outside the enum's named members.
  return "llm";
}

std::string_view to_string(Priority p) {
  switch (p) {
    case Priority::interactive: return "interactive";
    case Priority::image: return "image";
    case Priority::video: return "video";
    case Priority::background: return "background";
  }
  return "interactive";
}

std::optional<Kind> parse_kind(std::string_view s) {
  if (s == "llm") return Kind::llm;
  if (s == "image") return Kind::image;
  if (s == "video") return Kind::video;
  return std::nullopt;
}

std::optional<Priority> parse_priority(std::string_view s) {
  if (s == "interactive") return Priority::interactive;
  if (s == "image") return Priority::image;
  if (s == "video") return Priority::video;
  if (s == "background") return Priority::background;
  return std::nullopt;
}

namespace {

// The first `max` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t max) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < max) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte; continuation or invalid bytes count as one character, so
    // bad input still advances. For example, "héllo" with max 2 keeps 'h' plus the two bytes of
    // 'é', 3 bytes in all.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // Clamped so a sequence cut off at the end of s never reads past it.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::uint64_t ms_between(Instant from, Instant to) {
  // Returns 0 when to is not after from, so a clock going backwards cannot wrap the unsigned
  // result.
  return to > from ? static_cast<std::uint64_t>(duration_cast<milliseconds>(to - from).count()) : 0;
}

nlohmann::json opt(const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json to_json(const JobView& j) {
  nlohmann::json o{{"id", j.id},
                   {"kind", to_string(j.kind)},
                   {"priority", to_string(j.priority)},
                   {"app", j.app},
                   {"label", j.label},
                   {"position", opt(j.position)},
                   {"queuedAt", j.queuedAt},
                   {"grantedAt", opt(j.grantedAt)}};
  // These fields are left out when empty, while position and grantedAt are written as null.
  if (j.model) o["model"] = *j.model;
  if (j.modelName) o["modelName"] = *j.modelName;
  if (j.run) o["run"] = *j.run;
  if (j.loading) o["loading"] = {{"since", j.loading->since}, {"estimateMs", opt(j.loading->estimateMs)}};
  return o;
}

nlohmann::json to_json(const FinishedJob& f) {
  return {{"id", f.id},         {"kind", to_string(f.kind)}, {"app", f.app},
          {"label", f.label},   {"waitedMs", f.waitedMs},    {"ranMs", f.ranMs},
          {"finishedAt", f.finishedAt}, {"outcome", f.outcome}};
}

nlohmann::json to_json(const Snapshot& s) {
  nlohmann::json o{{"owner", s.owner_kind ? nlohmann::json(to_string(*s.owner_kind)) : nlohmann::json(nullptr)},
                   {"ownerModel", s.owner_model ? nlohmann::json(*s.owner_model) : nlohmann::json(nullptr)},
                   {"holding", s.holding},
                   {"active", nlohmann::json::array()},
                   {"queue", nlohmann::json::array()},
                   {"recent", nlohmann::json::array()}};
  if (s.owner_model_name) o["ownerModelName"] = *s.owner_model_name;
  for (const auto& j : s.active) o["active"].push_back(to_json(j));
  for (const auto& j : s.queue) o["queue"].push_back(to_json(j));
  for (const auto& f : s.recent) o["recent"].push_back(to_json(f));
  return o;
}

Ticket& Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // Ends this ticket's own job before taking over o's. The moved-from shared_ptr is null, so a
    // later drop on o does not touch the scheduler.
    drop();
    reply_ = std::move(o.reply_);
    id_ = std::move(o.id_);
    scheduler_ = std::move(o.scheduler_);
  }
  return *this;
}

void Ticket::drop() {
  reply_.reset();  // a grant after this finds nobody waiting
  // exchange makes drop call finish at most once.
  if (auto s = std::exchange(scheduler_, nullptr)) s->finish(id_, "done");
}

asio::awaitable<std::optional<Kind>> wait_grant(Ticket& ticket) {
  // The receiver is moved out, so only the first call waits; later calls return nullopt at once.
  if (!ticket.reply_) co_return std::nullopt;
  auto rx = std::move(*ticket.reply_);
  ticket.reply_.reset();
  auto grant = co_await rx.recv();
  // nullopt both when no grant arrives and when the grant kept the GPU's kind; otherwise it holds
  // the kind that owned the GPU before.
  co_return grant ? grant->switched_from : std::nullopt;
}

std::shared_ptr<Scheduler> Scheduler::with_grace(EmitFn emit, milliseconds hold_grace, milliseconds switch_grace,
                                                 Settings settings) {
  // Shared ownership is needed: request_with calls shared_from_this and timers use weak_from_this.
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(emit), hold_grace, switch_grace, std::move(settings)));
}

Scheduler::Scheduler(EmitFn emit, milliseconds hold, milliseconds sw, Settings settings)
    : emit_(std::move(emit)), hold_grace_(hold), switch_grace_(sw), settings_(std::move(settings)) {}

Ticket Scheduler::request_with(Kind kind, Priority priority, std::string app, std::string_view label, bool lease,
                               RequestOptions opts) {
  auto [tx, rx] = io::OneShot<Grant>::make();
  Entry e;
  e.view.id = "gpu_" + random::uuid_v4_hex();
  e.view.app = std::move(app);
  // Labels are cut to 120 code points, not bytes.
  e.view.label = cut_chars(label, 120);
  e.view.model = std::move(opts.model);
  e.view.modelName = std::move(opts.modelName);
  e.view.run = std::move(opts.run);
  e.view.queuedAt = platform::unix_ms(settings_.clock->wall_now());
  e.view.kind = kind;
  e.view.priority = priority;
  e.reply = std::move(tx);
  // The queue instant orders equal priorities and starts the switch grace; last_beat starts there
  // too.
  e.queued_instant = e.last_beat = settings_.clock->steady_now();
  e.resident = opts.resident;
  e.lease = lease;

  Ticket t;
  t.id_ = e.view.id;
  t.reply_ = std::move(rx);
  t.scheduler_ = shared_from_this();
  std::optional<Instant> deadline;
  {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(e));
    // Pumped under mu_, so the new entry can be granted before this returns. arm and publish run
    // after the lock is released because both take mu_ themselves.
    deadline = pump(settings_.clock->steady_now());
  }
  arm(deadline);
  publish();
  return t;
}

std::optional<Instant> Scheduler::pump(Instant now) {
  // Stable so entries with equal keys keep their order; lower Priority values go first, then
  // earlier arrivals.
  std::stable_sort(queue_.begin(), queue_.end(), [](const Entry& a, const Entry& b) {
    if (a.view.priority != b.view.priority) return a.view.priority < b.view.priority;
    return a.queued_instant < b.queued_instant;
  });
  // A hold lasts only until the next pump, which works it out again.
  hold_until_.reset();
  if (queue_.empty()) return std::nullopt;
  for (;;) {
    const auto& head = queue_.front();
    // The head fits when nothing is active, or when the kind matches and neither side names a
    // different model; a head without a model fits any owner model.
    bool compatible = active_.empty() || (owner_kind_ == head.view.kind &&
                                          (!owner_model_ || !head.view.model || *owner_model_ == *head.view.model));
    // Only an LLM head that names a different model than the LLM owner counts as a switch;
    // resident heads skip the hold logic.
    bool model_switch = head.view.kind == Kind::llm && owner_kind_ == Kind::llm && owner_model_ &&
                        head.view.model && *owner_model_ != *head.view.model;
    bool stop = false;
    if (model_switch && !head.resident) {
      auto switch_deadline = head.queued_instant + switch_grace_;
      bool within = now < switch_deadline;
      // The GPU is held only when it is idle, the head is within its switch grace and the owner
      // model was released. Example: release at 0 s, hold_grace 2 s, head queued at 1 s with
      // switch_grace 5 s and now 1.5 s gives hold_until = min(6 s, 2 s) = 2 s.
      if (active_.empty() && within && owner_released_at_) {
        auto hold_deadline = *owner_released_at_ + hold_grace_;
        if (now < hold_deadline) hold_until_ = std::min(switch_deadline, hold_deadline);
      }
      if (!hold_until_ && compatible) {
        grant(0, now);
      } else if (!within) {
        stop = true;
      } else {
        auto rank = head.view.priority;
        // During the grace, a queued job for the owner model with equal or more urgent priority is
        // granted ahead of the head, even during a hold; if there is none, the pass stops.
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) {
          return e.view.kind == Kind::llm && e.view.model && e.view.model == owner_model_ && e.view.priority <= rank;
        });
        if (it == queue_.end())
          stop = true;
        else
          grant(static_cast<std::size_t>(it - queue_.begin()), now);
      }
    } else if (!hold_until_ && compatible) {
      grant(0, now);  // also a resident head in the model switch case: no hold, no overtaking
    } else {
      stop = true;
    }
    // Once a hold is set, later passes of this loop can grant only through the overtaking branch.
    if (stop) break;
    if (queue_.empty()) return hold_until_;
  }
  // Positions are 1-based queue order after sorting and granting.
  for (std::size_t k = 0; k < queue_.size(); ++k) queue_[k].view.position = k + 1;
  return hold_until_;
}

void Scheduler::grant(std::size_t index, Instant now) {
  // Moved out first because delivery may fail, and the entry is then dropped.
  Entry e = std::move(queue_[index]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
  auto prev_kind = owner_kind_;
  auto prev_model = owner_model_;
  auto prev_name = owner_model_name_;
  // Owner state is saved so that a failed delivery can restore it.
  auto prev_released = owner_released_at_;

  std::optional<Kind> switched_from;
  // A change of kind is reported to the job and clears the owner model; a same-kind job without a
  // model keeps the previous owner model.
  if (owner_kind_ && *owner_kind_ != e.view.kind) switched_from = owner_kind_;
  if (switched_from) {
    owner_model_.reset();
    owner_model_name_.reset();
    if (e.view.model) {
      owner_released_at_.reset();
      owner_model_ = e.view.model;
      owner_model_name_ = e.view.modelName;
    }
  } else if (e.view.model) {
    // The release stamp survives only when the same model is granted again.
    if (!owner_model_ || *owner_model_ != *e.view.model) owner_released_at_.reset();
    owner_model_ = e.view.model;
    owner_model_name_ = e.view.modelName;
  }
  owner_kind_ = e.view.kind;

  e.granted_instant = e.last_beat = now;
  e.view.grantedAt = platform::unix_ms(settings_.clock->wall_now());
  // Counts as delivered only when send returns an empty result; the reply is dropped either way.
  bool delivered = e.reply && !e.reply->send(Grant{switched_from}).has_value();
  e.reply.reset();
  if (!delivered) {
    // The holder stopped waiting: the job vanishes, and so does its claim on the GPU.
    if (switched_from || active_.empty()) {
      owner_kind_ = prev_kind;
      owner_model_ = prev_model;
      owner_model_name_ = prev_name;
      owner_released_at_ = prev_released;
    }
    return;
  }
  active_.push_back(std::move(e));
}

void Scheduler::finish(std::string_view id, std::string_view outcome) {
  std::optional<Instant> deadline;
  {
    std::unique_lock lock(mu_);
    auto now = settings_.clock->steady_now();
    auto take = [&](std::vector<Entry>& list) -> std::optional<Entry> {
      auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.view.id == id; });
      if (it == list.end()) return std::nullopt;
      Entry e = std::move(*it);
      list.erase(it);
      return e;
    };
    // Active jobs are searched first, then the queue. An unknown id returns without pumping or
    // publishing.
    auto e = take(active_);
    if (!e) e = take(queue_);
    if (!e) return;
    FinishedJob f;
    f.id = e->view.id;
    f.app = e->view.app;
    f.label = e->view.label;
    f.kind = e->view.kind;
    if (e->granted_instant) {
      // Finishing the owner model's LLM job sets the release time that pump measures hold_grace
      // from.
      if (e->view.kind == Kind::llm && e->view.model && e->view.model == owner_model_) owner_released_at_ = now;
      f.ranMs = ms_between(*e->granted_instant, now);
    }
    // The wait runs to the grant, or to now for a job that was never granted.
    f.waitedMs = ms_between(e->queued_instant, e->granted_instant.value_or(now));
    // A job that leaves before its grant with outcome "done", such as a dropped Ticket still
    // queued, is recorded as "cancelled".
    f.outcome = (!e->granted_instant && outcome == "done") ? "cancelled" : std::string(outcome);
    f.finishedAt = platform::unix_ms(settings_.clock->wall_now());
    recent_.push_front(std::move(f));
    while (recent_.size() > 20) recent_.pop_back();
    deadline = pump(now);
    e.reset();  // closes a queued job's reply: its waiter ends with nothing
  }
  arm(deadline);
  publish();
}

bool Scheduler::beat(std::string_view id) {
  std::lock_guard g(mu_);
  for (auto& e : active_)
    if (e.view.id == id) {
      // Only granted jobs can beat; a queued or unknown id returns false.
      e.last_beat = settings_.clock->steady_now();
      return true;
    }
  return false;
}

// The outer optional says whether loading starts, carrying an optional estimate, or ends.
void Scheduler::set_loading(std::string_view id, std::optional<std::optional<std::uint64_t>> loading) {
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(active_.begin(), active_.end(), [&](const Entry& e) { return e.view.id == id; });
    if (it == active_.end()) return;
    auto now_ms = platform::unix_ms(settings_.clock->wall_now());
    if (loading) {
      it->view.loading = Loading{*loading, now_ms};
    } else {
      if (!it->view.loading) return;
      // Clamped to 0 if the wall clock went back. For example, since 1000 and now 4500 records
      // 3500 ms for the model.
      auto took = now_ms > it->view.loading->since ? now_ms - it->view.loading->since : 0;
      // Replaces any earlier estimate for that model; jobs without a model record nothing.
      if (it->view.model) load_estimates_[*it->view.model] = took;
      it->view.loading.reset();
    }
  }
  publish();
}

std::optional<std::uint64_t> Scheduler::load_estimate(std::string_view model) const {
  std::lock_guard g(mu_);
  auto it = load_estimates_.find(model);
  if (it == load_estimates_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Scheduler::reclaim_stale(milliseconds max_age) {
  std::vector<std::string> ids;
  {
    std::lock_guard g(mu_);
    auto now = settings_.clock->steady_now();
    for (const auto& e : active_)
      if (e.lease && now - e.last_beat >= max_age) ids.push_back(e.view.id);
  }
  for (const auto& id : ids) finish(id, "reclaimed");
  return ids;
}

bool Scheduler::release_idle_llm() {
  {
    std::lock_guard g(mu_);
    // Refuses while any job is active. Returns true without change when the owner is not an LLM,
    // including when there is no owner.
    if (!active_.empty()) return false;
    if (owner_kind_ != Kind::llm) return true;
    owner_kind_.reset();
    owner_model_.reset();
    owner_model_name_.reset();
    owner_released_at_.reset();
    hold_until_.reset();
  }
  publish();
  return true;
}

void Scheduler::tick(Instant deadline) {
  std::optional<Instant> next;
  {
    std::lock_guard g(mu_);
    // Clears the record only when it is the deadline this tick was armed for; a stale tick still
    // pumps.
    if (timer_at_ == deadline) timer_at_.reset();
    next = pump(settings_.clock->steady_now());
  }
  arm(next);
  publish();
}

void Scheduler::arm(std::optional<Instant> deadline) {
  // Without an executor no timer is set, so a hold ends only at a pump from another call.
  if (!deadline || !settings_.executor) return;
  {
    std::lock_guard g(mu_);
    // Only an earlier deadline re-arms; a later one waits for the armed tick, which pumps and arms
    // again.
    if (timer_at_ && *deadline >= *timer_at_) return;
    timer_at_ = deadline;
  }
  auto at = *deadline;
  after(
      at - settings_.clock->steady_now(), [at](Scheduler& s) { s.tick(at); }, "gpu: timer");
}

void Scheduler::after(std::chrono::nanoseconds wait, std::function<void(Scheduler&)> step, std::string what) {
  io::spawn(
      *settings_.executor,
      [](std::weak_ptr<Scheduler> weak, std::chrono::nanoseconds d,
         std::function<void(Scheduler&)> step) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Deadlines already past fire at once.
        timer.expires_after(std::max(d, std::chrono::nanoseconds(0)));
        co_await timer.async_wait(asio::use_awaitable);
        // The coroutine holds only a weak pointer, so a pending timer does not keep the scheduler
        // alive, and the step is skipped once the scheduler is gone.
        if (auto s = weak.lock()) step(*s);
      }(weak_from_this(), wait, std::move(step)),
      std::move(what));
}

// The caller must hold mu_.
Snapshot Scheduler::snapshot_locked() const {
  Snapshot s;
  for (const auto& e : active_) s.active.push_back(e.view);
  for (const auto& e : queue_) s.queue.push_back(e.view);
  s.recent.assign(recent_.begin(), recent_.end());
  s.owner_model = owner_model_;
  s.owner_model_name = owner_model_name_;
  s.owner_kind = owner_kind_;
  s.holding = hold_until_.has_value();
  return s;
}

Snapshot Scheduler::snapshot() const {
  std::lock_guard g(mu_);
  return snapshot_locked();
}

void Scheduler::publish() {
  // Nothing is sent without an emit callback, or while the listened check reports no listener.
  if (!emit_ || (settings_.listened && !settings_.listened())) return;
  const auto interval = settings_.status_interval;
  if (interval.count() > 0 && settings_.executor) {
    const auto now = settings_.clock->steady_now();
    std::optional<Instant> due;
    {
      std::lock_guard g(status_mu_);
      // The armed send reads the state when it goes, so it carries this change too.
      if (status_pending_) return;
      // At most one send per interval. With a 500 ms interval and a send at 0 ms, a change at 200
      // ms schedules one send at 500 ms.
      if (status_sent_ && now - *status_sent_ < interval) {
        status_pending_ = true;
        due = *status_sent_ + interval;
      } else {
        status_sent_ = now;
      }
    }
    if (due) {
      after(
          *due - now, [](Scheduler& s) { s.send_status(); }, "gpu: status");
      return;
    }
  }
  // With a zero interval or no executor, every change is written at once.
  write_status();
}

void Scheduler::send_status() {
  {
    std::lock_guard g(status_mu_);
    status_pending_ = false;
    // Stamped before writing, so the next publish measures the interval from this send.
    status_sent_ = settings_.clock->steady_now();
  }
  // The listener may have gone away while this send was waiting.
  if (settings_.listened && !settings_.listened()) return;
  write_status();
}

void Scheduler::write_status() {
  // A plain counter of writes; it orders no other memory, so relaxed is enough.
  statuses_written_.fetch_add(1, std::memory_order_relaxed);
  // snapshot takes mu_, so this must not run while mu_ is held.
  emit_("gpu", to_json(snapshot()));
}

}  // namespace engine_core::gpu
