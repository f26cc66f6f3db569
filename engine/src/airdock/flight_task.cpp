#include "airdock/flight_task.hpp"

#include "airdock/airdock_api.hpp"
#include "host/engine_log.hpp"

#include <fmt/format.h>

#include <optional>

namespace zorvelle_engine::airdock_api {

namespace ad = engine_core::airdock;
using ad::flights::Flight;
using ad::flights::FlightStatus;

namespace {

// Wakes the scheduler however the task ends, so the next queued flight can start.
struct WakeScheduler {
  api::AppState& state;
  ~WakeScheduler() { state.airdock_runs.scheduler.notify_one(); }
};

// What a live flight counts for: nothing, a success (no message) or a failure.
std::optional<std::optional<std::string>> result_of(const Flight& flight) {
  if (flight.status == FlightStatus::grounded) return std::nullopt;
  if (flight.status != FlightStatus::failed) return std::optional<std::string>();
  if (!flight.error) return std::optional<std::string>("The flight failed.");
  // Neither a missing runner nor a stopping engine is the bot's fault.
  if (flight.error->code == "runner_missing" || flight.error->code == "engine_stopped") return std::nullopt;
  return std::optional<std::string>(flight.error->message);
}

}  // namespace

boost::asio::awaitable<void> flight_task(std::shared_ptr<api::AppState> state, Flight flight,
                                         io::Channel<std::string>::Receiver lines,
                                         std::shared_ptr<io::Notify> ground, FlightSettings settings) {
  auto job = state->lifecycle->start_job();
  WakeScheduler wake{*state};
  Flight done = co_await run_flight(state, std::move(flight), std::move(lines), std::move(ground), std::move(settings));
  {
    std::lock_guard lock(state->airdock_runs.running_mu);
    state->airdock_runs.running.erase(done.id);
  }
  {
    std::lock_guard lock(state->airdock_runs.runners_mu);
    state->airdock_runs.runners.erase(done.id);
  }
  emit_flight(*state, done);
  if (done.mode != ad::flights::FlightMode::live) co_return;
  auto result = result_of(done);
  if (!result) co_return;
  std::optional<std::string> reason;
  {
    // A flight cut short by the engine's stop counts for nothing.
    std::lock_guard lock(state->airdock_runs.stop_mu);
    if (state->airdock_runs.stopping) co_return;
    reason = state->airdock->record_result(done.bot_id, *result);
  }
  if (reason) {
    entry::engine_log(fmt::format("airdock: Zor grounded {}: {}", done.bot_id, *reason));
    state->events.emit("airdock.grounded",
                       {{"botId", done.bot_id}, {"botName", done.bot_name}, {"reason", *reason}});
    stop_bot_flights(*state, done.bot_id);
  }
  emit_bots_changed(*state, done.bot_id);
}

}  // namespace zorvelle_engine::airdock_api
