#include "memory/memory_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <http/extract.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace engine_core::memory {

namespace strict = active_model::strict;

namespace {

strict::Status read_importance(std::optional<std::uint8_t>& out, const strict::Node& n) {
  if (n.type == strict::Node::Type::null) {
    out.reset();
    return {};
  }
  if (n.type == strict::Node::Type::sinteger) return strict::invalid_value(n, "u8");
  if (n.type != strict::Node::Type::uinteger) return strict::invalid_type(n, "u8");
  if (n.u > std::numeric_limits<std::uint8_t>::max()) return strict::invalid_value(n, "u8");
  out = static_cast<std::uint8_t>(n.u);
  return {};
}

}  // namespace

strict::Status read_into(NewItem& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "type", "content", "project", "tags", "importance", "app", "run", "agent", "supersedes"};
  if (!n.is_object()) return strict::invalid_type(n, "struct NewItem");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.type, v);
      case 1:
        return strict::read_into(out.content, v);
      case 2:
        return strict::read_into(out.project, v);
      case 3:
        return strict::read_into(out.tags, v);
      case 4:
        return read_importance(out.importance, v);
      case 5:
        return strict::read_into(out.app, v);
      case 6:
        return strict::read_into(out.run, v);
      case 7:
        return strict::read_into(out.agent, v);
      default:
        return strict::read_into(out.supersedes, v);
    }
  });
}

}  // namespace engine_core::memory

namespace zorvelle_engine::memory_api {

namespace asio = boost::asio;
namespace memory = engine_core::memory;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kMemoryOff = "Memory is turned off on this computer (Zorvelle Hub > Memory).";
// memory.json holds one small object; anything bigger is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json();
}

http::Response ordered_answer(unsigned status, const ordered_json& body) {
  return http::Response::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

strict::Status read_into(MemorySettings& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 1> kKeys = {"enabled"};
  if (!n.is_object()) return strict::invalid_type(n, "struct MemorySettings");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen,
                      [&](std::size_t, const strict::Node& v) { return strict::read_into(out.enabled, v); });
}

std::filesystem::path settings_path() { return engine_core::paths::engine_dir() / "memory.json"; }

bool memory_enabled() {
  auto text = engine_core::files::read_regular(settings_path(), kMaxSettingsBytes);
  if (!text) return true;
  auto settings = strict::read<MemorySettings>(*text);
  return !settings || settings->enabled;
}

ordered_json item_value(const memory::Item& item) {
  ordered_json tags = ordered_json::array();
  for (const auto& t : item.tags) tags.push_back(t);
  ordered_json v;
  v["id"] = item.id;
  v["type"] = item.kind.word();
  v["scope"] = item.scope;
  v["project"] = or_null(item.project);
  v["content"] = item.content;
  v["tags"] = std::move(tags);
  v["app"] = or_null(item.app);
  v["run"] = or_null(item.run);
  v["agent"] = or_null(item.agent);
  v["importance"] = item.importance;
  v["createdAt"] = item.created_at;
  v["updatedAt"] = item.updated_at;
  v["lastUsedAt"] = or_null(item.last_used_at);
  v["uses"] = item.uses;
  v["supersedes"] = or_null(item.supersedes);
  v["supersededBy"] = or_null(item.superseded_by);
  return v;
}

http::Response item_json(const memory::Item& item) { return ordered_answer(200, item_value(item)); }

http::Response settings_json(bool enabled) { return http::json_response(200, json{{"enabled", enabled}}); }

http::Response error_answer(const memory::MemoryError& e) {
  unsigned status = e.code == "not_found" ? 404 : e.code == "invalid_request" ? 400 : 500;
  return api::api_error(static_cast<std::uint16_t>(status), e.code, e.message);
}

asio::awaitable<http::Response> remember(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<memory::NewItem>(req);
  if (!body) co_return std::move(body.error());
  if (!memory_enabled()) co_return api::api_error_str(409, "memory_off", kMemoryOff);
  body->app = api::caller_of(req).value_or(api::Caller{}).app;

  auto given = std::make_shared<memory::NewItem>(std::move(*body));
  std::function<memory::Outcome<memory::Item>(memory::Store&)> op = [given](memory::Store& store) {
    return store.remember(std::move(*given));
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  state->events.emit("memory.changed",
                     json{{"project", outcome->project ? json(*outcome->project) : json()}});
  co_return item_json(*outcome);
}

asio::awaitable<http::Response> get_settings(std::shared_ptr<api::AppState>, http::Request) {
  co_return settings_json(memory_enabled());
}

asio::awaitable<http::Response> put_settings(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<MemorySettings>(req);
  if (!body) co_return std::move(body.error());
  auto caller = api::caller_of(req);
  if (!caller || caller->app != "hub")
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this.");
  const bool enabled = body->enabled;
  auto path = settings_path();
  if (auto failed = engine_core::files::create_dirs(path.parent_path()))
    co_return api::api_error(500, "save_failed", std::move(*failed));
  // Whole or not at all: a cut file would read as "on" against the user's choice.
  const std::string text = enabled ? "{\n  \"enabled\": true\n}" : "{\n  \"enabled\": false\n}";
  if (auto failed = engine_core::files::write_atomic(path, text, 0600))
    co_return api::api_error(500, "save_failed", std::move(*failed));
  state->events.emit("memory.settings", json{{"enabled", enabled}});
  co_return settings_json(enabled);
}

}  // namespace zorvelle_engine::memory_api
