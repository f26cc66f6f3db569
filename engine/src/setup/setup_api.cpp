/*
 * Keeps whether first-run setup is done, which path was chosen and when, in setup.json in the
 * engine folder. The read_into overloads parse the file and the done body strictly against known
 * keys, and state_json writes the same three fields in a fixed order. get_setup loads the file on
 * a blocking thread, falling back to defaults. setup_done and reset_setup answer only the hub
 * caller and write or remove the file under file_mu.
 */
#include "setup/setup_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/files.hpp>
#include <platform/file_write.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>
#include <io/blocking.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvelle_engine::setup_api {

namespace asio = boost::asio;
namespace strict = engine_core::active_model::strict;

namespace {

// Only these four values are stored as the path; any other value leaves the path null while done
// is still set to true.
constexpr std::array<std::string_view, 4> kPaths = {"local", "cloud", "api", "existing"};

std::filesystem::path setup_file() { return engine_core::paths::engine_dir() / "setup.json"; }

// A save and a reset, or two saves, never meet halfway (they share the temporary file).
std::mutex file_mu;

bool from_hub(const http::Request& req) {
  auto caller = api::caller_of(req);
  return caller && caller->app == "hub";
}

http::Response hub_only() { return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this."); }

std::optional<std::string> save(const SetupState& state) {
  const auto file = setup_file();
  std::lock_guard g(file_mu);
  // A file that is not a valid record is set aside before it is overwritten.
  api::set_aside_unless_record<SetupState>(file);
  if (auto failed = engine_core::files::create_dirs(file.parent_path())) return failed;
  return engine_core::files::write_atomic(file, state_json(state, 2), 0600);
}

void remove_file() {
  std::lock_guard g(file_mu);
  (void)platform::file_write::remove_name(setup_file());
}

}  // namespace

// walk maps each known key to its index: 0 is done, 1 is path, and anything else is at.
strict::Status read_into(SetupState& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"done", "path", "at"};
  if (!n.is_object()) return strict::invalid_type(n, "struct SetupState");
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.done, v);
      case 1:
        return strict::read_into(out.path, v);
      default:
        return strict::read_into(out.at, v);
    }
  });
}

strict::Status read_into(DoneBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"path"};
  if (!n.is_object()) return strict::invalid_type(n, "struct DoneBody");
  std::vector<bool> seen;
  return strict::walk(n, known, seen,
                      [&](std::size_t, const strict::Node& v) { return strict::read_into(out.path, v); });
}

std::string state_json(const SetupState& s, int indent) {
  nlohmann::ordered_json out;
  out["done"] = s.done;
  out["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
  out["at"] = s.at ? nlohmann::ordered_json(*s.at) : nlohmann::ordered_json(nullptr);
  // Invalid UTF-8 in a string is replaced rather than thrown on, so a state can always be dumped.
  return out.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SetupState load(const std::filesystem::path& file) { return api::strict_file_or_defaults<SetupState>(file); }

asio::awaitable<http::Response> get_setup(std::shared_ptr<api::AppState>, http::Request) {
  auto job = [] { return load(setup_file()); };
  auto state = co_await io::blocking(job);
  co_return http::Response::json(200, state_json(state));
}

asio::awaitable<http::Response> setup_done(std::shared_ptr<api::AppState>, http::Request req) {
  auto body = api::strict_body<DoneBody>(req);
  if (!body) co_return std::move(body.error());
  // The body is parsed before the caller check, so a malformed body gets its parse error even from
  // another app.
  if (!from_hub(req)) co_return hub_only();
  SetupState state;
  state.done = true;
  for (auto known : kPaths)
    if (body->path == known) state.path = std::string(known);
  state.at = engine_core::now_ms();
  // The reference to state stays valid because this coroutine waits for the job to finish.
  auto job = [&state] { return save(state); };
  auto failed = co_await io::blocking(job);
  if (failed) co_return api::unsaved_as_system("setup", "Could not save the setup state", std::move(*failed));
  co_return http::Response::json(200, state_json(state));
}

asio::awaitable<http::Response> reset_setup(std::shared_ptr<api::AppState>, http::Request req) {
  if (!from_hub(req)) co_return hub_only();
  // A failed removal is ignored; the answer is always the default state.
  co_await io::blocking(remove_file);
  co_return http::Response::json(200, state_json(SetupState{}));
}

}  // namespace zorvelle_engine::setup_api
