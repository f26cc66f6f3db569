#pragma once
// The gateway's link to the rest of the engine: fetching the account's signed app registry
// from the maker's backend and installing it.
#include "host/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zorvelle_engine::gateway_link {

// The registry download may take this long, redirects within the backend included.
inline constexpr std::chrono::seconds kRegistryTimeout{20};

// Downloads the registry for the granted public apps and `extra_ids`, verifies and installs
// it; the failure is one sentence for the user (a refused signature is also stored as the
// registry error here).
boost::asio::awaitable<std::expected<void, std::string>> refresh_registry(std::shared_ptr<api::AppState> state,
                                                                         std::vector<std::string> extra_ids);

// refresh_registry, with a failure stored as the registry error and announced.
boost::asio::awaitable<void> refresh_and_notify(std::shared_ptr<api::AppState> state,
                                                std::vector<std::string> extra_ids);

}  // namespace zorvelle_engine::gateway_link
