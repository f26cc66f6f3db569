#pragma once
// The packs routes: the list with state, fit and progress, installs (start, resume, pause),
// removal, and the clean-up of what the retired image and video packs left on disk.
#include "host/app_state.hpp"

#include <engine_core/packs/install.hpp>
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvelle_engine::packs_api {

struct InstallBody {
  bool accept_license = false;
  std::optional<std::string> variant;  // read, but has no effect on an install
};

// The defaults; test builds may shorten the stall limit and the first retry wait.
engine_core::packs::InstallSettings install_settings();

// Statuses of the retired kinds with something left of them, in manifest order.
std::vector<engine_core::packs::PackStatus> legacy_items(const engine_core::packs::Overview& overview);

// Checks, fills the running slot and starts the install task: 202 {"id"} or the refusal.
boost::asio::awaitable<http::Response> start_install(std::shared_ptr<api::AppState> state, std::string id,
                                                     std::optional<InstallBody> body,
                                                     engine_core::packs::InstallSettings settings);

boost::asio::awaitable<http::Response> list(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> legacy(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> remove_legacy(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> install(std::shared_ptr<api::AppState> state, http::Request req,
                                               engine_core::packs::InstallSettings settings);
boost::asio::awaitable<http::Response> resume(std::shared_ptr<api::AppState> state, http::Request req,
                                              engine_core::packs::InstallSettings settings);
boost::asio::awaitable<http::Response> pause(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> remove(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::packs_api
