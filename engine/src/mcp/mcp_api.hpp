#pragma once
// The MCP routes: the user's servers with their live state, edits of mcp.json, restart and
// reload, logs, import, the tools of the running servers and tool calls. Open to every app.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::mcp_api {

// 200 {"ok":true}, or "mcp_failed" with the message as it is: 400, or 500 for a change of
// mcp.json the disk did not take.
http::Response ok_or_failed(const engine_core::mcp::Result<void>& outcome);
http::Response ok_or_failed(const engine_core::mcp::Change<void>& outcome);

using Route = boost::asio::awaitable<http::Response>;
Route list_servers(std::shared_ptr<api::AppState> state, http::Request req);
Route save_server(std::shared_ptr<api::AppState> state, http::Request req);
Route delete_server(std::shared_ptr<api::AppState> state, http::Request req);
Route set_enabled(std::shared_ptr<api::AppState> state, http::Request req);
Route restart_server(std::shared_ptr<api::AppState> state, http::Request req);
Route server_logs(std::shared_ptr<api::AppState> state, http::Request req);
Route clear_server_logs(std::shared_ptr<api::AppState> state, http::Request req);
Route reload(std::shared_ptr<api::AppState> state, http::Request req);
Route import_servers(std::shared_ptr<api::AppState> state, http::Request req);
Route tools(std::shared_ptr<api::AppState> state, http::Request req);

// 200 with the tool's result as the server gave it, or 502 "mcp_call_failed". Counts as a
// running job of the idle tracker while it runs.
Route call_tool(std::shared_ptr<api::AppState> state, std::string server, std::string tool,
                std::optional<nlohmann::json> arguments);
// POST /engine/v1/mcp/call: the body's members handed to call_tool.
Route call(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::mcp_api
