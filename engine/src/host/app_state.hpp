#pragma once
// The one shared engine state. Each subsystem owns its part; the parts guard their own
// data and are never replaced after start-up.
#include "airdock/airdock_runs.hpp"
#include "gateway/gateway_server.hpp"
#include "handoffs/table.hpp"
#include "host/engine_log.hpp"
#include "host/version.hpp"
#include "model_choice/hosted_catalog.hpp"
#include "host/lifecycle.hpp"
#include "library/sync_state.hpp"
#include "model_choice/llm_api/sessions.hpp"
#include "studio/jobs.hpp"

#include <engine_core/airdock/airdock.hpp>
#include <engine_core/host/account.hpp>
#include <engine_core/model_choice/state.hpp>
#include <engine_core/catalog/catalog.hpp>
#include <engine_core/library/library.hpp>
#include <engine_core/host/clients.hpp>
#include <engine_core/host/events.hpp>
#include <engine_core/gpu/gpu.hpp>
#include <engine_core/packs/packs.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/studio/studio.hpp>
#include <engine_core/usage/usage.hpp>
#include <engine_core/teams/teams.hpp>
#include <engine_core/analytics/analytics.hpp>
#include <engine_core/phone/phone_link.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/mcp/mcp.hpp>
#include <io/keyed_mutex.hpp>
#include <io/latch.hpp>
#include <platform/secret_store.hpp>
#include <io/notify.hpp>
#include <platform/clock.hpp>
#include <io/task.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorvelle_engine::api {

// Open event streams per app. Entries stay once made; a count of 0 means not connected.
struct ConnectedApps {
  mutable std::mutex mu;
  std::map<std::string, std::uint64_t> counts;
};

// An HTTP GPU lease: dropping it ends the job (the ticket) and then counts the engine's
// job as over (the guard), in that order.
struct GpuLease {
  engine_core::gpu::Ticket ticket;
  lifecycle::ActivityGuard job;
};

// Lock order: this mutex before the scheduler's, never the reverse (dropping a lease
// under it takes the scheduler's mutex).
struct GpuLeases {
  mutable std::mutex mu;
  std::map<std::string, GpuLease, std::less<>> by_id;
};

// Running model downloads by model name. Whoever stops a pull from outside (pause, delete,
// shutdown) takes its entry out, marks it stopped and aborts its task; a stopped pull sends
// no further event. `id` tells a task its own entry from a newer pull of the same name.
struct PullControl {
  std::mutex mu;
  bool stopped = false;
};

struct PullEntry {
  io::Task task;
  std::uint64_t id = 0;
  std::shared_ptr<PullControl> control;
};

struct Pulls {
  mutable std::mutex mu;
  std::map<std::string, PullEntry, std::less<>> by_name;
  std::uint64_t next_id = 0;
};

// The engine's scheduler: events over the bus, graces of 5 s (hold) and 20 s (switch).
// Its timers run on `executor`, so a ticket released on any thread still arms them.
std::shared_ptr<engine_core::gpu::Scheduler> make_scheduler(
    const engine_core::events::EventBus& events, std::optional<boost::asio::any_io_executor> executor);

// When an access answer for custom endpoints was last stored from the backend, on the
// monotonic clock; never cleared. Held only to read or write the instant.
struct CustomAccessRefresh {
  std::mutex mu;
  std::optional<platform::Clock::Steady> at;
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
};

// The backup's durations, with the test executable's shortened stall limit.
library_sync::Timing backup_timing();

struct AppState {
  AppState(std::filesystem::path clients_dir, std::shared_ptr<lifecycle::Lifecycle> lc, std::uint64_t started,
           std::uint16_t bound_port,
           engine_core::account::AuthConfig auth = engine_core::account::AuthConfig::load(),
           engine_core::account::Account::Options account_options = {},
           std::optional<boost::asio::any_io_executor> gpu_executor = std::nullopt)
      : gpu(make_scheduler(events, std::move(gpu_executor))),
        account(std::move(auth), std::move(account_options)),
        clients(std::move(clients_dir)),
        lifecycle(std::move(lc)),
        started_at(started),
        catalog(engine_core::catalog::CatalogStore::open()),
        port(bound_port) {}

