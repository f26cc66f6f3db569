/*
 * Serves the local runtime's own routes (start, unload, log tail) and a proxy that forwards a
 * small allow-list of its API. ollama_proxy checks the decoded path and allows only listed method
 * and path pairs. It also limits generate to unload requests and pull to catalog models, starts
 * the runtime if needed, forwards the body and streams the answer back. A generate call first
 * waits for a GPU ticket, then hands the ticket and the job guard to a LeasedBody. Other calls
 * stream through a ProxiedBody, which for pulls also feeds a ProxiedPullProgress.
 */
#include "runtime/runtime_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "gpu/gpu_api.hpp"
#include "model_choice/proxied_body.hpp"
#include "runtime/pulls_api.hpp"
#include "host/settings.hpp"

#include <http/json.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/runtime/pull_tracker.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <stdexcept>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace ollama = engine_core::ollama;

namespace {

// Default size of the log tail in bytes.
constexpr std::size_t kDefaultTail = 16'384;
// A maxBytes query is clamped here: for example 1000000 becomes 262144.
constexpr std::size_t kMaxTail = 262'144;

http::Response not_installed() {
  return api_error_str(409, "runtime_not_installed", "Install the local runtime first.");
}

// Linear search over seven exact method and path pairs; both must match, so GET api/pull is
// refused.
bool allowed(std::string_view method, std::string_view path) {
  struct Call {
    std::string_view method, path;
  };
  static constexpr Call calls[] = {
      {"GET", "api/tags"},  {"GET", "api/version"},   {"GET", "api/ps"},        {"POST", "api/show"},
      {"POST", "api/pull"}, {"POST", "api/generate"}, {"DELETE", "api/delete"},
  };
  for (const auto& c : calls)
    if (c.method == method && c.path == path) return true;
  return false;
}

// Only an unload goes through the runtime's own generate: keep_alive exactly 0 (or "0"),
// no prompt text, and no "images" member at all.
bool unload_request(std::string_view body) {
  // A value that is not a JSON object is never treated as an unload.
  auto value = http::parse_json(body);
  if (!value.is_object()) return false;
  auto keep = value.find("keep_alive");
  if (keep == value.end()) return false;
  // For example {"keep_alive":0} and {"keep_alive":"0","prompt":""} pass, while 0.0 or "00" fail,
  // since only an integer 0 or the exact string "0" count.
  bool zero = (keep->is_number_integer() && keep->get<std::int64_t>() == 0) ||
              (keep->is_string() && keep->get<std::string>() == "0");
  if (!zero) return false;
  if (auto prompt = value.find("prompt");
      prompt != value.end() && prompt->is_string() && !prompt->get<std::string>().empty())
    return false;
  // An "images" member refuses the request even when it is null or empty.
  return !value.contains("images");
}

// A value that fails plain_header_value counts as absent, so priority and label fall back to their
// defaults.
std::optional<std::string_view> plain_header(const http::Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (v && plain_header_value(*v)) return v;
  return std::nullopt;
}

}  // namespace

// Answers 409 when the runtime is not installed rather than trying to start a missing binary.
asio::awaitable<http::Response> runtime_start(std::shared_ptr<AppState> state, http::Request req) {
  if (!state->ollama.installed()) co_return not_installed();
  auto started = co_await state->ollama.ensure_running();
  if (!started) co_return api_error(503, "runtime_unavailable", started.error());
  co_return http::json_response(200, {{"running", true}});
}

asio::awaitable<http::Response> runtime_unload(std::shared_ptr<AppState> state, http::Request req) {
  auto done = co_await ollama::unload(state->ollama);
  // An unload failure is answered as 400 carrying the runtime's message.
  if (!done) co_return api_error(400, "unload_failed", done.error());
  co_return http::json_response(200, {{"unloaded", true}});
}

asio::awaitable<http::Response> runtime_log(std::shared_ptr<AppState> state, http::Request req) {
  auto query = http::query_fields(req, {"maxBytes"});
  if (!query) co_return std::move(query.error());
  std::size_t limit = kDefaultTail;
  if (auto it = query->find("maxBytes"); it != query->end()) {
    // Any value up to UINT64_MAX is accepted and then clamped, so only a non-number gets the 400
    // text.
    auto n = settings::parse_unsigned(it->second, UINT64_MAX);
    if (!n)
      co_return http::Response::text(
          400, "Failed to deserialize query string: `maxBytes` must be an unsigned integer");
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxTail));
  }
  // The log is read on the blocking pool. The raw pointer stays valid because this coroutine's own
  // shared_ptr keeps the state alive while it waits.
  auto log = co_await io::blocking([s = state.get()] { return s->ollama.server_log(); });
  auto res = http::Response::text(200, ollama::log_tail(log, limit));
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  co_return res;
}

