#pragma once
// The model catalog's refresh from the maker's release server, its background task, and
// the two routes that show the catalog and ask for a refresh.
#include "host/app_state.hpp"

#include <engine_core/catalog/catalog.hpp>
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zorvelle_engine::catalog_api {

inline constexpr std::string_view kCatalogPath = "/catalog/stable/catalog.json";

// The download address: the release server (a test seam in test builds) and the path.
std::string catalog_url();

struct Settings {
  std::string url = catalog_url();
  std::chrono::milliseconds request_bound{20'000};  // the whole request, body included
  std::chrono::milliseconds first_delay{3'000};
  std::chrono::milliseconds interval{21'600'000};  // from the end of one refresh to the next
};

// One refresh: download, offer to the store, record the attempt, log and notify.
boost::asio::awaitable<engine_core::catalog::Result<engine_core::catalog::ApplyOutcome>> refresh(
    std::shared_ptr<api::AppState> state, Settings settings = {});

// Runs for the life of the process; ends at once when the build has no catalog key.
boost::asio::awaitable<void> refresh_task(std::shared_ptr<api::AppState> state, Settings settings = {});

// GET /engine/v1/catalog: the catalog in use and its status.
boost::asio::awaitable<http::Response> get_catalog(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/catalog/refresh, for the Hub only.
boost::asio::awaitable<http::Response> post_refresh(std::shared_ptr<api::AppState> state, http::Request req,
                                                    Settings settings = {});

nlohmann::json status_value(const engine_core::catalog::CatalogStatus& status);

}  // namespace zorvelle_engine::catalog_api
