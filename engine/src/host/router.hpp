#pragma once
// The engine API: every route behind the request gate, over the shared state.
#include "host/app_state.hpp"
#include "host/events_api.hpp"
#include "runtime/runtime_install.hpp"
#include "catalog/catalog_api.hpp"
#include "packs/packs_api.hpp"

#include <http/router.hpp>

#include <memory>

namespace zorvelle_engine::api {

struct RouterSettings {
  StreamSettings events;
  catalog_api::Settings catalog;
  InstallSettings install = install_settings();
  engine_core::packs::InstallSettings packs = packs_api::install_settings();
};

http::Handler router(std::shared_ptr<AppState> state, RouterSettings settings = {});

// Lays the gate over a route table (the fallback and 405 answers included) and finishes it.
http::Handler guarded(std::shared_ptr<AppState> state, http::Router routes);

}  // namespace zorvelle_engine::api
