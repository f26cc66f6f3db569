/*
 * Starts, stops and lists model downloads into the local runtime, and turns the runtime's streamed
 * pull lines into "model.pull" events. pull_model checks the name, records a PullEntry in the
 * shared by_name table under pulls.mu, and spawns pull_model_task. That task runs run_pull and
 * then removes its own entry. Each entry carries an id and a shared PullControl whose mutex and
 * stopped flag gate the events the task publishes. pause_pull, abort_pull and abort_all_pulls take
 * entries out of the table, mark them stopped, then abort their tasks. ProxiedPullProgress parses
 * pulls that apps send through the proxy and emits their progress without any such control.
 */
#include "runtime/pulls_api.hpp"

#include "analytics/analytics_api.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"

#include <engine_core/catalog/catalog.hpp>
#include <engine_core/common/net.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/common/text.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace ollama = engine_core::ollama;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Names longer than this many bytes are refused with 400 before the catalog is consulted.
constexpr std::size_t kMaxNameBytes = 200;
// Upper bound on how much of a non-2xx pull answer is read while looking for the runtime's error
// message.
constexpr std::size_t kErrorBodyCap = 1'048'576;

struct PullBody {
  std::string name;
};

// A missing "name" member makes at() throw rather than leave an empty name behind.
void from_json(const json& j, PullBody& b) { j.at("name").get_to(b.name); }

