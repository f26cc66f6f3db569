/*
 * Serves the storage report and moves the models, packs and runtime folders to a new data
 * location. get_storage builds the report on the blocking pool. move_folders reads the body,
 * allows only the Hub, then checks the target folder, busy state, plan targets and free space. It
 * then raises the shared MOVING flag, stops ollama and sd_server, and spawns move_task. move_task
 * runs run_move on the pool: each plan entry is renamed, or copied when the rename fails, the new
 * location is recorded, and everything is rolled back on failure. MoveProgress throttles the
 * storage.move events; a MovingFlag guard keeps MOVING from being left set by any refusal.
 */
#include "storage/storage_api.hpp"

#include "host/engine_log.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/host/paths.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>
#include <io/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <unistd.h>

namespace zorvelle_engine::storage_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace storage = engine_core::storage;
namespace paths = engine_core::paths;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

// known holds the one member name. No require call follows, so an empty object gives a MoveBody
// with no root. The members are read into a local, and out changes only after walk succeeds, so a
// failed read leaves out as it was.
strict::Status read_into(MoveBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"root"};
  if (n.type != strict::Node::Type::object) return strict::invalid_type(n, "struct MoveBody");
  MoveBody body;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen,
                        [&](std::size_t, const strict::Node& v) { return strict::read_into(body.root, v); });
  if (!r) return r;
  out = std::move(body);
  return {};
}

