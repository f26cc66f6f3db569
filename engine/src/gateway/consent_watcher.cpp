/*
 * Runs the gateway's watcher loop and the helpers it uses to start the Hub. Each tick binds the
 * gateway to the signed-in account, clearing its requests, tokens and channels on a change. It
 * then refreshes the registry when due and sets the lifecycle hold only when something wants it
 * and a Hub process is found. Between ticks it waits on the event bus: consent events open the Hub
 * on a screen, throttled per screen by HubLaunches, and lookup events refresh for one client id.
 * Once the bus closes, it sleeps on a timer until the next tick instead.
 */
#include "gateway/consent_watcher.hpp"

#include "gateway/gateway_link.hpp"
#include "host/test_seams.hpp"

#include <engine_core/host/install.hpp>
#include <engine_core/host/process.hpp>
#include <io/blocking.hpp>
#include <io/child_exit.hpp>
#include <io/process.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <system_error>

namespace zorvelle_engine::gateway_link {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHubName = "zorvelle-hub";

bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The running executable's folder. It is empty when the link cannot be read, and then
// hub_executable skips the lookup beside the engine.
fs::path engine_folder() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Step 1 of a tick: the gateway follows the signed-in account. True when it changed.
bool follow_account(api::AppState& state) {
  auto user = state.account.user_sub();
  {
    auto l = state.gateway->lock();
    if (l->account == user) return false;
    l->account = std::move(user);
    l->requests.clear();
    l->tokens.clear();
    l->channels.clear();
  }
  state.gateway->emit("gateway.changed", nlohmann::json::object());
  return true;
}

void open_hub_on(api::AppState& state, HubLaunches& launches, std::string_view screen) {
  // take records a launch before the executable is looked up, so a missing Hub or a failed start
  // also waits out kRecent.
  if (!launches.take(screen)) return;
  auto exe = hub_executable(engine_core::install::default_search_roots(), engine_folder());
  auto log = [&state](std::string_view line) { state.gateway->log(line); };
  open_hub(screen, exe, log);
}

struct HubCheck {
  bool operator()() const { return hub_running(); }
};

}  // namespace

WatcherTiming watcher_timing() {
  WatcherTiming t;
  // Only the tick can be overridden; refresh_every keeps its default.
  if (auto tick = test_seams::get().gateway_tick) t.tick = *tick;
  return t;
}

bool is_hub_name(std::string_view name) {
  // Comparing the lengths first keeps the index inside kHubName: "Zorvelle-Hub" matches,
  // "zorvelle-hub.exe" does not.
  if (name.size() != kHubName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHubName[i]) return false;
  }
  return true;
}

bool hub_running() {
  for (const auto& p : engine_core::process::snapshot())
    if (is_hub_name(p.name)) return true;
  return false;
}

bool HubLaunches::take(std::string_view screen) {
  const auto now = clock_->steady_now();
  // A screen seen for the first time is stored with now and allowed.
  auto [last, first] = last_.try_emplace(std::string(screen), now);
  if (first) return true;
  // Last launch at 100 s: at 120 s it is refused (20 < 30); at 131 s it is allowed and 131 is
  // stored. A clock earlier than the stored time also allows it.
  if (now >= last->second && now - last->second < kRecent) return false;
  last->second = now;
  return true;
}

std::optional<fs::path> hub_executable(const std::vector<fs::path>& roots, const fs::path& engine_folder) {
  // An installed app's executable is preferred over a file beside the engine.
  auto app = engine_core::install::installed_app("Zorvelle Hub", kHubName, roots);
  if (app && !app->exe.empty()) return app->exe;
  if (engine_folder.empty()) return std::nullopt;
  auto beside = engine_folder / std::string(kHubName);
  if (regular_file(beside)) return beside;
  return std::nullopt;
}

