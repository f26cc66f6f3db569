/*
 * Serves the GPU routes and the helpers around the scheduler. make_scheduler wires the scheduler
 * to the event bus. gpu_lease waits for a grant, frees what the previous owner kind held, and
 * stores the ticket with a job guard in leases.by_id under leases.mu. The beat and release routes
 * consult that map; gpu_reaper drops leases whose jobs the scheduler reclaimed, and clear_leases
 * empties the map at shutdown. gpu_status joins the scheduler snapshot with VRAM figures from
 * NVIDIA rows or from the runtime's log. LeasedBody ties a streamed answer to its ticket and job
 * guard.
 */
#include "gpu/gpu_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/engine_log.hpp"

#include <http/json.hpp>
#include <engine_core/hardware/hardware.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace gpu = engine_core::gpu;
namespace hw = engine_core::hardware;
namespace ollama = engine_core::ollama;
using nlohmann::json;

std::shared_ptr<gpu::Scheduler> make_scheduler(const engine_core::events::EventBus& events,
                                               std::optional<asio::any_io_executor> executor) {
  // Copies of the bus share its channel.
  auto emit = [bus = events](std::string_view kind, json data) { bus.emit(kind, std::move(data)); };
  gpu::Settings settings;
  settings.executor = std::move(executor);
  // The scheduler can check whether anyone currently wants "gpu" events.
  settings.listened = [bus = events] { return bus.wants("gpu"); };
  // A busy chat road changes the queue thousands of times a second; the Hub needs a few.
  settings.status_interval = std::chrono::milliseconds(100);
  return gpu::Scheduler::with_grace(std::move(emit), std::chrono::seconds(5), std::chrono::seconds(20),
                                    std::move(settings));
}

namespace {

// Only kind is required. A null priority or label counts the same as one that is absent.
struct LeaseBody {
  std::string kind;
  std::optional<std::string> priority;
  std::optional<std::string> label;
};

void from_json(const json& j, LeaseBody& b) {
  // at() throws when "kind" is missing.
  j.at("kind").get_to(b.kind);
  if (auto it = j.find("priority"); it != j.end() && !it->is_null()) b.priority = it->get<std::string>();
  if (auto it = j.find("label"); it != j.end() && !it->is_null()) b.label = it->get<std::string>();
}

http::Response no_lease() {
  return api_error_str(404, "no_lease", "This lease is not active (released or reclaimed).");
}

// The size_vram of every loaded model; any failure counts 0. Bounded like the runtime
// client's own /api/ps query, so a stuck runtime cannot hold the route.
asio::awaitable<std::uint64_t> vram_in_use() {
  // The three-second overall limit bounds the whole query, body included.
  auto client = http::Client::builder().overall_timeout(std::chrono::seconds(3)).build();
  if (!client) co_return 0;
  auto res = co_await client->get(ollama::base_url() + "/api/ps");
  if (!res) co_return 0;
  // The body is capped at 8 MiB (8 << 20 bytes); a longer or failed read gives 0.
  auto body = co_await res->read_all(8 << 20);
  if (!body) co_return 0;
  auto value = http::parse_json(*body);
  std::uint64_t sum = 0;
  if (!value.is_object() || !value.contains("models") || !value["models"].is_array()) co_return 0;
  for (const auto& m : value["models"]) {
    if (!m.is_object()) continue;
    auto it = m.find("size_vram");
    // Only unsigned integers are summed, so a negative, fractional or missing size_vram adds
    // nothing.
    if (it != m.end() && it->is_number_unsigned()) sum += it->get<std::uint64_t>();
  }
  co_return sum;
}

// NVIDIA rows are marked live and returned alone when there are any. Otherwise the GPUs parsed
// from the runtime's server log are marked not live.
asio::awaitable<json> vram_entries(std::shared_ptr<AppState> state) {
  json out = json::array();
  auto rows = co_await hw::nvidia_usage();
  for (const auto& r : rows)
    out.push_back({{"live", true}, {"name", r.name}, {"total", r.total}, {"used", r.used}});
  if (!out.empty()) co_return out;

  // The platform's live GPU statistics: no such source on Linux.

  auto log = co_await io::blocking([s = state.get()] { return s->ollama.server_log(); });
  auto gpus = hw::parse_gpus(log);
  // Integrated GPUs are dropped only when a discrete one exists, so an integrated-only machine
  // still reports its GPU.
  if (std::ranges::any_of(gpus, [](const hw::Gpu& g) { return !g.integrated; }))
    std::erase_if(gpus, [](const hw::Gpu& g) { return g.integrated; });
  if (gpus.empty()) co_return out;
  std::uint64_t in_use = 0;
  bool running = co_await state->ollama.is_running();
  if (running) in_use = co_await vram_in_use();
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const auto& g = gpus[i];
    // Example: total 8000 and available 6000 give used 2000; available above total gives 0.
    std::uint64_t used = g.available > g.total ? 0 : g.total - g.available;
    // Only the first GPU also counts the runtime's loaded models. With in_use 3000 it shows
    // min(8000, 5000) = 5000; with in_use 10000 the value is capped at 8000.
    if (i == 0) used = std::min(g.total, used + std::min(in_use, g.total));
    out.push_back({{"live", false}, {"name", g.name}, {"total", g.total}, {"used", used}});
  }
  co_return out;
}

}  // namespace

