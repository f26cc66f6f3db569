/*
 * Routes each OpenAI-style inference request. inference_route checks the caller; inference_proxy
 * reads the labels, the endpoint and the model choice, refreshes custom access, resolves the
 * choice and hands the request to local_road, custom_road or hosted_road, while embeddings skip
 * resolution and always go local. local_road starts the runtime, checks the catalog, takes a job
 * guard and a GPU grant, prepares the model's alias, forwards the body and may resend after a load
 * failure on the active alias. A streamed answer hands the grant and the job to a ForwardedBody
 * that outlives the call; a failure answer after the grant was taken releases both first through
 * Held.
 */
#include "model_choice/inference_proxy.hpp"
#include "model_choice/hosted_api/hosted_api.hpp"

#include "anthropic/custom_proxy.hpp"
#include "host/errors.hpp"
#include "gpu/gpu_api.hpp"
#include "model_choice/proxied_body.hpp"
#include "model_choice/local_model_routes.hpp"
#include "model_choice/hosted_api/local.hpp"
#include "model_choice/llm_api/custom_access.hpp"
#include "model_choice/llm_api/sessions.hpp"
#include "usage/usage_api.hpp"

#include <http/json.hpp>
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/model_choice/state.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/usage/usage.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
namespace gpu = engine_core::gpu;
namespace ollama = engine_core::ollama;
using namespace asio::experimental::awaitable_operators;

