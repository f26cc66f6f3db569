#pragma once
// One flight from its start to its final record: the runner is found and started, sent the
// start line, and each line it reports updates and saves the record; answers are relayed,
// a ground request passed on, and the time limit, token limit and approval wait enforced.
#include "host/app_state.hpp"

#include <engine_core/airdock/flights.hpp>
#include <io/channel.hpp>
#include <io/notify.hpp>
#include <platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zorvelle_engine::airdock_api {

struct FlightSettings {
  std::chrono::milliseconds approval{3'600'000};  // the longest wait in needs_you
  std::chrono::milliseconds grace{10'000};        // from the ground line to the kill
  std::chrono::milliseconds second{1'000};        // the unit of a plan's timeoutSec
  // A record that changes quickly is written at most this often per window (on the clock
  // below); a change of status always at once, and the last state always in the end.
  std::size_t saves_per_window = 4;
  std::chrono::milliseconds save_window{1'000};
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
  // Makes a running flight look at its deadlines again; tests signal it after moving a
  // fake clock.
  std::shared_ptr<io::Notify> clock_moved = std::make_shared<io::Notify>();
};

// A record keeps this many step records: the first ones reported, then one that sums up
// every later step under this id.
inline constexpr std::size_t kKeptSteps = 200;
inline constexpr std::string_view kMoreSteps = "(more steps)";
// The step values (input, output, error) a record keeps, in bytes of compact JSON; a value
// past it is kept as {"truncated":true,"preview":""}.
inline constexpr std::size_t kRecordValueBytes = 1u << 20;

inline constexpr const char* kEngineStopped = "The Engine stopped during this flight.";

// Status failed with that error; endedAt set when unset; the question cleared.
void fail_flight(engine_core::airdock::flights::Flight& flight, std::string code, std::string message,
                 std::uint64_t at);

// Never fails: every problem ends in the returned record (landed, failed or grounded). The
// record of a deleted bot ("bot_missing") is returned unsaved.
boost::asio::awaitable<engine_core::airdock::flights::Flight> run_flight(
    std::shared_ptr<api::AppState> state, engine_core::airdock::flights::Flight flight,
    io::Channel<std::string>::Receiver lines, std::shared_ptr<io::Notify> ground,
    FlightSettings settings = {});

// At engine stop: every runner's tree killed and its flight, unless it has already ended,
// failed "engine_stopped"; no event, no log line. From then on flight tasks write nothing.
// Waits for the runners to end: run it on the blocking pool.
void stop_all_flights(api::AppState& state);

// Stores the record unless the engine is stopping (a failed write is logged); false when
// nothing was written.
bool put_unless_stopping(api::AppState& state, const engine_core::airdock::flights::Flight& flight,
                         bool sync = true);
bool stopping(api::AppState& state);

}  // namespace zorvelle_engine::airdock_api