std::optional<gpu::Priority> parse_priority(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  return gpu::parse_priority(*header);
}

// After an llm owner, a failed unload is only logged. After any other kind, the image server is
// stopped on the blocking pool.
asio::awaitable<void> free_gpu_for(std::shared_ptr<AppState> state, std::optional<gpu::Kind> switched_from) {
  if (!switched_from) co_return;
  if (*switched_from == gpu::Kind::llm) {
    auto done = co_await ollama::unload(state->ollama);
    if (!done) entry::engine_log(fmt::format("gpu: models stayed in memory on the switch: {}", done.error()));
    co_return;
  }
  // Image and video work hold the local image server. Stopping waits for it to be reaped.
  co_await io::blocking([s = state.get()] { s->sd_server.stop(); });
}

asio::awaitable<void> gpu_reaper(std::shared_ptr<AppState> state, ReaperSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(settings.period);
    co_await timer.async_wait(asio::use_awaitable);
    // reclaim_stale returns the ids of jobs whose beats are older than max_age. Each id's lease is
    // erased under the lock, and its event goes out after the lock is released.
    auto ids = state->gpu->reclaim_stale(settings.max_age);
    for (const auto& id : ids) {
      {
        // The job already ended "reclaimed": dropping the lease only ends its job count.
        std::lock_guard lock(state->leases.mu);
        state->leases.by_id.erase(id);
      }
      state->events.emit("gpu.reclaimed", json{{"id", id}});
    }
  }
}

// Erasing destroys each stored ticket and activity guard.
void clear_leases(AppState& state) {
  std::lock_guard lock(state.leases.mu);
  state.leases.by_id.clear();
}

asio::awaitable<http::Response> gpu_status(std::shared_ptr<AppState> state, http::Request req) {
  auto vram = co_await vram_entries(state);
  auto schedule = gpu::to_json(state->gpu->snapshot());
  co_return http::json_response(200, json{{"schedule", std::move(schedule)}, {"vram", std::move(vram)}});
}

asio::awaitable<http::Response> gpu_free(std::shared_ptr<AppState> state, http::Request req) {
  // Answers 409 when release_idle_llm refuses. Models are unloaded only when the runtime is
  // installed, and the "*" name in the event stands for every model.
  if (!state->gpu->release_idle_llm())
    co_return api_error_str(409, "gpu_busy", "The GPU is working right now. Try again when it is done.");
  if (state->ollama.installed()) {
    auto done = co_await ollama::unload(state->ollama);
    if (!done) co_return api_error(400, "unload_failed", done.error());
  }
  state->events.emit("model.unloaded", json{{"name", "*"}});
  co_return http::json_response(200, json{{"free", true}});
}