void open_hub(std::string_view screen, const std::optional<fs::path>& exe,
              const std::function<void(std::string_view)>& log) {
  if (!exe) {
    log("gateway: a consent request is waiting but the Hub is not installed");
    return;
  }
  io::SpawnOptions o;
  o.argv = {exe->string(), fmt::format("--screen={}", screen)};
  // The child inherits the engine's standard streams.
  o.stdin_fd = 0;
  o.stdout_fd = 1;
  o.stderr_fd = 2;
  o.on_its_own = true;
  auto child = io::spawn_process(o);
  if (!child) {
    log(fmt::format("gateway: could not open the Hub for a consent request: {}", child.error()));
    return;
  }
  // Left running on its own; reaped once it exits so no dead child stays behind.
  const pid_t pid = child->pid;
  io::when_exited(pid, [pid] { io::try_wait_process(pid); });
}

bool hold_wanted(api::AppState& state) {
  {
    auto l = state.gateway->lock();
    // The grant check holds the gateway lock; the phone and bot checks run after it is released.
    if (l->enabled && l->account) {
      auto user = l->grants.find(*l->account);
      if (user != l->grants.end() && !user->second.empty()) return true;
    }
  }
  if (state.phone->enabled()) return true;
  return state.airdock->launched_count() > 0;
}

asio::awaitable<void> consent_watcher(std::shared_ptr<api::AppState> state) {
  const auto timing = watcher_timing();
  auto events = state->events.subscribe({"phone.consent", "gateway.consent", "gateway.lookup"});
  bool bus_open = true;
  std::optional<Steady::time_point> last_refresh;
  HubLaunches launches(state->clock);
  // Starting at now makes the first pass tick at once.
  auto next_tick = Steady::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);

  for (;;) {
    if (Steady::now() < next_tick) {
      if (bus_open) {
        // Nothing comes back at the deadline; continuing then reaches the tick, because now is
        // past next_tick.
        auto item = co_await events.recv_until(next_tick);
        if (!item) continue;
        if (std::holds_alternative<io::Closed>(*item)) {
          bus_open = false;
          continue;
        }
        auto* event = engine_core::events::event_of(*item);
        if (!event) continue;  // fell behind: the missed events are gone
        if (event->kind == "phone.consent") {
          open_hub_on(*state, launches, "settings");
        } else if (event->kind == "gateway.consent") {
          open_hub_on(*state, launches, "connected");
        } else if (event->kind == "gateway.lookup" && event->data.is_object()) {
          auto id = event->data.find("clientId");
          if (id != event->data.end() && id->is_string()) {
            // Awaited inline: further events and the next tick wait until this refresh ends.
            auto refreshing = refresh_and_notify(state, {id->get<std::string>()});
            co_await std::move(refreshing);
          }
        }
        continue;
      }
      // Reached only once the bus has closed; a timer error just loops back to the time check.
      pause.expires_at(next_tick);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }

    // Set before the tick's work, so ticks are spaced from their starts, unless a refresh runs
    // longer than the tick.
    next_tick = Steady::now() + timing.tick;
    // A new account clears the last refresh, so the registry refresh runs in this same tick.
    if (follow_account(*state)) last_refresh.reset();
    bool enabled = state->gateway->lock()->enabled;
    auto now = Steady::now();
    // With the default timing, a signed-in account with the gateway on is refreshed at most every
    // 6 hours.
    if (enabled && state->account.user_sub() &&
        (!last_refresh || now - *last_refresh >= timing.refresh_every)) {
      last_refresh = now;
      auto refreshing = refresh_and_notify(state, {});
      co_await std::move(refreshing);
    }
    bool held = false;
    // The process scan runs on the blocking pool and only when a hold is wanted; otherwise the
    // hold is released on every tick.
    if (hold_wanted(*state)) {
      HubCheck check;
      held = co_await io::blocking(check);
    }
    state->lifecycle->set_held(held);
  }
}

}  // namespace zorvelle_engine::gateway_link
