#include <engine_core/host/events.hpp>
#include <engine_core/common/time.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace engine_core::events {

void append_json_text(std::string& out, const Event& e) {
  // Written straight into `out` (json::dump would write a string of its own to be copied over).
  nlohmann::detail::serializer<nlohmann::json> write(nlohmann::detail::output_adapter<char, std::string>(out),
                                                     ' ', nlohmann::json::error_handler_t::replace);
  out += "{\"kind\":";
  write.dump(nlohmann::json(e.kind), false, false, 0);
  out += ",\"at\":";
  out += std::to_string(e.at);
  out += ",\"data\":";
  write.dump(e.data, false, false, 0);
  out += '}';
}

std::string to_json_text(const Event& e) {
  std::string out;
  out.reserve(256);  // most events' text fits: one allocation
  append_json_text(out, e);
  return out;
}

namespace {
struct Filtered {
  std::vector<std::string> kinds;
  std::shared_ptr<EventBus::Channel> channel;

  bool takes(std::string_view kind) const { return std::ranges::find(kinds, kind) != kinds.end(); }
};

// One bit per kind (by hash) that some task's receiver takes: asking whether anyone wants a
// kind no task takes needs no lock. A bit may outlive its receiver; the locked look decides.
std::uint64_t kind_bit(std::string_view kind) {
  return std::uint64_t{1} << (std::hash<std::string_view>{}(kind) % 64);
}
}  // namespace

struct EventBus::Hub {
  std::mutex mu;  // guards `filtered` and `closed`
  Channel all{kCapacity};
  std::vector<Filtered> filtered;
  std::atomic<std::uint64_t> filtered_kinds{0};
  bool closed = false;

  // Caller holds `mu`.
  void prune() {
    std::erase_if(filtered, [](const Filtered& f) { return f.channel->receiver_count() == 0; });
    std::uint64_t bits = 0;
    for (const auto& f : filtered)
      for (const auto& k : f.kinds) bits |= kind_bit(k);
    filtered_kinds.store(bits, std::memory_order_release);
  }
};

EventBus::EventBus() : hub_(std::make_shared<Hub>()) {}

void EventBus::emit(std::string_view kind, nlohmann::json data) const {
  publish(kind, [&data] { return std::move(data); });
}

void EventBus::publish(std::string_view kind, const std::function<nlohmann::json()>& build) const {
  // Built outside any lock; a receiver that comes or goes meanwhile changes nothing.
  if (!wants(kind)) return;
  auto event = std::make_shared<const Event>(Event{std::string(kind), now_ms(), build()});
  auto made = [&event] { return event; };
  if (hub_->filtered_kinds.load(std::memory_order_acquire) & kind_bit(kind)) {
    // Under the bus's lock, the tasks' rings and the streams' see such kinds in one order;
    // the streams' first, so what a task publishes in answer reaches the streams after it.
    std::lock_guard g(hub_->mu);
    hub_->all.send_made(made);
    bool gone = false;
    for (auto& f : hub_->filtered)
      if (f.takes(kind) && !f.channel->send_made(made)) gone = true;
    // A task's receiver was dropped: its ring goes with it.
    if (gone) hub_->prune();
    return;
  }
  // A kind no task takes goes to the streams' ring alone, which has a lock of its own.
  hub_->all.send_made(made);
}

EventBus::Receiver EventBus::subscribe() const { return hub_->all.subscribe(); }

EventBus::Receiver EventBus::subscribe(std::initializer_list<std::string_view> kinds) const {
  Filtered f{{kinds.begin(), kinds.end()}, std::make_shared<Channel>(kCapacity)};
  auto receiver = f.channel->subscribe();
  std::lock_guard g(hub_->mu);
  if (hub_->closed) {
    f.channel->close();
    return receiver;
  }
  hub_->filtered.push_back(std::move(f));
  hub_->prune();
  return receiver;
}

bool EventBus::wants(std::string_view kind) const {
  // Asked for every event on every worker: the common answers take no lock.
  if (hub_->all.receiver_count() > 0) return true;
  if (!(hub_->filtered_kinds.load(std::memory_order_acquire) & kind_bit(kind))) return false;
  std::lock_guard g(hub_->mu);
  return std::ranges::any_of(
      hub_->filtered, [&](const Filtered& f) { return f.takes(kind) && f.channel->receiver_count() > 0; });
}

void EventBus::close() const {
  std::lock_guard g(hub_->mu);
  hub_->closed = true;
  hub_->all.close();
  for (auto& f : hub_->filtered) f.channel->close();
}

}  // namespace engine_core::events
