#include <engine_core/host/events.hpp>
#include <engine_core/common/time.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace engine_core::events {

std::string to_json_text(const Event& e) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  std::string out = "{\"kind\":";
  out += nlohmann::json(e.kind).dump(-1, ' ', false, replace);
  out += ",\"at\":";
  out += std::to_string(e.at);
  out += ",\"data\":";
  out += e.data.dump(-1, ' ', false, replace);
  out += '}';
  return out;
}

namespace {
struct Filtered {
  std::vector<std::string> kinds;
  std::shared_ptr<EventBus::Channel> channel;

  bool takes(std::string_view kind) const { return std::ranges::find(kinds, kind) != kinds.end(); }
};
}  // namespace

struct EventBus::Hub {
  std::mutex mu;  // guards `filtered` and `closed`; taken before any channel's own lock
  Channel all{kCapacity};
  std::vector<Filtered> filtered;
  bool closed = false;
};

EventBus::EventBus() : hub_(std::make_shared<Hub>()) {}

void EventBus::emit(std::string_view kind, nlohmann::json data) const {
  publish(kind, [&data] { return std::move(data); });
}

void EventBus::publish(std::string_view kind, const std::function<nlohmann::json()>& build) const {
  // Built outside the bus's lock; a receiver that comes or goes meanwhile changes nothing.
  if (!wants(kind)) return;
  auto event = std::make_shared<const Event>(Event{std::string(kind), now_ms(), build()});
  auto made = [&event] { return event; };
  std::lock_guard g(hub_->mu);
  bool gone = false;
  for (auto& f : hub_->filtered)
    if (f.takes(kind) && !f.channel->send_made(made)) gone = true;
  // A task's receiver was dropped: its ring goes with it.
  if (gone) std::erase_if(hub_->filtered, [](const Filtered& f) { return f.channel->receiver_count() == 0; });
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
  std::erase_if(hub_->filtered, [](const Filtered& old) { return old.channel->receiver_count() == 0; });
  hub_->filtered.push_back(std::move(f));
  return receiver;
}

bool EventBus::wants(std::string_view kind) const {
  std::lock_guard g(hub_->mu);
  if (hub_->all.receiver_count() > 0) return true;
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