namespace {

// plain admits only ASCII and tab, so this cut counts characters and never splits one.
constexpr std::size_t kLabelChars = 120;
// Counts resends after a load failure; with the first send, at most three sends reach the runtime
// for one request.
constexpr int kMaxLoadRetries = 2;
// A 5xx answer is read whole only to look for a load failure; such texts are short.
constexpr std::size_t kFailureTextCap = 1024 * 1024;
// The alias the Hub's active model is served under; only requests on it are prepared with apply
// and may fall back after a load failure.
constexpr std::string_view kActiveAlias = "zorvelle/active";

// Accepts only tab and printable ASCII 0x20 to 0x7e, so a single control or non-ASCII byte rejects
// the whole value; an empty value passes.
bool plain(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A header that is present but not plain is treated exactly like a missing one.
std::optional<std::string_view> plain_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (v && plain(*v)) return v;
  return std::nullopt;
}

// Trims only spaces and tabs, the only white space plain lets through.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A status outside 100-999 cannot be sent on, so it becomes 502; for example 200 and 599 pass
// unchanged and 1000 becomes 502.
unsigned forwarded_status(unsigned status) { return status >= 100 && status <= 999 ? status : 502; }

std::string content_type_of(const http::ClientResponse& res) {
  auto type = res.headers().get("Content-Type");
  // A missing or non-plain Content-Type falls back to application/json.
  return type && plain(*type) ? std::string(*type) : std::string("application/json");
}

// What one request carries onto the local road.
struct LocalRequest {
  std::string app;
  std::string tail;
  Endpoint endpoint;
  http::Headers headers;
  std::string body;
  RequestMeta meta;
  std::optional<am::Resolved::Local> target;  // none for embeddings and for no model
};

// The GPU job and the job count while the road still answers itself; a failure answer
// releases both before it is given.
struct Held {
  // Dropping the ticket and then resetting it means a second release does not drop the grant
  // again.
  std::optional<gpu::Ticket> grant;
  lifecycle::ActivityGuard job;
  void release() {
    if (grant) grant->drop();
    grant.reset();
    job.release();
  }
};

http::Response runtime_unavailable(std::string message) {
  return api_error(503, "runtime_unavailable", std::move(message));
}

// The load estimate: the scheduler's own, else from the model's size on disk.
asio::awaitable<std::optional<std::uint64_t>> estimate_load(AppState& state, const std::string& model) {
  if (auto known = state.gpu->load_estimate(model)) co_return known;
  // Without the scheduler's figure, a failed listing or a model that is not installed gives no
  // estimate, and the grant is then marked as loading with an unknown size.
  auto models = co_await ollama::list_models(state.ollama);
  if (!models) co_return std::nullopt;
  for (const auto& m : *models)
    if (am::same_tag(m.name, model)) co_return m.size / 1'500'000 + 2'000;
  co_return std::nullopt;
}

asio::awaitable<bool> alias_loaded(const std::string& alias) {
  auto names = co_await ollama::loaded_models();
  co_return std::any_of(names.begin(), names.end(),
                        [&](const std::string& n) { return am::same_tag(n, alias); });
}

asio::awaitable<bool> installed_locally(AppState& state, const std::string& model) {
  auto models = co_await ollama::list_models(state.ollama);
  if (!models) co_return false;
  co_return std::any_of(models->begin(), models->end(),
                        [&](const ollama::LocalModel& m) { return am::same_tag(m.name, model); });
}

// The active alias is brought up through apply; any other alias is prepared for the session's own
// model under that alias name.
asio::awaitable<am::Result<void>> prepare(AppState& state, const am::Resolved::Local& target) {
  if (target.alias == kActiveAlias) {
    auto done = co_await state.active_model->apply();
    co_return done;
  }
  auto op = state.active_model->prepare_alias(target.model, target.alias);
  auto done = co_await std::move(op);
  co_return done;
}

// The local road: runtime checks, then the model or embeddings checks, the GPU, the
// preparation and the forward.
asio::awaitable<http::Response> local_road(std::shared_ptr<AppState> state, LocalRequest r, bool no_model) {
  // Checked before anything else, so a missing runtime answers 409 even for a request with no
  // model or for embeddings.
  if (!state->ollama.installed())
    co_return api_error_str(409, "runtime_not_installed", "Install the local runtime first.");
  // Both only read: the listing of loaded models (for the GPU request below) goes out beside
  // the probe instead of after it. Made again should the runtime have been (re)started.
  const bool listing = !no_model && r.endpoint != Endpoint::embeddings;
  auto generation = state->ollama.generation();
  ollama::Result<void> started;
  bool resident = false;
  if (listing) {
    // The && of awaitable_operators runs both awaitables at once, waits for both and yields their
    // results as a tuple.
    auto both = co_await (state->ollama.ensure_running() && alias_loaded(r.target->alias));
    started = std::move(std::get<0>(both));
    resident = std::get<1>(both);
  } else {
    started = co_await state->ollama.ensure_running();
  }
  // A runtime that will not start answers 503 before the no-model check, so a caller with nothing
  // picked still learns first that the runtime is down.
  if (!started) co_return runtime_unavailable(started.error());
  if (listing && state->ollama.generation() != generation) resident = co_await alias_loaded(r.target->alias);
  if (no_model)
    co_return api_error_str(409, "no_active_model",
                            "Pick a model in Zorvelle Hub > Settings > Models first.");

  const bool embeddings = r.endpoint == Endpoint::embeddings;
  std::string forward;
  bool asked_usage = false;
  std::uint64_t estimate = 0;
  // Embeddings carry no resolved target: the model named in the body itself must be in the
  // catalog, and an unparsable body counts as naming none, so it answers 403 rather than 400.
  if (embeddings) {
    auto parsed = http::parse_json(r.body);
    std::optional<nlohmann::json> body;
    if (!parsed.is_discarded()) body = std::move(parsed);
    auto model = hosted_api::body_model(body);
    if (!model || !state->catalog->allows(*model))
      co_return api_error_str(403, "not_in_catalog", "Only models from the Zorvelle catalog can be used.");
    // The embeddings body is forwarded byte for byte, never re-serialised.
    forward = std::move(r.body);
  } else {
    const auto& t = *r.target;
    // A catalog miss answers 403 when the model came without a pick and 409 when the session
    // picked it.
    if (!state->catalog->allows(t.model)) {
      if (!t.pick)
        co_return api_error_str(
            403, "not_in_catalog",
            "The model in use was removed from the Zorvelle catalog. Pick another model in "
            "Zorvelle Hub > Settings > Models.");
      co_return api_error_str(
          409, "model_unavailable",
          "The model picked for this session is not in the Zorvelle catalog. Pick another one.");
    }
    // A picked model whose alias is already applied is taken as present without listing the
    // runtime's models.
    if (t.pick && !state->active_model->is_applied_for(t.alias)) {
      auto present = co_await installed_locally(*state, t.model);
      if (!present)
        co_return api_error_str(
            409, "model_unavailable",
            "The model picked for this session is not on this computer. Download it in Zorvelle "
            "Hub > Settings > Models or pick another one.");
    }
    std::optional<std::string> choice;
    if (t.pick) choice = t.pick->text();
    // The session is tracked before the body is parsed, so a request with a non-JSON body is still
    // recorded and then refused with 400.
    llm_api::track_session(*state, r.app, r.meta.run, r.meta.label, std::move(choice), t.model, "local",
                           t.effort);
    auto body = http::parse_json(r.body);
    if (body.is_discarded()) co_return api_error_str(400, "invalid_request", "The body must be JSON.");
    // Done before ask_for_usage and prompt_estimate read the body, so both see the body that is
    // actually sent.
    am::apply_profile_to(body, t.alias, t.effort);
    asked_usage = engine_core::usage::ask_for_usage(body);
    estimate = engine_core::usage::prompt_estimate(body);
    // Compact output; the replace handler substitutes invalid UTF-8 instead of throwing, so
    // serialisation cannot fail here.
    forward = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // An absent or non-plain header, or a value parse_priority cannot read, falls back to
  // interactive.
  auto priority =
      parse_priority(plain_header(r.headers, "x-engine-priority")).value_or(gpu::Priority::interactive);
  // Unlike the labels in RequestMeta, this header is used untrimmed and uncut; without it the job
  // is labelled "embeddings", or "chat" for both chat and completions.
  std::string label(plain_header(r.headers, "x-engine-label").value_or(embeddings ? "embeddings" : "chat"));

  Held held;
  // The job guard is taken before the GPU request, so the job count also covers the wait for a
  // grant.
  held.job = state->lifecycle->start_job();
  gpu::RequestOptions facts;
  facts.run = r.meta.run;
  if (!embeddings) {
    const auto& t = *r.target;
    facts.resident = resident;
    facts.model = t.model;
    if (auto entry = state->catalog->find(t.model)) facts.modelName = entry->name;
  }
  held.grant.emplace(
      state->gpu->request_with(gpu::Kind::llm, priority, r.app, label, false, std::move(facts)));
  // The grant's outcome goes to free_gpu_for, which is awaited before any residency check or
  // preparation.
  auto switched = co_await gpu::wait_grant(*held.grant);
  auto freeing = free_gpu_for(state, switched);
  co_await std::move(freeing);

  bool loading = false;
  if (!embeddings) {
    const auto& t = *r.target;
    // Residency is checked again after the wait for the GPU; only an alias that is not loaded now
    // marks the grant as loading.
    auto loaded_now = co_await alias_loaded(t.alias);
    if (!loaded_now) {
      auto expected = co_await estimate_load(*state, t.model);
      // The double optional lets set_loading tell "loading, size unknown" (an empty inner value)
      // from "not loading" (the nullopt passed after the first send).
      state->gpu->set_loading(held.grant->id(), std::optional<std::optional<std::uint64_t>>(expected));
      loading = true;
    }
    auto prepared = co_await prepare(*state, t);
    // A failed preparation releases the grant and the job before answering 503 with the
    // preparation's message.
    if (!prepared) {
      held.release();
      co_return runtime_unavailable(prepared.error());
    }
  }

  auto first = hosted_api::post_local(r.tail, forward);
  auto res = co_await std::move(first);
  // Cleared after the first send only, so any resend after a fallback runs with the grant no
  // longer marked as loading.
  if (loading) state->gpu->set_loading(held.grant->id(), std::nullopt);  // once, whatever came back
  // Each pass either returns an error, breaks out with an answer to stream, or resends; attempts
  // counts resends. Example: 500 with a load failure, fallback, resend; 500 again, fallback,
  // resend; a third 500 has attempts 2, so it breaks out and is streamed as the runtime sent it.
  for (int attempts = 0;; ++attempts) {
    // A transport failure, on the first send or a resend, answers 502 runtime_error.
    if (!res) {
      held.release();
      co_return api_error(502, "runtime_error", res.error());
    }
    // Embeddings, any status below 500 and the answer at the retry limit are streamed as they
    // came, with their bodies unread.
    if (embeddings || res->status() < 500 || attempts >= kMaxLoadRetries) break;
    // Reading consumes the body, so past this point the answer is either rebuilt from this text or
    // dropped for a resend; a failed read leaves the text empty.
    auto read = co_await res->read_all(kFailureTextCap);
    std::string text = read ? std::move(*read) : std::string();
    const auto& t = *r.target;
    bool retry = false;
    // Only the active alias may fall back, and only when status and text are recognised as a load
    // failure; a 5xx on any other alias is answered right away.
    if (t.alias == kActiveAlias && am::is_load_failure(static_cast<std::uint16_t>(res->status()), text)) {
      auto fallback = load_fallback(state);
      retry = co_await std::move(fallback);
    }
    if (!retry) {
      // The runtime's text is answered through Response::json, whatever Content-Type the runtime
      // sent.
      auto answer = http::Response::json(forwarded_status(res->status()), std::move(text));
      held.release();
      co_return answer;
    }
    // When the fallback allows a retry, the active alias is applied again before the resend; a
    // failed apply releases everything and answers 503.
    auto again = co_await state->active_model->apply();
    if (!again) {
      held.release();
      co_return runtime_unavailable(again.error());
    }
    auto resend = hosted_api::post_local(r.tail, forward);
    res = co_await std::move(resend);
  }

  http::Response answer;
  answer.status = forwarded_status(res->status());
  auto type = content_type_of(*res);
  answer.headers.set("Content-Type", type);
  std::shared_ptr<http::BodyStream> upstream =
      std::make_shared<ProxiedBody>(std::move(*res), lifecycle::ActivityGuard{}, "local runtime");
  // Embeddings stream unmetered; chat and completions are wrapped in a meter priced as local that
  // carries the request's run, label and task.
  if (!embeddings) {
    engine_core::usage::Tap tap(type, static_cast<std::uint16_t>(answer.status), asked_usage, estimate);
    usage_api::UsageMeter meter(r.app, r.target->model, std::move(tap),
                                usage_api::Pricing{usage_api::Pricing::Local{}}, state->usage, state->events);
    meter.run = r.meta.run;
    meter.label = r.meta.label;
    meter.task = r.meta.task;
    upstream = usage_api::metered_stream(std::move(upstream), std::move(meter));
  }
  // From here the grant and the job belong to the answer's body, so Held is not released on this
  // path.
  answer.stream = std::make_shared<ForwardedBody>(std::move(upstream), std::move(*held.grant), state->gpu,
                                                  std::move(held.job));
  co_return answer;
}

// The custom-endpoint road: the session is recorded, then the endpoint answers.
asio::awaitable<http::Response> custom_road(std::shared_ptr<AppState> state, std::string app,
                                            RequestMeta meta, std::string tail, am::Resolved::Custom target,
                                            std::string body) {
  // The pick text is recorded only when the app picked explicitly; without one the session is
  // tracked with no choice text.
  std::optional<std::string> pick;
  if (target.pick) pick = target.pick->text();
  llm_api::track_session(*state, app, meta.run, meta.label, std::move(pick), target.endpoint.model, "custom",
                         target.endpoint.effort);
  auto road = proxy_custom_endpoint(std::move(app), std::move(meta.run), std::move(meta.label),
                                    std::move(meta.task), std::move(target.key), state, std::move(tail),
                                    std::move(target.endpoint), std::move(body));
  auto answer = co_await std::move(road);
  co_return answer;
}

// The hosted road: the session is recorded once the request passed the road's own checks.
asio::awaitable<http::Response> hosted_road(std::shared_ptr<AppState> state, std::string app,
                                            RequestMeta meta, std::string tail, am::Resolved::Zorvelle target,
                                            std::string body) {
  // Copies are captured because state, app and the target's fields are moved into proxy_hosted
  // below; the session is tracked only when proxy_hosted calls this.
  hosted_api::OnAccepted on_accepted = [state, app, meta, id = target.id, effort = target.effort] {
    llm_api::track_session(*state, app, meta.run, meta.label, am::Choice::zorvelle(id).text(), id, "zorvelle",
                           effort);
  };
  hosted_api::Labels labels{meta.run, meta.label, meta.task};
  hosted_api::Target hosted{std::move(target.id), std::move(target.effort)};
  auto road = hosted_api::proxy_hosted(std::move(state), std::move(app), std::move(labels), std::move(hosted),
                                       std::move(tail), std::move(body), std::move(on_accepted));
  auto answer = co_await std::move(road);
  co_return answer;
}

// Brings the account's approval of custom endpoints up to date before resolving, when
// this app and pick may end up on a custom endpoint; its outcome is not looked at.
asio::awaitable<void> refresh_custom_access(std::shared_ptr<AppState> state, const std::string& app,
                                            const std::optional<am::Choice>& pick) {
  // Awaited in full, so resolve afterwards sees whatever approval the refresh brought in.
  auto refresh = llm_api::refresh_before_inference(std::move(state), app, pick);
  co_await std::move(refresh);
}

}  // namespace

std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  auto v = plain_header(headers, name);
  if (!v) return std::nullopt;
  // Trimming comes before the cut, so leading spaces do not use up the 120-character limit.
  auto t = trim(*v).substr(0, kLabelChars);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Matching is exact: a trailing slash or any other path answers 404 in inference_proxy.
std::optional<Endpoint> endpoint_of(std::string_view tail) {
  if (tail == "chat/completions") return Endpoint::chat_completions;
  if (tail == "completions") return Endpoint::completions;
  if (tail == "embeddings") return Endpoint::embeddings;
  return std::nullopt;
}

// All four parts go into one LeasedBody, so destroying this object destroys the leased body and
// whatever it releases.
ForwardedBody::ForwardedBody(std::shared_ptr<http::BodyStream> upstream, engine_core::gpu::Ticket grant,
                             std::shared_ptr<engine_core::gpu::Scheduler> gpu, lifecycle::ActivityGuard job)
    : leased_(std::make_unique<LeasedBody>(std::move(upstream), std::move(grant), std::move(gpu),
                                           std::move(job))) {}

asio::awaitable<std::optional<std::string>> ForwardedBody::next() {
  // Passes each piece straight through; the end of the stream is the leased body's empty result.
  auto piece = co_await leased_->next();
  co_return piece;
}

asio::awaitable<http::Response> inference_proxy(std::shared_ptr<AppState> state, Caller caller,
                                                std::string tail, http::Headers headers, std::string body) {
  auto app = llm_api::app_header(caller.app, headers);
  auto endpoint = endpoint_of(tail);
  // An unknown tail answers 404 before any label is read or any other check is made.
  if (!endpoint) co_return api_error_str(404, "not_found", "Unknown inference endpoint.");
  RequestMeta meta{header_text(headers, "x-engine-run"), header_text(headers, "x-engine-label"),
                   header_text(headers, "x-engine-task")};
  // Embeddings ignore the model and effort headers and are never resolved: they always take the
  // local road with no target.
  if (*endpoint == Endpoint::embeddings) {
    LocalRequest r{std::move(app),  std::move(tail), *endpoint, std::move(headers),
                   std::move(body), std::move(meta), {}};
    auto road = local_road(state, std::move(r), false);
    auto answer = co_await std::move(road);
    co_return answer;
  }

  std::optional<am::Choice> pick;
  if (auto raw = plain_header(headers, "x-engine-model")) {
    auto text = trim(*raw);
    // A blank or "default" model header means no pick, leaving the choice to resolve.
    if (!text.empty() && text != "default") {
      auto parsed = am::Choice::parse(text);
      if (!parsed)
        co_return api_error_str(
            400, "invalid_model_choice",
            "Unknown model choice. Use local:<model>, custom:<id>, zorvelle:<id> or default.");
      pick = std::move(*parsed);
    }
  }
  std::optional<std::string> raw_effort;
  if (auto raw = plain_header(headers, "x-engine-effort")) raw_effort = std::string(*raw);
  // Effort is checked even without a pick; a value the check rejects answers 400 with its message.
  auto effort = am::clean_session_effort(raw_effort);
  if (!effort) co_return api_error(400, "invalid_effort", effort.error());

  // Runs before resolve so that an endpoint's approval is judged on the refreshed state.
  auto refresh = refresh_custom_access(state, app, pick);
  co_await std::move(refresh);
  auto target = state->active_model->resolve(app, pick, *effort);

  // Removed and NotApproved are answered before dispatch, so neither road ever sees them.
  if (auto* removed = std::get_if<am::Resolved::Removed>(&target.value))
    co_return api_error(409, "model_unavailable", removed->message);
  if (std::holds_alternative<am::Resolved::NotApproved>(target.value))
    co_return api_error_str(
        403, "custom_endpoint_not_approved",
        "This custom endpoint is not approved for this account. Request it in Zorvelle Hub > "
        "Settings > Models > Your API, or switch to a model on this computer.");
  if (auto* custom = std::get_if<am::Resolved::Custom>(&target.value)) {
    auto road = custom_road(state, std::move(app), std::move(meta), std::move(tail), std::move(*custom),
                            std::move(body));
    auto answer = co_await std::move(road);
    co_return answer;
  }
  if (auto* hosted = std::get_if<am::Resolved::Zorvelle>(&target.value)) {
    auto road = hosted_road(state, std::move(app), std::move(meta), std::move(tail), std::move(*hosted),
                            std::move(body));
    auto answer = co_await std::move(road);
    co_return answer;
  }
  // Anything not Custom or Zorvelle goes local; only a Local resolution carries a target, and any
  // other result is treated as no model.
  LocalRequest r{std::move(app),  std::move(tail), *endpoint, std::move(headers),
                 std::move(body), std::move(meta), {}};
  bool no_model = true;
  if (auto* local = std::get_if<am::Resolved::Local>(&target.value)) {
    r.target = std::move(*local);
    no_model = false;
  }
  auto road = local_road(state, std::move(r), no_model);
  auto answer = co_await std::move(road);
  co_return answer;
}

asio::awaitable<http::Response> inference_route(std::shared_ptr<AppState> state, http::Request req) {
  auto caller = caller_of(req);
  // A request without a caller answers 401 before its path is looked at.
  if (!caller) co_return api_error_str(401, "unauthorized", "Missing client secret.");
  std::string tail(req.param("path"));
  auto proxy = inference_proxy(state, std::move(*caller), std::move(tail), std::move(req.headers),
                               std::move(req.body));
  auto answer = co_await std::move(proxy);
  co_return answer;
}

}  // namespace zorvelle_engine::api
