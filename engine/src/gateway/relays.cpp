/*
 * Connects the engine to the gateway's chat and image hooks. install_hooks stores lambdas that
 * hold the engine state weakly; the chat lambda spawns chat_relay_to_end, which wraps chat_relay
 * so that a relay ending without its final message still sends an error. chat_relay checks the
 * model route, the catalog, the runtime binary and the running runtime, waits for a GPU grant, and
 * posts the body to the local chat endpoint. After a load failure it can switch to a fallback
 * model and retry, then streams the answer through a usage tap into the reply. image_relay runs
 * one studio image job, reads the first stored item off the event loop and returns it as Base64.
 */
#include "gateway/relays.hpp"

#include "gpu/gpu_api.hpp"
#include "model_choice/hosted_api/local.hpp"
#include "model_choice/local_model_routes.hpp"
#include "studio/studio_api.hpp"
#include "usage/usage_api.hpp"

#include <engine_core/common/encode.hpp>
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/usage/usage.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace zorvelle_engine::gateway_link {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
namespace gpu = engine_core::gpu;
using nlohmann::json;
using ImageOut = std::expected<std::string, core::ImageFailure>;

namespace {

// Handed to apply_profile_to before the body is serialized, so every forwarded body is rewritten
// with this alias.
constexpr std::string_view kActiveAlias = "zorvelle/active";
// Counts extra posts after the first, so there are at most three posts in all. After the second
// retry the loop stops even on a 5xx, and that answer is forwarded with its own status.
constexpr int kMaxLoadRetries = 2;
// A failed answer is read whole only to look for a load failure; such texts are short.
constexpr std::size_t kFailureTextCap = 1024 * 1024;

// Every image failure built here carries the code "image_failed"; only image_job_failure maps a
// job's own code.
core::ImageFailure image_failed(std::string message) { return {"image_failed", std::move(message)}; }

// Keeps a status within three digits. For example, 503 stays 503, while 1000 becomes 502.
std::uint16_t head_status(unsigned status) { return status <= 999 ? static_cast<std::uint16_t>(status) : 502; }

// Sends the body to the runtime's chat endpoint; the failure is the app's sentence.
asio::awaitable<std::expected<http::ClientResponse, std::string>> post_chat(const std::string& body) {
  auto sending = hosted_api::post_local("chat/completions", body);
  auto res = co_await std::move(sending);
  if (!res) co_return std::unexpected(fmt::format("The local model did not answer: {}", res.error()));
  co_return std::move(*res);
}

// Runs on the blocking pool through io::blocking. Its shared_ptr copy keeps the library alive for
// as long as the read is running.
struct FileRead {
  std::shared_ptr<engine_core::library::Library> library;
  std::string path;
  // Through the library's checked descriptor: the picture may have become a link since.
  std::expected<std::string, engine_core::library::Refused> operator()() const {
    return library->read_outside_own(path, studio_api::kMaxResultBytes);
  }
};

}  // namespace

// The result of send is discarded, so an error on a closed channel has no effect.
void send_error(const core::ReplySender& reply, std::string_view code, std::string message) {
  reply.send(core::ChatReply::error(std::move(message), std::string(code)));
}

std::pair<std::string, std::optional<std::string>> usage_app(std::string_view client_id,
                                                             std::string_view app_name) {
  // A client id such as "phone:x" gives the ledger app "mobile" with no name. Any other id, for
  // example "abc", gives "app:abc" together with the app name.
  if (client_id.starts_with("phone:")) return {"mobile", std::nullopt};
  return {fmt::format("app:{}", client_id), std::string(app_name)};
}

asio::awaitable<void> chat_relay(std::weak_ptr<api::AppState> weak, std::string client_id, std::string app_name,
                                 json body, core::ReplySender reply) {
  // Locked once. The shared_ptr then holds the state for the whole relay, including the streaming.
  auto state = weak.lock();
  if (!state) {
    send_error(reply, "llm_unavailable", "Zorvelle Engine is stopping.");
    co_return;
  }

  auto route = state->active_model->route();
  if (std::holds_alternative<am::Route::Nothing>(route.value)) {
    send_error(reply, "llm_unavailable", "Pick a model in Zorvelle Hub > Settings > Models first.");
    co_return;
  }
  // Any route that is neither Nothing nor Local is refused here, because this relay only speaks to
  // the local runtime.
  if (!std::holds_alternative<am::Route::Local>(route.value)) {
    send_error(reply, "llm_unavailable",
               "Connected apps use the model on this computer. Switch Zorvelle Hub > Settings > Models to a "
               "local model.");
    co_return;
  }
  // When no model is active, the catalog test, the GPU owner's model and the usage meter below are
  // all skipped.
  auto active = state->active_model->active();
  if (active && !state->catalog->allows(*active)) {
    send_error(reply, "not_in_catalog",
               "The model in use was removed from the Zorvelle catalog. Pick another model in Zorvelle Hub > "
               "Settings > Models.");
    co_return;
  }
  if (!engine_core::ollama::binary_in(engine_core::ollama::runtime_dir())) {
    send_error(reply, "llm_unavailable", "Set up local models in Zorvelle Hub first.");
    co_return;
  }
  // The runtime is started before the active model is applied, and each step's error text goes to
  // the app unchanged.
  auto started = co_await state->ollama.ensure_running();
  if (!started) {
    send_error(reply, "llm_unavailable", started.error());
    co_return;
  }
  auto applied = co_await state->active_model->apply();
  if (!applied) {
    send_error(reply, "llm_unavailable", applied.error());
    co_return;
  }

  // Released in reverse: the meter records, the answer closes, the GPU job ends "done",
  // then the job count falls (touching the idle tracker), however the relay ends.
  lifecycle::ActivityGuard job = state->lifecycle->start_job();
  // Names the model on the GPU job. modelName is filled only when the catalog has an entry for
  // that model.
  gpu::RequestOptions owner;
  if (active) {
    owner.model = *active;
    if (auto entry = state->catalog->find(*active)) owner.modelName = entry->name;
  }
  std::optional<gpu::Ticket> grant;
  grant.emplace(state->gpu->request_with(gpu::Kind::llm, gpu::Priority::interactive,
                                         fmt::format("app:{}", client_id), app_name, false, std::move(owner)));
  // wait_grant yields the previous owner kind only when the grant changed it. free_gpu_for then
  // unloads models or stops the image server, and it does nothing when the kind is empty.
  auto switched = co_await gpu::wait_grant(*grant);
  auto freeing = api::free_gpu_for(state, switched);
  co_await std::move(freeing);

  am::apply_profile_to(body, kActiveAlias, std::nullopt);
  const bool asked_usage = engine_core::usage::ask_for_usage(body);
  const auto estimate = engine_core::usage::prompt_estimate(body);
  // With error_handler_t::replace, invalid UTF-8 in strings is replaced during serialization
  // instead of throwing. The same text is reused for every retry.
  const auto forward = body.dump(-1, ' ', false, json::error_handler_t::replace);

  // Declared after job and grant, with meter last, so destruction runs in the order the comment
  // above describes: meter, then response, then grant, then job.
  std::optional<http::ClientResponse> res;
  std::optional<usage_api::UsageMeter> meter;
  {
    auto first = co_await post_chat(forward);
    if (!first) {
      send_error(reply, "llm_unavailable", std::move(first.error()));
      co_return;
    }
    res.emplace(std::move(*first));
  }
  // Only a 5xx answer is inspected. A failed body read leaves the text empty, and any text that is
  // not a load failure, or a fallback that changed nothing, ends the relay with llm_failed.
  for (int retries = 0; res->status() >= 500 && retries < kMaxLoadRetries;) {
    auto read = co_await res->read_all(kFailureTextCap);
    std::string text = read ? std::move(*read) : std::string();
    bool changed = false;
    if (am::is_load_failure(head_status(res->status()), text)) {
      auto fallback = api::load_fallback(state);
      changed = co_await std::move(fallback);
    }
    if (!changed) {
      send_error(reply, "llm_failed", std::move(text));
      co_return;
    }
    ++retries;
    // Re-applied so the fallback model chosen by load_fallback is the one in place before the same
    // body is posted again.
    auto again = co_await state->active_model->apply();
    if (!again) {
      send_error(reply, "llm_unavailable", again.error());
      co_return;
    }
    // The previous response is closed before the next request is sent.
    res.reset();
    auto next = co_await post_chat(forward);
    if (!next) {
      send_error(reply, "llm_unavailable", std::move(next.error()));
      co_return;
    }
    res.emplace(std::move(*next));
  }

  // This may still be a 5xx when the retries ran out; such an answer is then streamed to the app
  // as it is.
  const auto status = head_status(res->status());
  std::optional<std::string> content_type;
  // The runtime's Content-Type is passed on only when every character is visible ASCII. Otherwise
  // the head carries none, and the tap assumes application/json.
  if (auto type = res->headers().get("Content-Type"); type && core::visible_ascii(*type))
    content_type = std::string(*type);
  if (active) {
    engine_core::usage::Tap tap(content_type.value_or("application/json"), status, asked_usage, estimate);
    auto [ledger_app, name] = usage_app(client_id, app_name);
    meter.emplace(std::move(ledger_app), *active, std::move(tap), usage_api::Pricing{usage_api::Pricing::Local{}},
                  state->usage, state->events);
    meter->name = std::move(name);
  }
  // A closed channel ends the relay here; the destructors still record usage and end the GPU job.
  if (!reply.send(core::ChatReply::head(status, std::move(content_type)))) co_return;

  for (;;) {
    // An error here ends the stream with llm_failed, and an empty optional marks the normal end of
    // the body.
    auto piece = co_await res->next();
    if (!piece) {
      send_error(reply, "llm_failed", std::move(piece.error()));
      co_return;
    }
    if (!*piece) break;
    // Beats on every piece, so the scheduler sees the job as live while the answer streams.
    state->gpu->beat(grant->id());
    // The tap may hold text back and return nothing; empty output is never sent as a chunk.
    std::string out = meter ? meter->tap.feed(**piece) : std::move(**piece);
    if (!out.empty() && !reply.send(core::ChatReply::chunk(std::move(out)))) co_return;
  }
  if (meter) {
    // Flushes whatever the tap held back, before done is sent.
    auto rest = meter->tap.finish();
    if (!rest.empty() && !reply.send(core::ChatReply::chunk(std::move(rest)))) co_return;
  }
  reply.send(core::ChatReply::done());
}

namespace {

// The gateway keeps a sender of its own, so the app's stream does not close by itself when
// the relay ends: a relay that ends without its last word (a stopping engine, an exception,
// an abort) says so here.
struct LastWord {
  // A copy of the sender, taken before chat_relay receives its own copy.
  core::ReplySender reply;
  bool said = false;
  ~LastWord() {
    if (!said) send_error(reply, "llm_failed", "The model stopped answering.");
  }
};

asio::awaitable<void> chat_relay_to_end(std::weak_ptr<api::AppState> state, std::string client_id,
                                        std::string app_name, json body, core::ReplySender reply) {
  LastWord last{reply};
  co_await chat_relay(std::move(state), std::move(client_id), std::move(app_name), std::move(body),
                      std::move(reply));
  // Reached only when chat_relay returns normally, even after it has sent its own error, so that
  // case gets no second error. An exception skips this line, and the destructor then speaks.
  last.said = true;
}

}  // namespace

// The task is labelled "gateway chat relay" and is returned without waiting for it to finish.
io::Task spawn_chat_relay(const asio::any_io_executor& ex, std::weak_ptr<api::AppState> state,
                          std::string client_id, std::string app_name, json body, core::ReplySender reply) {
  return io::spawn(ex,
                   chat_relay_to_end(std::move(state), std::move(client_id), std::move(app_name), std::move(body),
                                     std::move(reply)),
                   "gateway chat relay");
}

std::optional<core::ImageFailure> image_job_failure(const studio_api::Job& job) {
  if (job.state == "done") return std::nullopt;
  if (job.state == "cancelled") return image_failed("The image was cancelled on this computer.");
  // The job's sentence: its detail is a JSON object of the backend's fields, not words for the app.
  return core::ImageFailure{std::string(studio_api::image_error_code(job.code)),
                            job.error.value_or("The image could not be made.")};
}

asio::awaitable<ImageOut> image_relay(std::weak_ptr<api::AppState> weak, std::string app_name, std::string prompt,
                                      std::uint32_t width, std::uint32_t height) {
  auto state = weak.lock();
  if (!state) co_return std::unexpected(image_failed("Zorvelle Engine is stopping."));
  studio_api::JobRequest request;
  request.kind = "image";
  request.prompt = std::move(prompt);
  request.width = width;
  request.height = height;
  request.count = 1;
  auto making = studio_api::make_image(state, std::move(app_name), std::move(request));
  auto job = co_await std::move(making);
  if (!job) co_return std::unexpected(image_failed(std::move(job.error())));
  if (auto failure = image_job_failure(*job)) co_return std::unexpected(std::move(*failure));
  std::optional<engine_core::library::Item> item;
  if (!job->items.empty()) item = state->library->get(job->items.front());
  // An empty item list and an item the library no longer knows both give this same failure.
  if (!item) co_return std::unexpected(image_failed("The image was made but could not be read."));
  FileRead read{state->library, item->path};
  // The file read runs on the blocking pool, so disk I/O stays off the event loop.
  auto bytes = co_await io::blocking(read);
  if (!bytes)
    co_return std::unexpected(image_failed(fmt::format("Could not read the image: {}", bytes.error().text)));
  co_return engine_core::text::encode_base64(*bytes);
}

void install_hooks(const std::shared_ptr<api::AppState>& state) {
  std::weak_ptr<api::AppState> weak = state;
  // Each call locks the weak pointer again, so a hook called after shutdown gets a "stopping"
  // answer instead of a live state.
  state->gateway->set_chat_hook([weak](const asio::any_io_executor& ex, std::string client_id,
                                       std::string app_name, json body, core::ReplySender reply) {
    return spawn_chat_relay(ex, weak, std::move(client_id), std::move(app_name), std::move(body),
                            std::move(reply));
  });
  state->gateway->set_image_hook(
      [weak](std::string app_name, std::string prompt, std::uint32_t width, std::uint32_t height) {
        return image_relay(weak, std::move(app_name), std::move(prompt), width, height);
      });
}

}  // namespace zorvelle_engine::gateway_link
