#pragma once
// The storage report and the move of the data folders (models, packs, runtime) to another
// location: checks, the background move with progress events, and roll-back.
#include "host/app_state.hpp"
#include "host/lifecycle.hpp"

#include <engine_core/storage/storage.hpp>
#include <http/message.hpp>
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::storage_api {

struct MoveBody {
  std::optional<std::string> root;
};

// What the move uses that tests replace: the plan's measuring, the file operations and
// the progress clock.
struct MoveSettings {
  std::function<engine_core::storage::Plan(const std::optional<std::filesystem::path>&)> plan =
      engine_core::storage::plan_move;
  engine_core::storage::FileOps ops = engine_core::storage::FileOps::system();
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
};

// The report of GET /engine/v1/storage (blocking); null when a path in it is not UTF-8.
nlohmann::json storage_report();

// GET /engine/v1/storage, for every client app.
boost::asio::awaitable<http::Response> get_storage(std::shared_ptr<api::AppState> state, http::Request req);
// POST /engine/v1/storage/move, for the Hub only.
boost::asio::awaitable<http::Response> move_folders(std::shared_ptr<api::AppState> state, http::Request req,
                                                    MoveSettings settings = {});

// The data of one "storage.move" event.
using EmitMove = std::function<void(nlohmann::json data)>;

// At most one progress event per 250 ms, except the one where copied reaches total; the
// first goes out at once.
class MoveProgress {
 public:
  MoveProgress(EmitMove emit, std::shared_ptr<const platform::Clock> clock, std::uint64_t total);
  void report(std::uint64_t copied, std::string_view item);

 private:
  EmitMove emit_;
  std::shared_ptr<const platform::Clock> clock_;
  std::uint64_t total_;
  platform::Clock::Steady last_;
};

// The move's blocking work: carries every folder over, records the new location, then
// deletes the sources of copies. On failure, including an exception, it undoes what was
// done and the old location stays.
engine_core::storage::Status run_move(const engine_core::storage::Plan& plan,
                                      const std::optional<std::filesystem::path>& root, std::uint64_t total,
                                      const EmitMove& emit, const MoveSettings& settings);

// The background task: the events, the log line, the flag, and the job released last.
boost::asio::awaitable<void> move_task(std::shared_ptr<api::AppState> state, engine_core::storage::Plan plan,
                                       std::optional<std::filesystem::path> root, std::uint64_t total,
                                       lifecycle::ActivityGuard job, MoveSettings settings);

}  // namespace zorvelle_engine::storage_api
