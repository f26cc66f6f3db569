#pragma once
// The engine as MCP client of one started server: line-delimited JSON-RPC 2.0 on the
// child's standard streams, requests matched to answers by id, the handshake and the tool
// listing, the readers and the exit watcher.
#include <engine_core/mcp/mcp.hpp>
#include <io/task.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace engine_core::mcp {

using McpRef = std::shared_ptr<Mcp>;
using ServerRef = std::shared_ptr<Server>;

// One message as one compact line; "The server is not running." once the child is gone.
boost::asio::awaitable<Result<void>> send_line(McpRef mcp, std::string name, ServerRef server,
                                               nlohmann::json msg);
boost::asio::awaitable<Answer> request(McpRef mcp, std::string name, ServerRef server, std::string method,
                                       nlohmann::json params, std::chrono::milliseconds timeout,
                                       std::size_t max_answer = kMaxStdoutLine);

boost::asio::awaitable<void> initialize(McpRef mcp, std::string name, ServerRef server);
// False when the listing went past what the engine keeps and the server was ended for it
// (or had ended). Of listings that overlap, the one started last decides the tool list.
boost::asio::awaitable<bool> list_tools(McpRef mcp, std::string name, ServerRef server);
boost::asio::awaitable<void> refresh_tools_task(McpRef mcp, std::string name, ServerRef server);
boost::asio::awaitable<void> read_stdout(McpRef mcp, std::string name, ServerRef server, io::LineReader out);
boost::asio::awaitable<void> read_stderr(McpRef mcp, std::string name, io::LineReader err);
// Once the process has exited, the stdout reader gets a moment for the last lines; past it
// (a descendant that left the group still holds the pipe) it is ended, and with it what the
// reader held of the message budget.
boost::asio::awaitable<void> watch_exit(McpRef mcp, std::string name, ServerRef server,
                                        std::unique_ptr<io::PipedChild> child, io::Task reader);

// The words of the server log for a request's arrival line: what a stdout line is.
// Exposed for tests: the parsed object, or nothing for any other line.
std::optional<nlohmann::json> parse_object_line(std::string_view line);

// Test seam: called with each stdout line's length before the line is read into a message,
// on the thread that reads it; set before any server starts, nothing clears it.
void set_line_hook(std::function<void(std::size_t)> hook);

}  // namespace engine_core::mcp
