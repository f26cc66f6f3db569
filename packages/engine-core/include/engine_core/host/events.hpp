#pragma once
// The engine-wide event bus. It keeps no history: an event reaches exactly the receivers
// subscribed when it is published, and a receiver more than 512 events behind skips the
// lost ones.
#include <io/broadcast.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace engine_core::events {

struct Event {
  std::string kind;      // dotted lower case, e.g. "engine.stopping"
  std::uint64_t at = 0;  // Unix milliseconds when published
  nlohmann::json data;
};

// {"kind":…,"at":…,"data":…}, compact, in that order.
std::string to_json_text(const Event& e);

inline constexpr std::size_t kCapacity = 512;

class EventBus {
 public:
  using Receiver = io::Broadcast<Event>::Receiver;

  EventBus();  // a new channel; copies share it

  // Stamps and publishes; with nobody subscribed the event is dropped.
  void emit(std::string_view kind, nlohmann::json data) const;
  Receiver subscribe() const;
  // Receivers see what is still queued, then Closed.
  void close() const;
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<io::Broadcast<Event>> channel_;
};

}  // namespace engine_core::events