// An absent count becomes JSON null, so every progress event carries both "completed" and "total"
// keys.
json optional_count(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

json progress_data(std::string_view name, const ollama::PullProgress& p) {
  return {{"name", name},
          {"status", p.status},
          {"completed", optional_count(p.completed)},
          {"total", optional_count(p.total)}};
}

// Shape of the last event of a failed pull; status "error" tells listeners it apart from progress.
json error_data(std::string_view name, std::string_view message) {
  return {{"name", name}, {"status", "error"}, {"error", message}};
}

// Sends the event unless the pull was stopped from outside; the stop takes the same lock,
// so nothing of a stopped pull follows the stop.
void publish(const AppState& state, PullControl& control, json data) {
  std::lock_guard g(control.mu);
  if (!control.stopped) state.events.emit("model.pull", std::move(data));
}

// The flag is set under the lock before the abort. Any publish racing in the task then drops its
// event, and the task also skips its analytics.
void stop(PullEntry& entry) {
  {
    std::lock_guard g(entry.control->mu);
    entry.control->stopped = true;
  }
  entry.task.abort();
}

// Steps 2 to 5 of a pull: its failure message, or success once "success" was published.
asio::awaitable<ollama::Result<void>> run_pull(std::shared_ptr<AppState> state, std::string name,
                                               std::shared_ptr<PullControl> control) {
  using Out = ollama::Result<void>;
  // The registry host is checked against the outgoing-connection guard before the runtime is
  // started, so a refused host fails at once with the guard's own message.
  if (auto allowed = engine_core::net::check_host(kModelRegistryHost, "Model download"); !allowed)
    co_return Out(std::unexpected(allowed.error()));
  if (auto started = co_await state->ollama.ensure_running(); !started)
    co_return Out(std::unexpected(started.error()));
  // A new client is built for each pull; a build failure is reported with the same prefix as a
  // failed send.
  auto client = http::Client::builder().build();
  if (!client) co_return Out(std::unexpected("The download failed: " + client.error()));
  json body = {{"model", name}, {"stream", true}};
  http::ClientRequest request;
  request.method = "POST";
  request.url = ollama::base_url() + "/api/pull";
  request.body = http::dump_json(body);
  request.headers.set("Content-Type", "application/json");
  auto res = co_await client->send(std::move(request));
  if (!res) co_return Out(std::unexpected("The download failed: " + res.error()));
  // A non-2xx answer is read up to kErrorBodyCap bytes. If the runtime's error text can be
  // extracted it becomes the message; a failed read or an unrecognised body gives the generic one.
  if (res->status() < 200 || res->status() > 299) {
    auto text = co_await res->read_all(kErrorBodyCap);
    auto why = text ? ollama::error_of(*text) : std::nullopt;
    co_return Out(std::unexpected(why.value_or("The download failed.")));
  }
  // PullLines gets the start time and kPullEventInterval, then each piece with its arrival time,
  // and splits the stream into progress, error and success steps.
  ollama::PullLines lines(Clock::now(), kPullEventInterval);
  for (;;) {
    auto piece = co_await res->next();
    // next() gives an error on a broken transfer, an empty optional at end of stream, and bytes
    // otherwise. A stream that ends before any success step counts as a failure.
    if (!piece) co_return Out(std::unexpected("The download was interrupted: " + piece.error()));
    if (!*piece) co_return Out(std::unexpected(std::string("The download ended before it finished.")));
    for (auto& step : lines.take(**piece, Clock::now())) {
      if (step.kind == ollama::PullLines::Step::Kind::error)
        co_return Out(std::unexpected(std::move(step.error)));
      // Success steps are published too, so the "success" status reaches listeners before the task
      // returns.
      publish(*state, *control, progress_data(name, step.progress));
      if (step.kind == ollama::PullLines::Step::Kind::success) co_return Out();
    }
  }
}

json finished(std::string_view name, std::string_view outcome) {
  return {{"model", name}, {"outcome", outcome}};
}

// Gives an empty string when the request has no caller, so analytics still receives an app value.
std::string caller_app(const http::Request& req) {
  auto caller = caller_of(req);
  return caller ? caller->app : std::string();
}

// The background pull. An abort (pause, delete, shutdown) unwinds it at its next wait;
// then only the job guard is let go.
asio::awaitable<void> pull_model_task(std::shared_ptr<AppState> state, std::string name, std::string app,
                                      std::uint64_t id, std::shared_ptr<PullControl> control,
                                      lifecycle::ActivityGuard job) {
  auto outcome = co_await run_pull(state, name, control);
  // Only a failure adds an event here; a success was already published inside run_pull.
  if (!outcome) publish(*state, *control, error_data(name, outcome.error()));
  {
    // A pull stopped from outside has had its say (paused) or none (deleted, stopping).
    std::lock_guard g(control->mu);
    if (!control->stopped)
      analytics::track(*state, app, "model_download_finished", finished(name, outcome ? "done" : "error"));
  }
  // The table lock is taken only after the control lock is released, never while holding it.
  std::lock_guard g(state->pulls.mu);
  // Only its own entry: a pull stopped from outside may already have a successor.
  if (auto it = state->pulls.by_name.find(name); it != state->pulls.by_name.end() && it->second.id == id)
    state->pulls.by_name.erase(it);
}

}  // namespace