namespace {

// Shared by the three busy refusals in move_folders: the two early looks and the one taken with
// the flag up.
constexpr std::string_view kBusy = "Wait for downloads, pack setups and model answers to finish, then move.";

// For messages and log lines only: lossy_utf8 lets a path that is not UTF-8 still print, where
// path_value refuses it.
std::string shown(const fs::path& p) { return engine_core::text::lossy_utf8(p.native()); }

// A path as report text; nothing when it is not UTF-8.
std::optional<std::string> utf8_text(const fs::path& p) {
  if (!engine_core::text::valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

// Thrown by path_value to abandon the whole report; storage_report catches it and answers null.
struct NotUtf8 {};

json path_value(const fs::path& p) {
  auto t = utf8_text(p);
  if (!t) throw NotUtf8{};
  return *t;
}

// root and appsDir stay null when no location is set, while dataDir falls back to paths::home().
// items gives the size of the layout's models, packs and runtime folders for the current location.
// Every path, drive mounts included, goes through path_value, so one path that is not UTF-8 drops
// the whole report.
json build_report() {
  auto data_dir = [] {
    auto loc = paths::location();
    return loc ? *loc / "Data" : paths::home();
  };
  json root = nullptr, apps = nullptr;
  if (auto loc = paths::location()) root = path_value(*loc);
  if (auto loc = paths::location()) apps = path_value(*loc / "Apps");
  // From the file system that holds the data folder, as the space checks take it: the drive
  // list may know only the root's.
  json free = nullptr;
  if (auto bytes = storage::free_space(data_dir())) free = *bytes;
  auto layout = paths::layout_for(paths::location());
  json items = json::array();
  const std::pair<std::string_view, const fs::path*> folders[] = {
      {"models", &layout.models}, {"packs", &layout.packs}, {"runtime", &layout.runtime}};
  for (const auto& [key, folder] : folders)
    items.push_back({{"key", key}, {"path", path_value(*folder)}, {"bytes", storage::dir_size(*folder)}});
  json drives = json::array();
  for (const auto& d : storage::drives()) {
    auto name = d.name;  // already made valid text
    drives.push_back({{"name", name},
                      {"mount", path_value(d.mount)},
                      {"total", d.total},
                      {"free", d.free},
                      {"removable", d.removable}});
  }
  // moving is the MOVING flag at this instant, so a client can see that a move is under way.
  return {{"root", root},     {"dataDir", path_value(data_dir())},
          {"appsDir", apps},  {"defaultDataDir", path_value(paths::home())},
          {"free", free},     {"items", items},
          {"drives", drives}, {"moving", storage::MOVING.load()}};
}

// Clears the move flag unless a move task took it over: a refusal, an error, or a client
// that left while the plan was measured must not leave every later move refused.
class MovingFlag {
 public:
  MovingFlag() = default;
  MovingFlag(const MovingFlag&) = delete;
  MovingFlag& operator=(const MovingFlag&) = delete;
  ~MovingFlag() {
    if (armed_) storage::MOVING.store(false);
  }
  // Called once the flag belongs to the spawned move_task, or has been cleared already, so the
  // destructor leaves it alone.
  void hand_over() { armed_ = false; }

 private:
  bool armed_ = true;
};

// Turns a thrown std::exception into error text, so callers get a value or a message either way.
// The job itself is never interrupted. Once it ends, a cancelled coroutine throws
// operation_aborted instead of returning, so a handler whose client left stops at that co_await.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_pool(F& job) {
  std::expected<std::invoke_result_t<F&>, std::string> out = std::unexpected(std::string());
  try {
    out = co_await io::blocking(job);  // runs to its end; a cancelled caller then unwinds
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return out;
}

// Any counted lifecycle job or any active GPU entry counts; both are answered with the same kBusy
// text.
bool busy(const api::AppState& state) {
  return state.lifecycle->jobs() != 0 || !state.gpu->snapshot().active.empty();
}

}  // namespace

json storage_report() {
  try {
    return build_report();
  } catch (const NotUtf8&) {
    return nullptr;
  }
}

// The report is built on the pool. A thrown error also yields a null body, and the replace handler
// swaps invalid UTF-8 for a replacement character instead of throwing during the dump.
asio::awaitable<http::Response> get_storage(std::shared_ptr<api::AppState> state, http::Request req) {
  auto job = [] { return storage_report(); };
  auto report = co_await on_pool(job);
  co_return http::Response::json(
      200, (report ? *report : json(nullptr)).dump(-1, ' ', false, json::error_handler_t::replace));
}

asio::awaitable<http::Response> move_folders(std::shared_ptr<api::AppState> state, http::Request req,
                                             MoveSettings settings) {
  // The body is parsed before the caller check, so a malformed body gets its parse error from any
  // app.
  auto body = api::strict_body<MoveBody>(req);
  if (!body) co_return std::move(body.error());
  std::optional<fs::path> root;
  // A root that is empty after trimming means the default location, the same as no root at all.
  if (body->root) {
    auto trimmed = engine_core::text::trim(*body->root);
    if (!trimmed.empty()) root = fs::path(std::string(trimmed));
  }

  auto caller = api::caller_of(req);
  if (!caller || caller->app != "hub")
    co_return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this.");
  if (root) {
    auto check = [r = &*root] { return storage::check_writable(*r); };
    auto ok = co_await on_pool(check);
    // Two failure paths: the pool's exception text, or check_writable's own message when the check
    // ran and said no.
    if (!ok) co_return api::api_error(400, "invalid_folder", std::move(ok.error()));
    if (!*ok) co_return api::api_error(400, "invalid_folder", std::move(ok->error()));
  }
  auto current = paths::location();
  // A no-op is refused: no root while already at the default, or a root that same_path matches to
  // the current location.
  if ((!root && !current) || (root && current && storage::same_path(*root, *current)))
    co_return api::api_error_str(400, "same_folder", "Zorvelle already uses this folder.");
  // These cheap looks refuse a busy engine before the flag is taken; busy() repeats them once the
  // flag is up.
  if (state->lifecycle->jobs() != 0) co_return api::api_error_str(409, "busy", kBusy);
  if (!state->gpu->snapshot().active.empty()) co_return api::api_error_str(409, "busy", kBusy);
  // exchange returns the old value, so of two concurrent requests only one sees false and goes on.
  if (storage::MOVING.exchange(true))
    co_return api::api_error_str(409, "moving", "A move is already running.");
  // From here every co_return clears MOVING through this guard's destructor, until hand_over.
  MovingFlag flag;
  // A pull or an install may have started since the look above; with the flag up no new
  // one can (they check it after taking their job), so one more look settles it.
  if (busy(*state)) co_return api::api_error_str(409, "busy", kBusy);

  auto measure = [p = &settings.plan, r = &root] { return (*p)(*r); };
  auto measured = co_await on_pool(measure);
  // A measure that threw becomes an empty Plan, not an error answer.
  auto plan = measured ? std::move(*measured) : storage::Plan{};
  if (auto ok = storage::check_targets(plan); !ok)
    co_return api::api_error(400, "target_not_empty", std::move(ok.error()));
  // With no root the folders go back to the home default, so the space check is made there.
  auto target = root ? *root : paths::home();
  auto space = [p = &plan, t = &target] {
    return storage::check_space(storage::bytes_to_carry(*p, *t), storage::free_space(*t));
  };
  auto room = co_await on_pool(space);
  // Only a check that ran and said no refuses; an exception while checking lets the move go on.
  if (room && !*room) co_return api::api_error(400, "no_space", std::move(room->error()));

  auto stop = [s = state.get()] {
    s->ollama.stop();
    s->sd_server.stop();  // it holds files in the packs folder
  };
  auto stopping = [&stop] {
    stop();  // its outcome does not matter
    return true;
  };
  // Both servers are stopped before any folder moves. Their outcome is ignored, but a client that
  // left still aborts here through on_pool.
  co_await on_pool(stopping);

  // total is both the response's bytes and the target that MoveProgress always reports.
  std::uint64_t total = 0;
  for (const auto& m : plan) total += m.bytes;
  auto ex = co_await asio::this_coro::executor;
  // start_job counts the engine as busy until move_task releases the guard.
  io::spawn(ex,
            move_task(state, std::move(plan), std::move(root), total, state->lifecycle->start_job(),
                      std::move(settings)),
            "storage move");
  // Handed over only after spawn returns, so a throw from spawn still clears the flag through the
  // guard.
  flag.hand_over();
  co_return http::json_response(200, {{"bytes", total}, {"started", true}});
}

// last_ starts one second back, so the first report clears the 250 ms gate at once.
MoveProgress::MoveProgress(EmitMove emit, std::shared_ptr<const platform::Clock> clock, std::uint64_t total)
    : emit_(std::move(emit)),
      clock_(std::move(clock)),
      total_(total),
      last_(clock_->steady_now() - std::chrono::seconds(1)) {}

void MoveProgress::report(std::uint64_t copied, std::string_view item) {
  auto now = clock_->steady_now();
  // A report is dropped when under 250 ms have passed, or when the clock went backwards, unless
  // copied equals total. For example, with the last report at 1000 ms, one at 1100 ms for 40 of
  // 100 bytes is dropped, but one for 100 of 100 is sent.
  if (copied != total_ && (now < last_ || now - last_ < std::chrono::milliseconds(250))) return;
  last_ = now;
  emit_({{"copied", copied}, {"item", item}, {"stage", "moving"}, {"total", total_}});
}

storage::Status run_move(const storage::Plan& plan, const std::optional<fs::path>& root, std::uint64_t total,
                         const EmitMove& emit, const MoveSettings& settings) {
  MoveProgress progress(emit, settings.clock, total);
  // moved records each finished step in order, and rollback undoes those steps.
  storage::Moved moved;
  std::uint64_t copied = 0;
  // Points at the target of the copy under way, so the exception handler can remove a half-made
  // tree.
  const fs::path* partial = nullptr;  // a copy under way
  auto undo = [&](std::string message) -> storage::Status {
    storage::rollback(moved, settings.ops);
    return std::unexpected(std::move(message));
  };
  try {
    for (const auto& m : plan) {
      // Sent before each item, so the event names the item now being moved even when it takes
      // long.
      progress.report(copied, m.item);
      auto parent = m.to.parent_path();
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return undo(fmt::format("Could not create {}: {}", shown(parent), ec.message()));
      ::rmdir(m.to.c_str());  // only an empty folder goes
      settings.ops.rename(m.from, m.to, ec);
      // Any rename error, such as the two folders being on different file systems, sends this item
      // to the copy path.
      if (!ec) {
        copied += m.bytes;
        progress.report(copied, m.item);
        moved.steps.push_back({storage::MoveStep::Kind::Renamed, m.from, m.to});
        continue;
      }
      partial = &m.to;
      auto copy = storage::copy_tree(
          m.from, m.to,
          [&](std::uint64_t n) {
            copied += n;
            progress.report(copied, m.item);
          },
          settings.ops);
      // The half-made copy is removed first, then undo rolls back the earlier steps.
      if (!copy) {
        storage::remove_tree(m.to);
        return undo(std::move(copy.error()));
      }
      partial = nullptr;
      moved.steps.push_back({storage::MoveStep::Kind::Copied, m.from, m.to});
    }
    // The location is written only after every folder arrived; no root records none, meaning the
    // default.
    std::optional<std::string> location;
    if (root) location = root->string();
    if (auto err = paths::set_location(location)) return undo(std::move(*err));
  } catch (const std::exception& e) {
    // Renamed folders must not stay at a target the location does not name.
    if (partial) storage::remove_tree(*partial);
    return undo(e.what());
  }
  // Reached only once the new location is saved, so sources are deleted only after the new place
  // is in force.
  moved.finish();
  return {};
}

asio::awaitable<void> move_task(std::shared_ptr<api::AppState> state, storage::Plan plan,
                                std::optional<fs::path> root, std::uint64_t total,
                                lifecycle::ActivityGuard job, MoveSettings settings) {
  // On cancellation on_pool throws, and this guard still clears MOVING.
  MovingFlag flag;  // cleared on every road out, the normal one below
  // Announces the start with copied 0 and no item, before run_move reports its first item.
  state->events.emit("storage.move",
                     {{"copied", 0}, {"item", nullptr}, {"stage", "moving"}, {"total", total}});
  // A plain pointer is enough: move_task holds the shared_ptr for the whole move.
  EmitMove emit = [s = state.get()](json data) { s->events.emit("storage.move", std::move(data)); };
  auto work = [&] { return run_move(plan, root, total, emit, settings); };
  auto done = co_await on_pool(work);
  // An exception in run_move, turned into text by on_pool, and a failed Status end in the same
  // error outcome.
  storage::Status outcome = done ? std::move(*done) : std::unexpected(std::move(done.error()));
  storage::MOVING.store(false);
  flag.hand_over();
  // Idle before the outcome is announced: an app that starts the next move on "done" must
  // not find this one still counted.
  job.release();
  if (outcome) {
    entry::engine_log(fmt::format("storage: moved {} bytes to {}", total,
                                  root ? shown(*root) : std::string("the default folder")));
    state->events.emit("storage.move",
                       {{"root", root ? json(shown(*root)) : json(nullptr)}, {"stage", "done"}});
  } else {
    entry::engine_log(fmt::format("storage: move failed: {}", outcome.error()));
    state->events.emit("storage.move", {{"message", outcome.error()}, {"stage", "error"}});
  }
}

}  // namespace zorvelle_engine::storage_api
