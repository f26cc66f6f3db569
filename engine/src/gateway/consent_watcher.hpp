#pragma once
// The gateway link's long-lived task: it keeps the gateway bound to the signed-in account,
// refreshes the app registry, opens the Hub when a connection request waits, and holds the
// engine open while the Hub runs and connected apps, the phone link or launched bots need it.
#include "host/app_state.hpp"

#include <platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvelle_engine::gateway_link {

struct WatcherTiming {
  std::chrono::milliseconds tick{std::chrono::seconds(5)};
  std::chrono::seconds refresh_every{std::chrono::hours(6)};
};

// The engine's: 5 s ticks (the test executable may shorten them), a refresh every 6 hours.
WatcherTiming watcher_timing();

// One thing at a time: ticks (the first at once) and events. Never ends by itself.
boost::asio::awaitable<void> consent_watcher(std::shared_ptr<api::AppState> state);

// The Hub's process name, whole, ASCII case ignored.
bool is_hub_name(std::string_view name);

// Whether the Hub runs now, on a fresh read of the process list.
bool hub_running();

// The Hub's executable: the installed app's (in `roots`), else a regular file "zorvelle-hub"
// in `engine_folder`.
std::optional<std::filesystem::path> hub_executable(const std::vector<std::filesystem::path>& roots,
                                                    const std::filesystem::path& engine_folder);

// Hub launches for waiting requests: a page can open connection requests in a burst, again
// and again, and the Hub, once open, shows every one. At most one launch per screen while the
// previous one is recent.
class HubLaunches {
 public:
  static constexpr std::chrono::seconds kRecent{30};

  explicit HubLaunches(std::shared_ptr<const platform::Clock> clock) : clock_(std::move(clock)) {}
  // Whether the Hub may be started on `screen` now; a yes counts as a launch.
  bool take(std::string_view screen);

 private:
  std::shared_ptr<const platform::Clock> clock_;
  std::map<std::string, platform::Clock::Steady, std::less<>> last_;
};

// Starts the Hub on `screen` with the engine's standard streams and does not wait for it;
// the ended child is reaped when it exits. Problems go to `log`.
void open_hub(std::string_view screen, const std::optional<std::filesystem::path>& exe,
              const std::function<void(std::string_view)>& log);

// Whether something needs the engine while the Hub runs: the gateway on with a grant of
// its account, else the phone link on, else a launched bot.
bool hold_wanted(api::AppState& state);

}  // namespace zorvelle_engine::gateway_link
