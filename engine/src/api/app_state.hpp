#pragma once
// The one shared engine state. Each subsystem owns its part; the parts guard their own
// data and are never replaced after start-up.
#include "lifecycle.hpp"

#include <engine_core/clients.hpp>
#include <engine_core/events.hpp>
#include <engine_core/ollama.hpp>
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
  AppState(std::filesystem::path clients_dir, std::shared_ptr<lifecycle::Lifecycle> lc,
           std::uint64_t started, std::uint16_t bound_port)
      : clients(std::move(clients_dir)), lifecycle(std::move(lc)), started_at(started), port(bound_port) {}

  engine_core::events::EventBus events;
  engine_core::ollama::Ollama ollama;
  engine_core::clients::Clients clients;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::uint64_t started_at;
  io::Notify shutdown;
  ConnectedApps connected_apps;
  std::uint16_t port;
};

// Whether the app has an event stream open.
bool is_app_connected(const AppState& state, std::string_view app);

}  // namespace zorvelle_engine::api
