/*
 * HTTP handlers for tool packs: list, install, resume, pause and remove, plus finding and removing
 * what the non-tool kinds left on disk. Install and resume both go through start_install, which
 * refuses any known non-tool id with 410 and otherwise runs begin. begin checks the manifest, the
 * old app, license acceptance, dependencies, a storage move and disk room. It then claims the
 * pack's slot, saves the pause and license state, and spawns the install task holding a lifecycle
 * job. Refusals come back as one text that start_install maps to 409 answers.
 */
#include "packs/packs_api.hpp"

#include "host/engine_log.hpp"
#include "host/errors.hpp"
#include "host/strict_body.hpp"
#include "host/test_seams.hpp"

#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/packs/files.hpp>
#include <engine_core/storage/moving.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>
#include <io/task.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace zorvelle_engine::packs_api {

namespace asio = boost::asio;
namespace packs = engine_core::packs;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

constexpr std::string_view kRetired =
    "Image and video packs were retired. Studio makes images and videos with cloud models now.";
constexpr std::string_view kLicensePrefix = "license_required: ";
constexpr std::string_view kLegacyApp = "Close the old Zorvelle app first. It uses the same pack files.";

// Keeps the engine busy for exactly as long as the install task lives, however it ends.
asio::awaitable<void> watch_install(packs::InstallJob job, lifecycle::ActivityGuard running) {
  co_await packs::install_task(std::move(job));
  running.release();
}

// The checks of an install start; a refusal is one text, mapped to its answer by the caller.
asio::awaitable<std::expected<json, std::string>> begin(std::shared_ptr<api::AppState> state, std::string id,
                                                        std::optional<InstallBody> body,
                                                        packs::InstallSettings settings) {
  using Refusal = std::unexpected<std::string>;
  auto& manager = state->packs;
  const auto* item = manager->manifest().item(id);
  if (!item) co_return Refusal("Unknown pack.");
  if (!packs::Packs::tool_files(*item))
    co_return Refusal(fmt::format("{} is not available for this computer yet.", item->name));
  // Run on the blocking pool, like the saved-state read below, so the coroutine's thread never
  // waits on it.
  if (co_await io::blocking([] { return packs::legacy_app_running(); }))
    co_return Refusal(std::string(kLegacyApp));

  std::optional<std::string> accept;
  if (item->license) {
    auto saved = co_await io::blocking([] { return packs::load_saved(); });
    auto it = saved.accepted.find(id);
    // An acceptance counts only for the exact license URL saved, so a changed URL asks again. When
    // the body accepts, the URL is held in `accept` and saved only after the slot is claimed.
    if (it == saved.accepted.end() || it->second != item->license->url) {
      if (!body || !body->accept_license)
        co_return Refusal(fmt::format("{}{}", kLicensePrefix, item->license->name));
      accept = item->license->url;
    }
  }
  for (const auto& dep : item->depends_on) {
    // "sd-runtime" is skipped entirely: it is neither looked up nor checked for being installed.
    if (dep == "sd-runtime") continue;
    const auto* d = manager->manifest().item(dep);
    if (!d) co_return Refusal("Unknown dependency.");
    if (!manager->installed(*d, "")) co_return Refusal(fmt::format("Install {} first.", d->name));
  }

  auto plan = manager->plan(*item, std::nullopt, "");
  std::uint64_t remaining = 0, unpack_room = 0;
  for (const auto& e : plan) {
    auto have = packs::part_len(e.path);
    // Only the bytes not yet on disk count. A partial file at or beyond the expected size adds
    // zero, rather than wrapping the unsigned subtraction.
    remaining += e.file.bytes > have ? e.file.bytes - have : 0;
    // Files marked for extraction reserve three times their full size, however much of them is
    // already downloaded.
    if (e.file.extract) unpack_room += 3 * e.file.bytes;
  }
  // Adds 5% to the download. Example: one 4 GB file marked for extraction with 1 GB already on
  // disk gives remaining 3 GB, plus 0.15 GB, plus 12 GB, so 15.15 GB is needed.
  const std::uint64_t needed = remaining + remaining / 20 + unpack_room;

  // Counted before the move flag is read: a move raises the flag before it reads the count,
  // so one of the two always sees the other.
  auto running = state->lifecycle->start_job();
  if (engine_core::storage::MOVING.load())
    co_return Refusal(std::string(engine_core::storage::kMovingMessage));
  // When the free space cannot be read, the check is skipped and the install goes ahead.
  auto free = packs::free_bytes(packs::item_dir(*item));
  if (free && *free < needed)
    co_return Refusal(fmt::format("Not enough disk space: {:.1f} GB needed, {:.1f} GB free.",
                                  static_cast<double>(needed) / 1e9, static_cast<double>(*free) / 1e9));

  // Claims the pack's running slot. A refusal from the manager becomes the refusal text as it is.
  auto cancel = manager->start(id);
  if (!cancel) co_return Refusal(cancel.error());
  // Clears any pause mark and records the accepted URL in one saved update. If that save fails,
  // the slot just claimed is handed back through finish before refusing.
  if (auto err = manager->update_saved([&](packs::Saved& saved) {
        saved.paused.erase(id);
        if (accept) saved.accepted[id] = *accept;
      })) {
    manager->finish(*cancel);
    co_return Refusal(std::move(*err));
  }
  packs::InstallJob job{manager, item, std::nullopt, std::move(plan), std::move(*cancel), settings};
  auto ex = co_await asio::this_coro::executor;
  // The lifecycle guard moves with the job into the spawned task, so the engine stays busy after
  // this handler has answered 202.
  io::spawn(ex, watch_install(std::move(job), std::move(running)), "pack install");
  co_return json{{"id", id}};
}

}  // namespace

