#pragma once
// The one shared engine state. Each subsystem owns its part; the parts guard their own
// data and are never replaced after start-up.
#include "engine_log.hpp"
#include "lifecycle.hpp"

#include <engine_core/account.hpp>
#include <engine_core/catalog.hpp>
#include <engine_core/clients.hpp>
#include <engine_core/events.hpp>
#include <engine_core/ollama.hpp>
#include <engine_core/usage.hpp>
#include <io/notify.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zorvelle_engine::api {

// Open event streams per app. Entries stay once made; a count of 0 means not connected.
struct ConnectedApps {
  mutable std::mutex mu;
  std::map<std::string, std::uint64_t> counts;
};

struct AppState {
  AppState(std::filesystem::path clients_dir, std::shared_ptr<lifecycle::Lifecycle> lc, std::uint64_t started,
           std::uint16_t bound_port,
           engine_core::account::AuthConfig auth = engine_core::account::AuthConfig::load(),
           engine_core::account::Account::Options account_options = {})
      : account(std::move(auth), std::move(account_options)),
        clients(std::move(clients_dir)),
        lifecycle(std::move(lc)),
        started_at(started),
        catalog(engine_core::catalog::CatalogStore::open()),
        port(bound_port) {}

  engine_core::events::EventBus events;
  engine_core::ollama::Ollama ollama;
  engine_core::account::Account account;
  engine_core::clients::Clients clients;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::uint64_t started_at;
  io::Notify shutdown;
  std::shared_ptr<engine_core::catalog::CatalogStore> catalog;
  ConnectedApps connected_apps;
  // An unreadable ledger file is set aside and noted in the engine log.
  std::shared_ptr<engine_core::usage::Usage> usage = engine_core::usage::Usage::open(entry::engine_log);
  std::uint16_t port;
};

// Whether the app has an event stream open.
bool is_app_connected(const AppState& state, std::string_view app);

}  // namespace zorvelle_engine::api