// Checks run in order: body shape, then the trimmed name (for example "  abc " becomes "abc"; an
// empty or 201-byte name gives 400), then catalog membership (403), then the runtime binary (409).
// Only after all of them is the table touched.
asio::awaitable<http::Response> pull_model(std::shared_ptr<AppState> state, http::Request req) {
  auto body = http::json_record<PullBody>(req);
  if (!body) co_return std::move(body.error());
  const std::string name(engine_core::text::trim(body->name));
  if (name.empty() || name.size() > kMaxNameBytes || engine_core::text::has_space_or_control(name))
    co_return api_error_str(400, "invalid_model", "Invalid model name.");
  if (!state->catalog->allows(name))
    co_return api_error_str(403, "not_in_catalog",
                            "Only models from the Zorvelle catalog can be downloaded.");
  if (!ollama::binary_in(ollama::runtime_dir()))
    co_return api_error_str(409, "runtime_not_installed", "Install the local runtime first.");

  // Taken before the lock so the spawned task runs on this request's executor.
  auto ex = co_await asio::this_coro::executor;
  const std::string app = caller_app(req);
  {
    std::lock_guard g(state->pulls.mu);
    auto& table = state->pulls.by_name;
    // A finished task's entry can still sit in the table briefly; it does not block a new pull of
    // the same name.
    if (auto it = table.find(name); it != table.end() && !it->second.task.finished())
      co_return api_error_str(409, "already_pulling", "This model is already downloading.");
    // Under the table's lock, so the analytics lock always comes after it.
    analytics::track(*state, app, "model_download_started", json{{"model", name}});
    PullEntry entry;
    // Ids grow with each pull, so a task can recognise its own entry after a pause and restart
    // reuse the same name as key.
    entry.id = ++state->pulls.next_id;
    entry.control = std::make_shared<PullControl>();
    // The spawn happens under the table lock, so the task's final erase, which takes that lock,
    // cannot run before its entry is inserted.
    entry.task = io::spawn(
        ex, pull_model_task(state, name, app, entry.id, entry.control, state->lifecycle->start_job()),
        "model pull");
    // insert_or_assign replaces a finished entry left under the same name.
    table.insert_or_assign(name, std::move(entry));
  }
  // 202 only means the task was spawned; the outcome arrives as "model.pull" events.
  co_return http::json_response(202, {{"name", name}});
}

// The route's id is the model name and is used directly as the table key.
asio::awaitable<http::Response> pause_pull(std::shared_ptr<AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  PullEntry entry;
  {
    std::lock_guard g(state->pulls.mu);
    auto it = state->pulls.by_name.find(id);
    if (it == state->pulls.by_name.end())
      co_return api_error_str(404, "not_pulling", "This model is not downloading.");
    // The entry is moved out and erased under the table lock. stop runs after that lock is
    // released, since stop takes the control lock.
    entry = std::move(it->second);
    state->pulls.by_name.erase(it);
  }
  stop(entry);
  // A pause is tracked and announced here because stop keeps the task itself silent.
  analytics::track(*state, caller_app(req), "model_download_finished", finished(id, "paused"));
  state->events.emit("model.pull", {{"name", id}, {"status", "paused"}});
  co_return http::json_response(200, {{"paused", true}});
}

// Same removal as pause_pull, without analytics or a paused event.
void abort_pull(AppState& state, std::string_view name) {
  std::optional<PullEntry> entry;
  {
    std::lock_guard g(state.pulls.mu);
    if (auto it = state.pulls.by_name.find(name); it != state.pulls.by_name.end()) {
      entry = std::move(it->second);
      state.pulls.by_name.erase(it);
    }
  }
  if (entry) stop(*entry);
}

void abort_all_pulls(AppState& state) {
  std::map<std::string, PullEntry, std::less<>> taken;
  {
    std::lock_guard g(state.pulls.mu);
    // The swap leaves the table empty at once, so stopped tasks later find no entry of theirs to
    // erase.
    taken.swap(state.pulls.by_name);
  }
  for (auto& [_, entry] : taken) stop(entry);
}

std::vector<std::string> pull_names(const AppState& state) {
  std::lock_guard g(state.pulls.mu);
  std::vector<std::string> names;
  for (const auto& [name, _] : state.pulls.by_name) names.push_back(name);
  return names;
}

// Each proxied pull gets its own PullLines, so line buffering is never shared between streams.
ProxiedPullProgress::ProxiedPullProgress(std::shared_ptr<AppState> state, std::string name)
    : state_(std::move(state)), name_(std::move(name)), lines_(Clock::now(), kPullEventInterval) {}

// No PullControl gates these events, so every step of the app's stream is emitted, including error
// steps.
void ProxiedPullProgress::feed(std::string_view bytes) {
  for (const auto& step : lines_.take(bytes, Clock::now())) {
    if (step.kind == ollama::PullLines::Step::Kind::error)
      state_->events.emit("model.pull", error_data(name_, step.error));
    else
      state_->events.emit("model.pull", progress_data(name_, step.progress));
  }
}

}  // namespace zorvelle_engine::api