asio::awaitable<http::Response> ollama_proxy(std::shared_ptr<AppState> state, http::Request req) {
  // The router hands the rest of the path over percent-decoded: what is checked here is
  // exactly what would be sent.
  const std::string path(req.param("path"));
  // The prefix check rejects "api" or "foo/x", and any ".." is refused before the allow-list is
  // consulted.
  if (path.size() < 4 || !path.starts_with("api/") || path.find("..") != std::string::npos)
    co_return api_error_str(404, "not_found", "Unknown runtime endpoint.");
  if (!allowed(req.method, path))
    co_return api_error_str(403, "not_allowed", "This runtime endpoint is not available.");
  const bool generate = path == "api/generate";
  // Generate passes only when it unloads a model; actual generation must use the chat route.
  if (generate && !unload_request(req.body))
    co_return api_error_str(403, "not_allowed",
                            "Use the chat endpoint; it runs the model picked in Zorvelle Hub.");
  std::optional<std::string> pulled;
  if (path == "api/pull") {
    // The runtime gets the body as read here: what it pulls is what was checked.
    auto body = ollama::read_pull_body(req.body);
    if (!body) co_return api_error(400, "invalid_body", std::move(body.error()));
    if (body->model.empty() || !state->catalog->allows(body->model))
      co_return api_error_str(403, "not_allowed", "Only models from the Zorvelle catalog can be downloaded.");
    pulled = std::move(body->model);
    req.body = std::move(body->body);
  }
  // Installation is checked after validation, so a refused call answers 403 even when the runtime
  // is missing.
  if (!state->ollama.installed()) co_return not_installed();
  if (auto started = co_await state->ollama.ensure_running(); !started)
    co_return api_error(503, "runtime_unavailable", started.error());

  // The job guard moves into whichever body streams the answer, so it is held until that stream
  // ends.
  auto job = state->lifecycle->start_job();
  // An unload is GPU work: it waits its turn like any other llm job.
  std::optional<engine_core::gpu::Ticket> ticket;
  if (generate) {
    // A missing or non-plain priority header means interactive, and a missing label means "model".
    auto priority = parse_priority(plain_header(req, "x-engine-priority"))
                        .value_or(engine_core::gpu::Priority::interactive);
    auto label = plain_header(req, "x-engine-label").value_or("model");
    auto caller = caller_of(req);
    ticket.emplace(state->gpu->request_with(engine_core::gpu::Kind::llm, priority,
                                            caller ? caller->app : std::string(), label, false));
    // Suspends until the GPU ticket is granted; the grant result goes to free_gpu_for before the
    // call is forwarded.
    auto switched = co_await engine_core::gpu::wait_grant(*ticket);
    co_await free_gpu_for(state, switched);
  }
  auto client = http::Client::builder().build();
  if (!client) co_return api_error(502, "runtime_error", client.error());
  http::ClientRequest out;
  out.method = req.method;
  out.url = ollama::base_url() + "/" + path;  // the incoming query is not forwarded
  if (!req.body.empty()) {
    out.body = std::move(req.body);
    out.headers.set("Content-Type", "application/json");
  }
  auto res = co_await client->send(std::move(out));
  if (!res) co_return api_error(502, "runtime_error", res.error());

  http::Response answer;
  // Upstream statuses outside 100 to 999 become 502, so the answer always carries a three-digit
  // status.
  answer.status = res->status() >= 100 && res->status() <= 999 ? res->status() : 502;
  auto type = res->headers().get("Content-Type");
  // The upstream content type is kept only when it is a plain value; otherwise JSON is assumed.
  answer.headers.set("Content-Type", type && plain_header_value(*type) ? std::string(*type)
                                                                       : std::string("application/json"));
  if (ticket) {
    // The leased stream owns the ticket and the job guard: one owner releases both.
    auto inner = std::make_shared<ProxiedBody>(std::move(*res), lifecycle::ActivityGuard(), "runtime proxy");
    answer.stream =
        std::make_shared<LeasedBody>(std::move(inner), std::move(*ticket), state->gpu, std::move(job));
  } else {
    ProxiedBody::Observer observe;
    if (pulled) {
      // The observer sees each forwarded chunk, so progress events follow the app's own stream.
      auto progress = std::make_shared<ProxiedPullProgress>(state, std::move(*pulled));
      observe = [progress](std::string_view bytes) { progress->feed(bytes); };
    }
    answer.stream =
        std::make_shared<ProxiedBody>(std::move(*res), std::move(job), "runtime proxy", std::move(observe));
  }
  co_return answer;
}

}  // namespace zorvelle_engine::api
