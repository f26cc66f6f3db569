#include <engine_core/mcp/calls.hpp>

#include <io/blocking.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace engine_core::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool starting(const Server& server) {
  std::lock_guard g(server.state_mu);
  return server.state.status == "starting";
}

bool running(const Server& server) {
  std::lock_guard g(server.state_mu);
  return server.state.status == "running";
}

// Writes a big result out, and frees it with its share of the budget, on the pool.
struct WriteJob {
  std::shared_ptr<Reply> reply;
  std::string operator()() const {
    Reply r = std::move(*reply);
    return r.result.dump(-1, ' ', false, json::error_handler_t::replace);
  }
};

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> call_tool(McpRef mcp, std::string name, std::string tool,
                                   std::optional<json> arguments) {
  co_await mcp->ensure_started();
  // The table's lock is held for the look-up only; a record whose process ended stays in
  // the table and fails the status check below.
  auto server = co_await mcp->find(name);
  if (!server) co_return std::unexpected(fmt::format("MCP server '{}' is not enabled.", name));

  const auto& settings = mcp->settings();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int check = 0; check < settings.start_checks && starting(*server); ++check) {
    timer.expires_after(settings.start_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!running(*server)) co_return std::unexpected(fmt::format("MCP server '{}' is not running.", name));

  json args = arguments && arguments->is_object() ? std::move(*arguments) : json::object();
  json params = json::object();
  params["arguments"] = std::move(args);
  params["name"] = std::move(tool);
  auto answer = co_await request(mcp, name, server, "tools/call", std::move(params), settings.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  if (!answer->hold) co_return answer->result.dump(-1, ' ', false, json::error_handler_t::replace);
  WriteJob write{std::make_shared<Reply>(std::move(*answer))};
  answer = std::unexpected(RequestError{});
  auto text = co_await io::blocking(write);
  co_return text;
}

}  // namespace engine_core::mcp
