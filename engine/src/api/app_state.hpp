#pragma once
// The one shared engine state. Each subsystem owns its part; the parts guard their own
// data and are never replaced after start-up.
#include "lifecycle.hpp"

#include <engine_core/clients.hpp>
#include <io/notify.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace zorvelle_engine::api {

struct AppState {
  AppState(std::filesystem::path clients_dir, std::shared_ptr<lifecycle::Lifecycle> lc,
           std::uint64_t started, std::uint16_t bound_port)
      : clients(std::move(clients_dir)), lifecycle(std::move(lc)), started_at(started), port(bound_port) {}

  engine_core::clients::Clients clients;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::uint64_t started_at;
  io::Notify shutdown;
  std::uint16_t port;
};

}  // namespace zorvelle_engine::api