  engine_core::events::EventBus events;
  engine_core::ollama::Ollama ollama;
  std::shared_ptr<engine_core::gpu::Scheduler> gpu;
  engine_core::account::Account account;
  GpuLeases leases;
  engine_core::clients::Clients clients;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  Pulls pulls;
  std::uint64_t started_at;
  io::Notify shutdown;
  // The user's MCP servers; none starts before the first use.
  std::shared_ptr<engine_core::mcp::Mcp> mcp = engine_core::mcp::Mcp::create(events, entry::kVersion);
  // The pack manager over the built-in manifest; a build whose manifest is broken cannot start.
  std::shared_ptr<engine_core::packs::Packs> packs = engine_core::packs::Packs::create(events);
  std::shared_ptr<engine_core::catalog::CatalogStore> catalog;
  // The user's library: the index is read once here; nothing is created until the first edit.
  // The secret store is sealed beside the data root: no item may lead into either.
  std::shared_ptr<engine_core::library::Library> library =
      engine_core::library::Library::at(engine_core::paths::home(), entry::engine_log,
                                        platform::system_clock(), {platform::secret_store_folder()});
  // Raised once the engine's own files have been walked (own_files::walked).
  io::Latch own_files_walked;
  std::atomic<bool> own_files_walk_started{false};
  // Signs this run's media addresses: two random UUIDs' bytes, never written anywhere, so an
  // address dies with the process.
  std::array<std::uint8_t, 32> media_key = [] {
    std::array<std::uint8_t, 32> key{};
    auto first = engine_core::random::uuid_v4_bytes(), second = engine_core::random::uuid_v4_bytes();
    std::copy(first.begin(), first.end(), key.begin());
    std::copy(second.begin(), second.end(), key.begin() + 16);
    return key;
  }();
  // Cloud backup: the choices from library-sync.json, read once here before any task
  // starts, the record behind one mutex and the backup task's wake-up.
  std::shared_ptr<library_sync::Backup> backup =
      library_sync::Backup::load(engine_core::paths::engine_dir() / "library-sync.json", backup_timing());
  // Agents and teams: teams.json in the data root, read once here.
  std::shared_ptr<engine_core::teams::Teams> teams =
      engine_core::teams::Teams::at(engine_core::paths::home() / "teams.json");
  // Handoffs between the apps: memory only, empty at every start.
  handoffs::HandoffTable handoffs;
  ConnectedApps connected_apps;
  // An unreadable ledger file is set aside and noted in the engine log.
  std::shared_ptr<engine_core::usage::Usage> usage = engine_core::usage::Usage::open(entry::engine_log);
  // The Airdock store, opened before the engine serves; flights a stop cut short end failed.
  // No bot watches the data root or the secret store, wherever a path leads.
  std::shared_ptr<engine_core::airdock::Airdock> airdock = engine_core::airdock::Airdock::at(
      engine_core::paths::airdock_dir(),
      {.secrets = {},
       .log = entry::engine_log,
       .sealed = {engine_core::paths::home(), platform::secret_store_folder()},
       .linked = [index = library->own_index()] { return index->linked_places(); }});
  // Flights handed to their tasks, runner processes, the scheduler's wake-up and the queue.
  airdock_api::AirdockRuns airdock_runs;
  std::uint16_t port;
  // Monotonic time of the engine's own caches; tests move it by hand.
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
  hosted_catalog::Cache hosted_catalog;
  // The model choice: llm.json and model-info.json, read once here.
  std::shared_ptr<engine_core::active_model::ActiveModel> active_model =
      engine_core::active_model::ActiveModel::load(entry::engine_log);
  // Which app run uses which model; memory only, empty at every start.
  llm_api::SessionTable llm_sessions;
  CustomAccessRefresh custom_access_refresh;
  // Usage analytics: consent and the waiting events, read once here (a queue kept without
  // consent is deleted), and the sender's wake-up.
  std::shared_ptr<engine_core::analytics::AnalyticsState> analytics =
      engine_core::analytics::AnalyticsState::open(engine_core::paths::engine_dir() / "analytics");
  // The phone link: phone.json, read once here (nothing is written at start-up), pairing
  // requests, the connection status and the link task's wake-up.
  std::shared_ptr<engine_core::phone_link::PhoneLink> phone = [this] {
    engine_core::phone_link::PhoneLink::Options options;
    options.log = entry::engine_log;
    return std::make_shared<engine_core::phone_link::PhoneLink>(events, std::move(options));
  }();
  // One lock per file path, held by the routes that replace user files for the whole write:
  // two saves of one file would otherwise share its temporary file.
  io::KeyedMutex write_locks;
  // The local image server, stopped wherever it would be in the way.
  engine_core::studio::SdServer sd_server;
  // Studio jobs: the waiting line, the running list, the worker's wake-up, the cloud model
  // list and the durations. Empty at every start.
  studio_api::Studio studio{studio_api::engine_settings()};
  // Built last; created once and never replaced.
  std::shared_ptr<engine_core::gateway::Gateway> gateway = gateway::make_gateway(events, account.config());
};

// Whether the app has an event stream open.
bool is_app_connected(const AppState& state, std::string_view app);

}  // namespace zorvelle_engine::api
