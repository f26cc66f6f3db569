#pragma once
// The engine's side of the gateway's two hooks: a connected app's chat answered by the model
// on this computer, and one image made through the studio job queue. Each hook holds the
// engine state only weakly, so it never keeps a stopping engine alive.
#include "host/app_state.hpp"

#include <engine_core/gateway/gateway.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::gateway_link {

namespace core = engine_core::gateway;

// Fills the gateway's chat hook, then its image hook (a filled slot keeps its hook).
void install_hooks(const std::shared_ptr<api::AppState>& state);

// The chat hook: starts the relay task on `ex` and returns its handle at once.
io::Task spawn_chat_relay(const boost::asio::any_io_executor& ex, std::weak_ptr<api::AppState> state,
                          std::string client_id, std::string app_name, nlohmann::json body,
                          core::ReplySender reply);

// One chat call: the model checks, the GPU, the runtime's answer forwarded piece by piece and
// metered. Everything goes through `reply`; however it ends (answer, error, abort, closed
// channel) the meter records once and the GPU job and the job count end.
boost::asio::awaitable<void> chat_relay(std::weak_ptr<api::AppState> state, std::string client_id,
                                        std::string app_name, nlohmann::json body, core::ReplySender reply);

// One image for `app_name`: Base64 of the stored picture, or the failure the app gets.
boost::asio::awaitable<std::expected<std::string, core::ImageFailure>> image_relay(
    std::weak_ptr<api::AppState> state, std::string app_name, std::string prompt, std::uint32_t width,
    std::uint32_t height);

// Sends one Error; a closed channel is ignored.
void send_error(const core::ReplySender& reply, std::string_view code, std::string message);

// The failure of an image job that ended without its picture; none for "done".
std::optional<core::ImageFailure> image_job_failure(const studio_api::Job& job);

// The ledger's app of a chat call: "mobile" (no name) for a phone, else "app:<client id>".
std::pair<std::string, std::optional<std::string>> usage_app(std::string_view client_id,
                                                             std::string_view app_name);

}  // namespace zorvelle_engine::gateway_link
