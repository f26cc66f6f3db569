// The import routes: the preview, the import itself, the list of batches and undo. All are
// for the Hub; only the import itself waits for memory to be on.
#include "memory/memory_api.hpp"

#include "host/strict_body.hpp"

#include <engine_core/memory/import.hpp>
#include <engine_core/memory/strict_read.hpp>

#include <nlohmann/json.hpp>

namespace zorvelle_engine::memory_api {

namespace asio = boost::asio;
namespace memory = engine_core::memory;
using nlohmann::json;

namespace {

// Events name a single project: the first of the batch's projects, or null when there are none,
// built through project_data.
json first_project(const std::vector<std::string>& projects) {
  return project_data(projects.empty() ? std::nullopt : std::optional(projects.front()));
}

}  // namespace

asio::awaitable<http::Response> import_preview(std::shared_ptr<api::AppState>, http::Request req) {
  auto body = api::strict_body<memory::PreviewRequest>(req);
  // The body is parsed before the hub check, so a malformed body from any app gets the parse
  // error, not hub_only.
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  // The request is moved into a shared_ptr that the lambda captures, so copies of the
  // std::function share one request instead of each holding a copy.
  auto request = std::make_shared<memory::PreviewRequest>(std::move(*body));
  std::function<memory::Outcome<memory::ImportPreview>(memory::Store&)> op = [request](memory::Store& store) {
    return store.import_preview(*request);
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  co_return http::Response::json(200, memory::preview_json(*outcome));
}

asio::awaitable<http::Response> import_items(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = api::strict_body<memory::ImportRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!from_hub(req)) co_return hub_only();
  if (!memory_enabled()) co_return memory_off();
  auto request = std::make_shared<memory::ImportRequest>(std::move(*body));
  std::function<memory::Outcome<memory::ImportResult>(memory::Store&)> op = [request](memory::Store& store) {
    return store.import_items(*request);
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  // memory.changed is emitted only after a successful import.
  state->events.emit("memory.changed", first_project(outcome->projects));
  // An ordered_json keeps importId, added, skipped and projects in this order in the answer.
  nlohmann::ordered_json answer;
  answer["importId"] = outcome->import_id;
  answer["added"] = outcome->added;
  answer["skipped"] = outcome->skipped;
  answer["projects"] = outcome->projects;
  co_return ordered_answer(200, answer);
}

asio::awaitable<http::Response> list_imports(std::shared_ptr<api::AppState>, http::Request req) {
  if (!from_hub(req)) co_return hub_only();
  std::function<memory::Outcome<std::vector<memory::ImportBatch>>(memory::Store&)> op =
      [](memory::Store& store) { return store.imports(); };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  json imports = json::array();
  for (const auto& b : *outcome)  // keys in alphabetical order, as json keeps them
    imports.push_back({{"added", b.added},
                       {"createdAt", b.created_at},
                       {"id", b.id},
                       {"label", b.label},
                       {"present", b.present},
                       {"source", b.source}});
  co_return http::json_response(200, json{{"imports", std::move(imports)}});
}

asio::awaitable<http::Response> undo_import(std::shared_ptr<api::AppState> state, http::Request req) {
  // The id is copied out of the request into a shared string that the op lambda captures and owns.
  auto id = std::make_shared<std::string>(req.param("id"));
  if (!from_hub(req)) co_return hub_only();
  std::function<memory::Outcome<memory::UndoResult>(memory::Store&)> op = [id](memory::Store& store) {
    return store.undo_import(*id);
  };
  auto outcome = co_await store_job(op);
  if (!outcome) co_return error_answer(outcome.error());
  // The event follows only a successful undo, naming the first project the undo touched, or null.
  state->events.emit("memory.changed", first_project(outcome->projects));
  nlohmann::ordered_json answer;
  answer["removed"] = outcome->removed;
  answer["projects"] = outcome->projects;
  co_return ordered_answer(200, answer);
}

}  // namespace zorvelle_engine::memory_api
