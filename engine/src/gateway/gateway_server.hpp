#pragma once
// The connected-apps gateway's own loopback server: its task (bind, retry, status), the one
// handler every request passes and the OpenAI-style routes for connected web apps.
#include <engine_core/gateway/gateway.hpp>
#include <engine_core/host/account.hpp>
#include <engine_core/host/events.hpp>
#include <http/message.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvelle_engine::gateway {

namespace core = engine_core::gateway;

// A request body is never read past this.
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// The engine's gateway: the apps folder of the data root, events on the bus, the engine log.
std::shared_ptr<core::Gateway> make_gateway(const engine_core::events::EventBus& events,
                                            const engine_core::account::AuthConfig& config);

// Reads the gateway's files and starts its server when it is switched on. Runs before the
// engine's router serves.
void load_state(const std::shared_ptr<core::Gateway>& gw, const boost::asio::any_io_executor& ex);

// Starts the server task unless one is recorded (even one that ended). The caller holds the lock.
void start(const std::shared_ptr<core::Gateway>& gw, core::GatewayState& state,
           const boost::asio::any_io_executor& ex);

// The engine is stopping: the server and everything that lives while it runs end.
void shutdown(core::Gateway& gw);

// The server task: binds 127.0.0.1 at the gateway's port, retrying while it is taken, then
// serves until serving fails or the task is aborted.
boost::asio::awaitable<void> serve(std::shared_ptr<core::Gateway> gw);

// Every request of the gateway's server.
boost::asio::awaitable<http::Response> handle(std::shared_ptr<core::Gateway> gw, http::Request req);

}  // namespace zorvelle_engine::gateway
