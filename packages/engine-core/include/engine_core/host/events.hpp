#pragma once
// The engine-wide event bus. It keeps no history: an event reaches exactly the receivers
// subscribed when it is published, and a receiver more than 512 events behind skips the
// lost ones. An event is built once and shared, read-only, by every receiver. A publisher
// that hands over a builder (emit_with) pays nothing for a kind nobody receives.
#include <io/broadcast.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace engine_core::events {

struct Event {
  std::string kind;      // dotted lower case, e.g. "engine.stopping"
  std::uint64_t at = 0;  // Unix milliseconds when published
  nlohmann::json data;
};

using EventPtr = std::shared_ptr<const Event>;

// {"kind":…,"at":…,"data":…}, compact, in that order.
std::string to_json_text(const Event& e);
// The same text, added to the end of `out`.
void append_json_text(std::string& out, const Event& e);

inline constexpr std::size_t kCapacity = 512;

class EventBus {
 public:
  using Channel = io::Broadcast<EventPtr>;
  using Receiver = Channel::Receiver;
  using Item = Channel::Item;

  EventBus();  // a new bus; copies share it

  // Stamps and publishes data the caller has already built; with nobody receiving this
  // kind it is dropped. Data made per request goes through emit_with.
  void emit(std::string_view kind, nlohmann::json data) const;
  // Stamps and publishes what `build` gives; `build` runs only when someone receives `kind`.
  template <class Build>
  void emit_with(std::string_view kind, Build&& build) const {
    publish(kind, [&build]() -> nlohmann::json { return build(); });
  }
  // Every kind: what the event streams read.
  Receiver subscribe() const;
  // Only the kinds named, on a ring of its own: the engine's own tasks, which must neither
  // count as receivers of other kinds nor be woken by them.
  Receiver subscribe(std::initializer_list<std::string_view> kinds) const;
  // Whether anyone receives `kind` now: a publisher whose data is dear to build asks first.
  bool wants(std::string_view kind) const;
  // Receivers see what is still queued, then Closed.
  void close() const;

 private:
  void publish(std::string_view kind, const std::function<nlohmann::json()>& build) const;

  struct Hub;
  std::shared_ptr<Hub> hub_;
};

// The event an item carries, or nothing for a lag report or the close.
inline const Event* event_of(const EventBus::Item& item) {
  auto* e = std::get_if<EventPtr>(&item);
  return e ? e->get() : nullptr;
}

}  // namespace engine_core::events