// Reads into a fresh InstallBody and assigns `out` only when the whole object passes, so a failed
// read leaves `out` unchanged. In the callback, k indexes `known`: 0 is acceptLicense and any
// other value is variant.
strict::Status read_into(InstallBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"acceptLicense", "variant"};
  if (n.type != strict::Node::Type::object) return strict::invalid_type(n, "struct InstallBody");
  InstallBody b;
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(b.accept_license, v);
    return strict::read_into(b.variant, v);
  });
  if (!r) return r;
  out = std::move(b);
  return {};
}

packs::InstallSettings install_settings() {
  packs::InstallSettings s;
  // Only the seams that are set replace the defaults of InstallSettings.
  auto seams = test_seams::get();
  if (seams.download_stall) s.read_stall = *seams.download_stall;
  if (seams.pack_retry) s.first_retry = *seams.pack_retry;
  return s;
}

std::vector<packs::PackStatus> legacy_items(const packs::Overview& overview) {
  std::vector<packs::PackStatus> out;
  for (const auto& s : overview.packs) {
    if (s.kind == "tool") continue;
    // A non-tool pack counts as leftover when it still holds bytes on disk or its state is paused,
    // partial or installed. Tool packs are never listed.
    if (s.disk_bytes != 0 || s.state == "paused" || s.state == "partial" || s.state == "installed")
      out.push_back(s);
  }
  return out;
}

asio::awaitable<http::Response> start_install(std::shared_ptr<api::AppState> state, std::string id,
                                              std::optional<InstallBody> body,
                                              packs::InstallSettings settings) {
  // Retired kinds are refused before anything else, even while another install runs.
  if (const auto* item = state->packs->manifest().item(id); item && item->kind != "tool")
    co_return api::api_error_str(410, "pack_retired", kRetired);
  auto started = co_await begin(state, std::move(id), std::move(body), settings);
  if (started) co_return http::json_response(202, *started);
  const auto& text = started.error();
  // The bare word also matches. A text that starts with it but lacks the ": " prefix is still
  // answered as license_required, passed on whole.
  if (text.starts_with("license_required"))
    co_return api::api_error(409, "license_required",
                             text.starts_with(kLicensePrefix) ? text.substr(kLicensePrefix.size()) : text);
  // Every other refusal is 409 pack_failed, including an unknown pack, missing dependencies and
  // too little disk space.
  co_return api::api_error(409, "pack_failed", text);
}

