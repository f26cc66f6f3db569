/*
 * Serves the memory HTTP routes: strict readers for the request bodies, the JSON shapes of items,
 * recall results and projects, the hub-only and memory-off gates, the on/off setting in
 * memory.json, and a catch-up timer. Routes with a body parse it first, then apply their gates,
 * then wrap the store call in a std::function that store_job runs. A MemoryError becomes 404, 400
 * or 500 through error_answer. Routes that change items emit memory.changed with the affected
 * project on success. memory_enabled rereads memory.json on every call, and put_settings writes it
 * whole under a process-wide lock.
 */
#include "memory/memory_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/memory/strict_read.hpp>
#include <http/extract.hpp>

#include <io/runtime.hpp>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <mutex>

namespace engine_core::memory {

namespace strict = active_model::strict;

// No require step follows the walk, so every key is optional at this layer. k is the key's
// position in kKeys, so reordering kKeys changes which field each value lands in. importance uses
// read_importance rather than the generic reader.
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

// Same pattern as NewItem: all keys optional, and budgetTokens lands in budget_tokens.
strict::Status read_into(RecallQuery& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 5> kKeys = {"query", "types", "limit", "budgetTokens",
                                                            "project"};
  if (!n.is_object()) return strict::invalid_type(n, "struct RecallQuery");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.query, v);
      case 1:
        return strict::read_into(out.types, v);
      case 2:
        return strict::read_into(out.limit, v);
      case 3:
        return strict::read_into(out.budget_tokens, v);
      default:
        return strict::read_into(out.project, v);
    }
  });
}

// The four patchable fields, all optional, with importance read through read_importance.
strict::Status read_into(Patch& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 4> kKeys = {"content", "type", "tags", "importance"};
  if (!n.is_object()) return strict::invalid_type(n, "struct Patch");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.content, v);
      case 1:
        return strict::read_into(out.type, v);
      case 2:
        return strict::read_into(out.tags, v);
      default:
        return read_importance(out.importance, v);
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

// memory.json holds one small object; anything bigger is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  // A default-constructed ordered_json is null, so an empty optional serializes as null.
  return v ? ordered_json(*v) : ordered_json();
}

// The one timer of arm_catch_up, on the blocking pool where store work runs. Never destroyed,
// as the pool is not: a wait may still be pending when the process exits.
struct CatchUp {
  // Guards both timer and armed, because the handler and arm_catch_up can run on different
  // threads.
  std::mutex mu;
  asio::steady_timer timer{io::blocking_pool().get_executor()};
  // Empty when no wait is pending, or once the pending wait has fired.
  std::optional<std::chrono::steady_clock::time_point> armed;  // when it fires
};

CatchUp& catch_up_timer() {
  // The function-local static is initialized once, safely across threads, and never deleted.
  static auto* timer = new CatchUp;
  return *timer;
}

}  // namespace

// Keeps only the earliest requested time. If a wait is armed for t+10s, a request for t+30s does
// nothing, while a request for t+5s rearms the timer. An empty due does nothing.
void arm_catch_up(std::optional<std::chrono::steady_clock::time_point> due) {
  if (!due) return;
  auto& c = catch_up_timer();
  std::lock_guard g(c.mu);
  if (c.armed && *c.armed <= *due) return;
  c.armed = *due;
  c.timer.expires_at(*due);  // an earlier wait ends as aborted
  c.timer.async_wait([](boost::system::error_code ec) {
    // An aborted wait was replaced by a sooner one, which now owns armed, so it must leave armed
    // alone.
    if (ec == asio::error::operation_aborted) return;
    {
      auto& c = catch_up_timer();
      std::lock_guard g(c.mu);
      // armed is cleared before catch_up runs, so any arm_catch_up during or after it can set a
      // new time.
      c.armed.reset();
    }
    std::optional<std::chrono::steady_clock::time_point> next;
    try {
      // When shared() gives no store, next stays empty and nothing is rearmed. An exception from
      // catch_up is reported instead of propagated, which also leaves next empty.
      if (auto store = memory::shared()) next = (*store)->catch_up();
    } catch (const std::exception& e) {
      io::report_error(std::string("memory file catch-up: ") + e.what());
    }
    // Rearming happens outside the lock because arm_catch_up takes mu itself and std::mutex is not
    // recursive.
    arm_catch_up(next);
  });
}