asio::awaitable<http::Response> gpu_lease(std::shared_ptr<AppState> state, http::Request req) {
  auto body = http::json_record<LeaseBody>(req);
  if (!body) co_return std::move(body.error());
  auto kind = gpu::parse_kind(body->kind);
  if (!kind) co_return api_error_str(400, "invalid_kind", "kind must be llm, image or video.");
  // Defaults by kind: llm is interactive, image is image, and video is video. An explicit priority
  // replaces the default.
  gpu::Priority priority = *kind == gpu::Kind::llm     ? gpu::Priority::interactive
                           : *kind == gpu::Kind::image ? gpu::Priority::image
                                                       : gpu::Priority::video;
  if (body->priority) {
    auto p = gpu::parse_priority(*body->priority);
    if (!p)
      co_return api_error_str(400, "invalid_priority",
                              "priority must be interactive, image, video or background.");
    priority = *p;
  }
  // A request with no caller is filed under an empty app name.
  auto caller = caller_of(req);
  auto ticket = state->gpu->request_with(*kind, priority, caller ? caller->app : std::string(),
                                         body->label.value_or(std::string()), true);
  // No limit: the answer comes with the grant. A client leaving cancels this wait, and
  // the ticket's drop then ends the job.
  auto switched = co_await gpu::wait_grant(ticket);
  co_await free_gpu_for(state, switched);

  // The id is copied before the ticket is moved into the map.
  const std::string id = ticket.id();
  bool stored = false;
  {
    // The reaper may have ended the job while the GPU was being freed: a lease stored then
    // would count as a running job for ever.
    std::lock_guard lock(state->leases.mu);
    // A false beat means the job has already ended, so no lease is stored and the caller gets 404.
    if (state->gpu->beat(id)) {
      state->leases.by_id.emplace(id, GpuLease{std::move(ticket), state->lifecycle->start_job()});
      stored = true;
    }
  }
  if (!stored) co_return no_lease();
  // switchedFrom is null when the grant did not change the owner kind.
  json switched_from = switched ? json(gpu::to_string(*switched)) : json(nullptr);
  co_return http::json_response(
      200, json{{"id", id}, {"kind", gpu::to_string(*kind)}, {"switchedFrom", std::move(switched_from)}});
}

asio::awaitable<http::Response> gpu_lease_beat(std::shared_ptr<AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  bool held = false;
  {
    std::lock_guard lock(state->leases.mu);
    held = state->leases.by_id.contains(id);
  }
  // Both tests must pass: the lease must still be stored, and the scheduler must still accept
  // beats for the job.
  if (!held || !state->gpu->beat(id)) co_return no_lease();
  co_return http::json_response(200, json{{"ok", true}});
}

asio::awaitable<http::Response> gpu_lease_release(std::shared_ptr<AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  bool released = false;
  {
    std::lock_guard lock(state->leases.mu);
    // Erasing drops the ticket and the job guard. A second release of the same id still answers
    // 200, with released false.
    released = state->leases.by_id.erase(id) > 0;
  }
  co_return http::json_response(200, json{{"released", released}});
}

asio::awaitable<std::optional<std::string>> LeasedBody::next() {
  // Once end() has run, every later call returns the end of the stream.
  if (!inner_) co_return std::nullopt;
  std::optional<std::string> piece;
  try {
    piece = co_await inner_->next();
  } catch (...) {
    // A transfer error is an item too: beat, then pass it on.
    beat();
    end();
    throw;
  }
  // At the natural end the ticket and job are released at once, without waiting for destruction.
  if (!piece) {
    end();
    co_return std::nullopt;
  }
  beat();
  co_return piece;
}

void LeasedBody::beat() {
  auto now = gpu_->clock().steady_now();
  // The first beat always goes through, and later ones within a second are skipped. Chunks at 0 s,
  // 0.4 s and 1.1 s beat at 0 s and 1.1 s.
  if (beaten_ && now - *beaten_ < std::chrono::seconds(1)) return;
  beaten_ = now;
  gpu_->beat(ticket_.id());
}

// Also called from the destructor. The inner stream closes first, then the ticket is dropped, then
// the job guard is released.
void LeasedBody::end() noexcept {
  inner_.reset();
  ticket_.drop();
  job_.release();
}

}  // namespace zorvelle_engine::api
