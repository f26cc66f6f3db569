#pragma once
// The scheduler: queues the flights that schedules and watched folders ask for, prunes old
// records now and then, and starts queued flights, two at a time and never two of one bot.
#include "airdock/flight_runner.hpp"
#include "host/app_state.hpp"

#include <engine_core/airdock/airdock.hpp>
#include <engine_core/library/library.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::airdock_api {

struct SchedulerSettings {
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds prune_every{3'600'000};
  FlightSettings flight;  // handed to every flight task
};

inline constexpr std::uint64_t kInboxFileMax = 20'971'520;
inline constexpr std::size_t kInboxKeep = 20;
inline constexpr std::size_t kParallelFlights = 2;

// The name with every code point that is neither a letter nor a digit (any script) nor one
// of " ._-()" replaced by "_"; an undecodable byte counts as one code point.
std::string inbox_name(std::string_view name);

// Copies the hit's file into the bot's inbox through a temporary name; "inbox/<clean name>"
// or nothing when it was too big, a link, not where its folder leads now, one of the engine's
// own files (as the library judges them), or the copy failed (nothing is left behind then).
std::optional<std::string> copy_to_inbox(const engine_core::library::Library& library,
                                         const engine_core::airdock::FolderHit& hit,
                                         const std::filesystem::path& files_dir);
// Keeps the newest entries by modification time (ties by path); deletes only files.
void trim_inbox(const std::filesystem::path& inbox);

// One pass over due slots and folder hits at `now`.
boost::asio::awaitable<void> tick_pass(std::shared_ptr<api::AppState> state, std::uint64_t now);
// Starts queued flights while there is room.
void start_queued(const std::shared_ptr<api::AppState>& state, const boost::asio::any_io_executor& ex,
                  const FlightSettings& settings = {});

// Never returns.
boost::asio::awaitable<void> scheduler(std::shared_ptr<api::AppState> state, SchedulerSettings settings = {});

}  // namespace zorvelle_engine::airdock_api