http::Response hub_only() { return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this."); }

http::Response memory_off() {
  return api::api_error_str(409, "memory_off",
                            "Memory is turned off on this computer (Zorvelle Hub > Memory).");
}

// A request with no known caller counts as not from the hub.
bool from_hub(const http::Request& req) {
  auto caller = api::caller_of(req);
  return caller && caller->app == "hub";
}

// An absent project becomes JSON null, so the event always has a project key.
json project_data(const std::optional<std::string>& project) {
  return json{{"project", project ? json(*project) : json()}};
}

http::Response ordered_answer(unsigned status, const ordered_json& body) {
  return http::Response::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// With no require step, {} reads without error and leaves enabled at its default.
strict::Status read_into(MemorySettings& out, const strict::Node& n) {
  static constexpr std::array<std::string_view, 1> kKeys = {"enabled"};
  if (!n.is_object()) return strict::invalid_type(n, "struct MemorySettings");
  std::vector<bool> seen;
  return strict::walk(n, kKeys, seen,
                      [&](std::size_t, const strict::Node& v) { return strict::read_into(out.enabled, v); });
}

std::filesystem::path settings_path() { return engine_core::paths::engine_dir() / "memory.json"; }

// One change at a time: an unreadable file is set aside only by the write that replaces it.
std::optional<std::string> save_settings(const std::filesystem::path& path, const std::string& text) {
  // The static mutex serializes every write of this file across the process.
  static std::mutex writing;
  std::lock_guard g(writing);
  api::set_aside_unless_record<MemorySettings>(path, kMaxSettingsBytes);
  // Mode 0600 gives only the file's owner read and write access.
  return engine_core::files::write_atomic(path, text, 0600);
}

// The file is read fresh on every call. A file that read_regular cannot read counts as on, and so
// does text that does not parse as MemorySettings. Only a valid record with enabled false turns
// memory off.
bool memory_enabled() {
  auto text = engine_core::files::read_regular(settings_path(), kMaxSettingsBytes);
  if (!text) return true;
  auto settings = strict::read<MemorySettings>(*text);
  return !settings || settings->enabled;
}

// Keys are set in a fixed order that the dump keeps. Empty optionals become null, and the type is
// kind.word().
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
  // not_found gives 404, invalid_request gives 400, and any other code gives 500. The code and
  // message pass through unchanged.
  unsigned status = e.code == "not_found" ? 404 : e.code == "invalid_request" ? 400 : 500;
  return api::api_error(static_cast<std::uint16_t>(status), e.code, e.message);
}

asio::awaitable<http::Response> remember(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<memory::NewItem>(req);
  if (!body) co_return std::move(body.error());
  if (!memory_enabled()) co_return memory_off();
  // The stored app is always the caller's, replacing any app the body gave. An unknown caller
  // supplies a default Caller's app.
  body->app = api::caller_of(req).value_or(api::Caller{}).app;

  auto given = std::make_shared<memory::NewItem>(std::move(*body));
  std::function<memory::Outcome<memory::Item>(memory::Store&)> op = [given](memory::Store& store) {
    // remember takes the item by move and empties *given, so running the op a second time would
    // pass a moved-from item.
    return store.remember(std::move(*given));
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  state->events.emit("memory.changed", project_data(outcome->project));
  co_return item_json(*outcome);
}

// Each item carries its score after the usual item keys. Dropped entries carry only id and reason.
std::string recall_json(const memory::RecallResult& result) {
  ordered_json items = ordered_json::array();
  for (const auto& r : result.items) {
    auto v = item_value(r.item);
    v["score"] = r.score;
    items.push_back(std::move(v));
  }
  ordered_json dropped = ordered_json::array();
  for (const auto& d : result.dropped) {
    ordered_json v;
    v["id"] = d.id;
    v["reason"] = d.reason;
    dropped.push_back(std::move(v));
  }
  ordered_json body;
  body["items"] = std::move(items);
  body["dropped"] = std::move(dropped);
  body["budgetTokens"] = result.budget_tokens;
  body["usedTokens"] = result.used_tokens;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

asio::awaitable<http::Response> recall(std::shared_ptr<api::AppState>, http::Request req) {
  auto body = api::strict_body<memory::RecallQuery>(req);
  if (!body) co_return std::move(body.error());
  if (!memory_enabled()) co_return memory_off();
  auto query = std::make_shared<memory::RecallQuery>(std::move(*body));
  std::function<memory::Outcome<memory::RecallResult>(memory::Store&)> op = [query](memory::Store& store) {
    return store.recall(*query);
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  co_return http::Response::json(200, recall_json(*outcome));
}

asio::awaitable<http::Response> list_items(std::shared_ptr<api::AppState>, http::Request req) {
  auto fields = http::query_fields(req, {"project", "scope", "type", "q", "includeOld"});
  // A query_fields failure is returned as its own response, unchanged.
  if (!fields) co_return std::move(fields.error());
  auto query = std::make_shared<memory::ListQuery>();
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = fields->find(key);
    if (it == fields->end()) return std::nullopt;
    return it->second;
  };
  query->project = field("project");
  query->scope = field("scope");
  query->type = field("type");
  query->q = field("q");
  // includeOld must be exactly "true" or "false". Anything else, even "1", gets a plain-text 400.
  // When it is absent, include_old keeps its default.
  if (auto old = field("includeOld")) {
    if (*old != "true" && *old != "false")
      co_return http::Response::text(400,
                                     "Failed to deserialize query string: includeOld: provided string "
                                     "was not `true` or `false`");
    query->include_old = *old == "true";
  }
  std::function<memory::Outcome<std::vector<memory::Item>>(memory::Store&)> op =
      [query](memory::Store& store) { return store.list(*query); };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  ordered_json items = ordered_json::array();
  for (const auto& item : *outcome) items.push_back(item_value(item));
  ordered_json answer;
  answer["items"] = std::move(items);
  co_return ordered_answer(200, answer);
}

asio::awaitable<http::Response> update_item(std::shared_ptr<api::AppState> state, http::Request req) {
  auto id = std::make_shared<std::string>(req.param("id"));
  auto body = api::strict_body<memory::Patch>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  auto patch = std::make_shared<memory::Patch>(std::move(*body));
  std::function<memory::Outcome<memory::Item>(memory::Store&)> op = [id, patch](memory::Store& store) {
    return store.update(*id, *patch);
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  state->events.emit("memory.changed", project_data(outcome->project));
  co_return item_json(*outcome);
}

asio::awaitable<http::Response> delete_item(std::shared_ptr<api::AppState> state, http::Request req) {
  auto id = std::make_shared<std::string>(req.param("id"));
  if (!from_hub(req)) co_return hub_only();
  using Project = std::optional<std::string>;
  std::function<memory::Outcome<Project>(memory::Store&)> op =
      [id](memory::Store& store) -> memory::Outcome<Project> {
    // The item is read before removal so the event can name its project. An unknown id fails at
    // get, and nothing is removed.
    auto item = store.get(*id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto removed = store.remove(*id); !removed) return std::unexpected(std::move(removed.error()));
    return std::move(item->project);
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  state->events.emit("memory.changed", project_data(*outcome));
  // Success is a 204 with no body.
  co_return http::Response::empty(204);
}

// This route has no hub check and no memory-off check, so any app can list projects.
asio::awaitable<http::Response> list_projects(std::shared_ptr<api::AppState>, http::Request) {
  std::function<memory::Outcome<std::vector<memory::ProjectSummary>>(memory::Store&)> op =
      [](memory::Store& store) { return store.projects(); };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  ordered_json projects = ordered_json::array();
  for (const auto& p : *outcome) {
    ordered_json v;
    v["project"] = p.project;
    v["items"] = p.items;
    v["updatedAt"] = p.updated_at;
    projects.push_back(std::move(v));
  }
  ordered_json answer;
  answer["projects"] = std::move(projects);
  co_return ordered_answer(200, answer);
}

asio::awaitable<http::Response> export_file(std::shared_ptr<api::AppState>, http::Request req) {
  if (!from_hub(req)) co_return hub_only();
  std::function<memory::Outcome<memory::ExportFile>(memory::Store&)> op = [](memory::Store& store) {
    return store.export_file();
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  co_return http::Response::json(200, memory::export_json(*outcome));
}

asio::awaitable<http::Response> get_settings(std::shared_ptr<api::AppState>, http::Request) {
  co_return settings_json(memory_enabled());
}

asio::awaitable<http::Response> put_settings(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<MemorySettings>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  const bool enabled = body->enabled;
  auto path = settings_path();
  // The engine directory is created first, so the write below has a parent directory.
  if (auto failed = engine_core::files::create_dirs(path.parent_path()))
    co_return api::unsaved_as_system("memory", "Could not save the memory settings", std::move(*failed));
  // Whole or not at all: a cut file would read as "on" against the user's choice.
  const std::string text = enabled ? "{\n  \"enabled\": true\n}" : "{\n  \"enabled\": false\n}";
  if (auto failed = save_settings(path, text))
    co_return api::unsaved_as_system("memory", "Could not save the memory settings", std::move(*failed));
  // memory.settings is emitted only after the file was written.
  state->events.emit("memory.settings", json{{"enabled", enabled}});
  co_return settings_json(enabled);
}

}  // namespace zorvelle_engine::memory_api
