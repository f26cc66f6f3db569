#include <engine_core/host/events.hpp>
#include <engine_core/common/time.hpp>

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

EventBus::EventBus() : channel_(std::make_shared<io::Broadcast<Event>>(kCapacity)) {}

void EventBus::emit(std::string_view kind, nlohmann::json data) const {
  channel_->send(Event{std::string(kind), now_ms(), std::move(data)});
}

EventBus::Receiver EventBus::subscribe() const { return channel_->subscribe(); }

void EventBus::close() const { channel_->close(); }

std::size_t EventBus::receiver_count() const { return channel_->receiver_count(); }

}  // namespace engine_core::events
