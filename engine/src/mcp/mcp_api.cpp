/*
 * Serves the MCP HTTP routes. Each route reads its request body with the strict reader, hands it
 * to the shared MCP manager on AppState, and turns the result into a JSON response. The read_into
 * overloads for the request bodies each walk an object against a fixed key list, then require some
 * of those keys. ok_or_failed maps any void outcome to {"ok":true} or an mcp_failed error. call
 * only parses and checks the body, and call_tool counts as a lifecycle job for as long as the tool
 * call runs.
 */
#include "mcp/mcp_api.hpp"

#include "host/errors.hpp"
#include "host/strict_body.hpp"

#include <engine_core/mcp/calls.hpp>

#include <optional>
#include <string>
#include <utility>

namespace engine_core::mcp {

// Request bodies, read by the same strict reader as mcp.json.
struct SaveBody {
  std::string name;
  McpServerConfig config;
  std::optional<std::string> original_name;
};

struct EnabledBody {
  bool enabled = false;
};

struct ImportBody {
  std::string json;
};

struct CallBody {
  std::string server;
  std::string tool;
  std::optional<nlohmann::json> arguments;
};

namespace strict = active_model::strict;

// walk gives the lambda the index of each key found in known, so k values 0, 1 and 2 mean name,
// config and originalName. require then demands indices 0 and 1, which leaves originalName
// optional. config goes through the unqualified read_into for McpServerConfig.
strict::Status read_into(SaveBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"name", "config", "originalName"};
  if (!n.is_object()) return strict::invalid_type(n, "struct SaveBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.name, v);
    if (k == 1) return read_into(out.config, v);
    return strict::read_into(out.original_name, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0, 1});
}

// With one known key the index is ignored. require makes enabled mandatory.
strict::Status read_into(EnabledBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"enabled"};
  if (!n.is_object()) return strict::invalid_type(n, "struct EnabledBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t, const strict::Node& v) -> strict::Status {
    return strict::read_into(out.enabled, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

strict::Status read_into(ImportBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"json"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ImportBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t, const strict::Node& v) -> strict::Status {
    return strict::read_into(out.json, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

// arguments is not read into a fixed type: any JSON value is kept as given through to_json, and
// the key may be absent. server and tool are required.
strict::Status read_into(CallBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"server", "tool", "arguments"};
  if (!n.is_object()) return strict::invalid_type(n, "struct CallBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.server, v);
    if (k == 1) return strict::read_into(out.tool, v);
    out.arguments = strict::to_json(v);
    return {};
  });
  if (!r) return r;
  return strict::require(known, seen, {0, 1});
}

}  // namespace engine_core::mcp

namespace zorvelle_engine::mcp_api {

namespace mcp = engine_core::mcp;

namespace {

// Every failure that has a plain message becomes a 400 with code mcp_failed and the message
// unchanged.
http::Response failed(std::string message) { return api::api_error(400, "mcp_failed", std::move(message)); }

// A change the disk did not take goes through api::unsaved instead, which the header describes as
// a 500.
http::Response failed(mcp::ChangeError error) {
  if (error.unsaved) return api::unsaved("mcp", std::move(error.message), "mcp_failed");
  return failed(std::move(error.message));
}

// Compact output, with invalid UTF-8 replaced rather than throwing.
std::string dump(const auto& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

namespace {
// The template lets Result and Change share one body, and overload resolution on the error type
// picks the right failed.
template <class Error>
http::Response ok_or(const std::expected<void, Error>& outcome) {
  if (!outcome) return failed(outcome.error());
  return http::Response::json(200, R"({"ok":true})");
}
}  // namespace

http::Response ok_or_failed(const mcp::Result<void>& outcome) { return ok_or(outcome); }
http::Response ok_or_failed(const mcp::Change<void>& outcome) { return ok_or(outcome); }

Route list_servers(std::shared_ptr<api::AppState> state, http::Request) {
  auto text = co_await state->mcp->list_text();
  co_return http::Response::json(200, std::move(text));
}

Route save_server(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<mcp::SaveBody>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await state->mcp->save_server(std::move(body->name), std::move(body->config),
                                               std::move(body->original_name));
  co_return ok_or_failed(done);
}

Route delete_server(std::shared_ptr<api::AppState> state, http::Request req) {
  // The name parameter is copied into an owned string before the await.
  auto done = co_await state->mcp->remove_server(std::string(req.param("name")));
  co_return ok_or_failed(done);
}

Route set_enabled(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<mcp::EnabledBody>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await state->mcp->set_enabled(std::string(req.param("name")), body->enabled);
  co_return ok_or_failed(done);
}

Route restart_server(std::shared_ptr<api::AppState> state, http::Request req) {
  auto done = co_await state->mcp->restart(std::string(req.param("name")));
  co_return ok_or_failed(done);
}

Route server_logs(std::shared_ptr<api::AppState> state, http::Request req) {
  auto lines = nlohmann::json::array();
  // Logs are read synchronously, without an await, and each entry is converted with mcp::to_json.
  for (const auto& e : state->mcp->logs(req.param("name"))) lines.push_back(mcp::to_json(e));
  co_return http::Response::json(200, dump(lines));
}

Route clear_server_logs(std::shared_ptr<api::AppState> state, http::Request req) {
  state->mcp->clear_logs(req.param("name"));
  // Clearing gives no error here, so an empty success Result produces the same {"ok":true} as the
  // other routes.
  co_return ok_or_failed(mcp::Result<void>{});
}

Route reload(std::shared_ptr<api::AppState> state, http::Request) {
  auto done = co_await state->mcp->reload();
  co_return ok_or_failed(done);
}

Route import_servers(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<mcp::ImportBody>(req);
  if (!body) co_return std::move(body.error());
  auto result = co_await state->mcp->import(std::move(body->json));
  if (!result) co_return failed(std::move(result.error()));
  // Only added and skipped are reported, in that order.
  nlohmann::ordered_json answer = {{"added", result->added}, {"skipped", result->skipped}};
  co_return http::Response::json(200, dump(answer));
}

Route call_tool(std::shared_ptr<api::AppState> state, std::string server, std::string tool,
                std::optional<nlohmann::json> arguments) {
  // A running job from here until the call ends, however it ends: an app that hangs up
  // unwinds this frame too.
  auto job = state->lifecycle->start_job();
  auto outcome =
      co_await mcp::call_tool(state->mcp, std::move(server), std::move(tool), std::move(arguments));
  // Any failure of the call becomes a 502 carrying the error text. On success the manager's text
  // is the body as given.
  if (!outcome) co_return api::api_error(502, "mcp_call_failed", std::move(outcome.error()));
  co_return http::Response::json(200, std::move(*outcome));
}

Route call(std::shared_ptr<api::AppState> state, http::Request req) {
  // A malformed body is refused before anything counts as a job.
  auto body = api::strict_body<mcp::CallBody>(req);
  if (!body) co_return std::move(body.error());
  // state is moved in, since this frame no longer needs it, and the answer is passed on unchanged.
  auto answer = co_await call_tool(std::move(state), std::move(body->server), std::move(body->tool),
                                   std::move(body->arguments));
  co_return answer;
}

Route tools(std::shared_ptr<api::AppState> state, http::Request) {
  auto text = co_await state->mcp->tool_rows();
  co_return http::Response::json(200, std::move(text));
}

}  // namespace zorvelle_engine::mcp_api
