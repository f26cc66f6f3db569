#pragma once
// Running one tool of a started MCP server for an app.
#include <engine_core/mcp/client.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace engine_core::mcp {

// Starts the servers on first use, waits while `server` is still starting, then sends
// "tools/call". Gives the server's `result` as it came (null when it gave none), as compact
// JSON text (written on the blocking pool when its message was big), or the failure's
// text. Only an object is passed on as arguments; anything else becomes {}.
boost::asio::awaitable<std::expected<std::string, std::string>> call_tool(McpRef mcp, std::string server,
                                                                          std::string tool,
                                                                          std::optional<nlohmann::json> arguments);

}  // namespace engine_core::mcp
