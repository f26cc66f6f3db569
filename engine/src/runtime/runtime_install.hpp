#pragma once
// Installing the local runtime: the route answers at once; a background task links an
// earlier copy or downloads and unpacks the release archive, reporting "runtime.install".
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zorvelle_engine::api {

inline constexpr std::string_view kRuntimeArchive = "ollama-darwin.tgz";

// The release host (a test seam in test builds), then the fixed path of this version.
std::string runtime_download_url();

struct InstallSettings {
  std::string url = runtime_download_url();
  // The archive is large: no total limit, but a server that stops sending ends the
  // download instead of holding the install for ever.
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds read_stall{30'000};
  std::chrono::milliseconds progress_interval{250};
};

// The defaults; test builds may shorten the stall limit.
InstallSettings install_settings();

// POST /engine/v1/runtime/install
boost::asio::awaitable<http::Response> runtime_install(std::shared_ptr<AppState> state, http::Request req,
                                                       InstallSettings settings);

// The install itself; it holds `job` until it ends.
boost::asio::awaitable<void> install_runtime_task(std::shared_ptr<AppState> state, InstallSettings settings,
                                                  lifecycle::ActivityGuard job);

}  // namespace zorvelle_engine::api