namespace {

// The packs are gone either way; their state reaches packs.json with its next change.
void note_unsaved(const packs::Packs::Removal& removal) {
  // Only a failed save of the pack state is logged, under a "packs:" prefix. The handlers still
  // answer success.
  if (removal.unsaved) entry::engine_log(fmt::format("packs: {}", *removal.unsaved));
}

}  // namespace

asio::awaitable<http::Response> list(std::shared_ptr<api::AppState> state, http::Request) {
  auto overview = co_await state->packs->overview();
  // Non-tool packs are dropped, so the list shows tools only.
  std::erase_if(overview.packs, [](const packs::PackStatus& s) { return s.kind != "tool"; });
  co_return http::Response::json(
      200, packs::to_json(overview).dump(-1, ' ', false, json::error_handler_t::replace));
}

asio::awaitable<http::Response> legacy(std::shared_ptr<api::AppState> state, http::Request) {
  auto overview = co_await state->packs->overview();
  std::uint64_t bytes = 0;
  auto list = json::array();
  for (const auto& s : legacy_items(overview)) {
    bytes += s.disk_bytes;
    list.push_back({{"bytes", s.disk_bytes}, {"id", s.id}, {"name", s.name}});
  }
  co_return http::json_response(200, {{"bytes", bytes}, {"packs", std::move(list)}});
}

asio::awaitable<http::Response> remove_legacy(std::shared_ptr<api::AppState> state, http::Request) {
  auto overview = co_await state->packs->overview();
  auto removed = json::array();
  auto failed = json::array();
  for (const auto& s : legacy_items(overview)) {
    // Removals run one after another. A failure is recorded with its message and the loop goes on.
    // One removal may report several ids, all of which go into `removed`.
    auto r = co_await state->packs->remove(s.id);
    if (r) {
      note_unsaved(*r);
      for (const auto& id : r->ids) removed.push_back(id);
    } else {
      failed.push_back({{"id", s.id}, {"message", r.error()}});
    }
  }
  // Emitted once with the id "legacy", even when nothing was found or every removal failed.
  state->events.emit("pack.removed", {{"id", "legacy"}});
  co_return http::json_response(200, {{"failed", std::move(failed)}, {"removed", std::move(removed)}});
}

asio::awaitable<http::Response> install(std::shared_ptr<api::AppState> state, http::Request req,
                                        packs::InstallSettings settings) {
  std::optional<InstallBody> body;
  // Without a Content-Type there is no body, whatever the request carries.
  if (req.headers.has("Content-Type")) {
    auto read = api::strict_body<InstallBody>(req);
    if (!read) co_return std::move(read.error());
    body = std::move(*read);
  }
  co_return co_await start_install(state, std::string(req.param("id")), std::move(body), settings);
}

asio::awaitable<http::Response> resume(std::shared_ptr<api::AppState> state, http::Request req,
                                       packs::InstallSettings settings) {
  // A resume never carries a body, so a pack whose license is not yet accepted is refused with
  // license_required.
  co_return co_await start_install(state, std::string(req.param("id")), std::nullopt, settings);
}

asio::awaitable<http::Response> pause(std::shared_ptr<api::AppState> state, http::Request req) {
  auto paused = state->packs->pause(req.param("id"));
  // Any pause failure becomes 404 not_installing, carrying the manager's text.
  if (!paused) co_return api::api_error(404, "not_installing", paused.error());
  co_return http::json_response(200, {{"paused", true}});
}

asio::awaitable<http::Response> remove(std::shared_ptr<api::AppState> state, http::Request req) {
  auto removed = co_await state->packs->remove(std::string(req.param("id")));
  if (!removed) co_return api::api_error(409, "pack_failed", removed.error());
  note_unsaved(*removed);
  co_return http::json_response(200, {{"removed", removed->ids}});
}

}  // namespace zorvelle_engine::packs_api
