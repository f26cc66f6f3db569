#pragma once
// The memory routes under /engine/v1/memory: remembering, recall, browsing and editing,
// imports, the export file and the memory switch. Store work
// runs as one job on the blocking pool; the store is process-wide, opened on first use.
#include "host/app_state.hpp"

#include <engine_core/memory/memory.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <http/message.hpp>

#include <io/blocking.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace engine_core::memory {
// The remember body: every key optional, "importance" a whole number from 0 to 255.
active_model::strict::Status read_into(NewItem& out, const active_model::strict::Node& n);
active_model::strict::Status read_into(RecallQuery& out, const active_model::strict::Node& n);
// The edit body: every key optional, null keeps the stored value.
active_model::strict::Status read_into(Patch& out, const active_model::strict::Node& n);
}  // namespace engine_core::memory

namespace zorvelle_engine::memory_api {

struct MemorySettings {
  bool enabled = true;
};
engine_core::active_model::strict::Status read_into(MemorySettings& out,
                                                    const engine_core::active_model::strict::Node& n);

// <engine folder>/memory.json
std::filesystem::path settings_path();
// Read afresh on every call: on unless the file holds "enabled": false.
bool memory_enabled();

// The sixteen keys of an item, in order, nulls written.
nlohmann::ordered_json item_value(const engine_core::memory::Item& item);
http::Response item_json(const engine_core::memory::Item& item);
http::Response settings_json(bool enabled);
// The recall answer: items (each with its score), dropped, budgetTokens, usedTokens.
std::string recall_json(const engine_core::memory::RecallResult& result);

// 403 "hub_only" for the routes only the Hub may use.
http::Response hub_only();
bool from_hub(const http::Request& req);
// 409 "memory_off": the switch is off.
http::Response memory_off();
// The data of "memory.changed".
nlohmann::json project_data(const std::optional<std::string>& project);
http::Response ordered_answer(unsigned status, const nlohmann::ordered_json& body);

// An error by its code: 404 "not_found", 400 "invalid_request", else 500.
http::Response error_answer(const engine_core::memory::MemoryError& e);

// Makes sure the store's memory files that wait (a save not settled yet, or changes a file
// lacks) are stepped when due, with no request needed: one timer on the blocking pool.
void arm_catch_up(std::optional<std::chrono::steady_clock::time_point> due);

// Runs `op` on the process-wide store as one blocking-pool job. A job that throws ends as
// a "storage" error with its text. The job runs to its end whatever happens to the
// request; a request that went away drops the outcome.
template <class T>
boost::asio::awaitable<engine_core::memory::Outcome<T>> store_job(
    const std::function<engine_core::memory::Outcome<T>(engine_core::memory::Store&)>& op) {
  using Out = engine_core::memory::Outcome<T>;
  std::function<Out()> job = [op]() -> Out {
    try {
      auto store = engine_core::memory::shared();
      if (!store) return std::unexpected(std::move(store.error()));
      auto out = op(**store);
      arm_catch_up((*store)->next_catch_up());
      return out;
    } catch (const std::exception& e) {
      return std::unexpected(engine_core::memory::storage_error(e.what()));
    }
  };
  return io::blocking(job);
}

// POST /engine/v1/memory/remember
boost::asio::awaitable<http::Response> remember(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/memory/recall
boost::asio::awaitable<http::Response> recall(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/memory/items
boost::asio::awaitable<http::Response> list_items(std::shared_ptr<api::AppState> state, http::Request req);
// PUT /engine/v1/memory/items/{id} (the Hub only)
boost::asio::awaitable<http::Response> update_item(std::shared_ptr<api::AppState> state, http::Request req);
// DELETE /engine/v1/memory/items/{id} (the Hub only)
boost::asio::awaitable<http::Response> delete_item(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/memory/projects
boost::asio::awaitable<http::Response> list_projects(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/memory/export (the Hub only)
boost::asio::awaitable<http::Response> export_file(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/memory/import/preview (the Hub only)
boost::asio::awaitable<http::Response> import_preview(std::shared_ptr<api::AppState> state,
                                                      http::Request req);
// POST /engine/v1/memory/import (the Hub only)
boost::asio::awaitable<http::Response> import_items(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/memory/imports (the Hub only)
boost::asio::awaitable<http::Response> list_imports(std::shared_ptr<api::AppState> state, http::Request req);
// DELETE /engine/v1/memory/imports/{id} (the Hub only)
boost::asio::awaitable<http::Response> undo_import(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/memory/settings
boost::asio::awaitable<http::Response> get_settings(std::shared_ptr<api::AppState> state, http::Request req);
// PUT /engine/v1/memory/settings (the Hub only)
boost::asio::awaitable<http::Response> put_settings(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::memory_api
