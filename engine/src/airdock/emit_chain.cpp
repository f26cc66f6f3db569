/*
 * Turns one "emit" line from a live flight into "bot_event" flights for the bots that listen to
 * that event. handle_emit checks the event name, masks secrets in its data, and derives depth and
 * chain from the emitter's own trigger. Both values are written into each new flight's trigger
 * data, so the next emit down the chain continues counting from them. The whole event stops when
 * it is too deep, and single targets are skipped when they already appear in the chain or have
 * used their flights for the day.
 */
#include "airdock/emit_chain.hpp"

#include "airdock/airdock_api.hpp"
#include "airdock/runner_protocol.hpp"
#include "host/engine_log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::airdock_api {

namespace ad = engine_core::airdock;
using nlohmann::json;

namespace {

// The emitter's depth plus one; 2 when a bot event carries no usable depth; 1 outside a chain.
std::int64_t depth_of(const ad::flights::Flight& emitter) {
  // Examples: a non-event trigger gives 1, a stored depth of 2 gives 3, a depth of 7 gives 6
  // (kChainLimit + 1), and a missing or negative depth gives 2.
  if (emitter.trigger.type != "bot_event") return 1;
  const json& data = emitter.trigger.data;
  if (data.is_object())
    if (auto it = data.find("depth");
        it != data.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      const auto depth = it->get<std::uint64_t>();
      // Anything this deep is over the limit already.
      return depth >= static_cast<std::uint64_t>(kChainLimit) ? kChainLimit + 1
                                                              : static_cast<std::int64_t>(depth) + 1;
    }
  return 2;
}

// The emitter's trigger chain, minus any non-string entries, with the emitter appended last.
std::vector<std::string> chain_of(const ad::flights::Flight& emitter) {
  std::vector<std::string> chain;
  const json& data = emitter.trigger.data;
  if (emitter.trigger.type == "bot_event" && data.is_object())
    if (auto it = data.find("chain"); it != data.end() && it->is_array())
      for (const json& id : *it)
        if (id.is_string()) chain.push_back(id.get<std::string>());
  chain.push_back(emitter.bot_id);
  return chain;
}

}  // namespace

void handle_emit(api::AppState& state, const ad::flights::Flight& emitter, const json& line,
                 const std::vector<std::string>& secrets, std::uint64_t now) {
  const std::string event = text_member(line, "event");
  if (!ad::plan::valid_event(event)) return;
  auto data_member = line.find("data");
  // Secrets are masked before the data reaches any target; a line without "data" passes null.
  json data = masked_value(data_member == line.end() ? json(nullptr) : *data_member, secrets);
  const std::int64_t depth = depth_of(emitter);
  const std::vector<std::string> chain = chain_of(emitter);

  // Too deep stops the event for every target at once, with a single log line and a single event.
  if (depth > kChainLimit) {
    entry::engine_log(fmt::format("airdock: chain stopped at {} after {} bots (event {})", emitter.bot_id,
                                  kChainLimit, event));
    state.events.emit("airdock.chain.stopped",
                      {{"botId", emitter.bot_id}, {"chain", chain}, {"event", event}, {"reason", "depth"}});
    return;
  }

  for (const auto& target : state.airdock->event_targets(event, emitter.bot_id)) {
    // The chain includes the emitter, so any bot already in it, the emitter among them, is skipped
    // with reason "loop".
    if (std::find(chain.begin(), chain.end(), target.id) != chain.end()) {
      entry::engine_log(
          fmt::format("airdock: {} already flew in this chain, event {} was not passed on", target.id, event));
      state.events.emit("airdock.chain.stopped",
                        {{"botId", target.id}, {"chain", chain}, {"event", event}, {"reason", "loop"}});
      continue;
    }
    // Per-target limit; other targets still get the event.
    if (state.airdock->flights_today(target.id, now) >= target.limits.flights_per_day) {
      state.events.emit("airdock.limit",
                        {{"botId", target.id}, {"limit", "flightsPerDay"}, {"value", target.limits.flights_per_day}});
      continue;
    }
    // depth is the new flight's own depth, so its next emit will compute depth + 1.
    json trigger_data = {{"chain", chain},           {"data", data},
                         {"depth", depth},           {"event", event},
                         {"flightId", emitter.id},   {"from", emitter.bot_id},
                         {"fromName", emitter.bot_name}};
    auto queued = queue_flight(state, target, ad::flights::FlightMode::live,
                               {"bot_event", std::move(trigger_data), std::nullopt});
    if (!queued)
      entry::engine_log(fmt::format("airdock: could not pass event {} to {}: {}", event, target.id, queued.error()));
  }
}

}  // namespace zorvelle_engine::airdock_api
