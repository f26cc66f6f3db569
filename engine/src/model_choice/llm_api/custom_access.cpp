/*
 * Keeps the local custom-endpoint access status and the account copies of saved endpoints in step
 * with the account backend, over authorised HTTP. backend_call is the one way out to the backend:
 * it gets the account's access token, sends the request with a bearer header and returns any HTTP
 * status with the body parsed as JSON or null. refresh_custom_access uses it to fetch the access
 * status and store it in the active model. It is throttled by a timestamp in the shared refresh
 * record, guarded by that record's mutex, which mark_access_refreshed also sets.
 * upload_account_copy and remove_account_copies PUT and DELETE one copy per endpoint id, and
 * access_refresh_task publishes "llm.changed" only when a refresh changed the stored access.
 */
#include "model_choice/llm_api/custom_access.hpp"

#include "model_choice/llm_api/custom_routes.hpp"

#include <http/json.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>

#include <fmt/format.h>

namespace zorvelle_engine::llm_api {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
using nlohmann::json;

namespace {

// 4 << 20 is 4,194,304 bytes (4 MiB), the limit handed to read_all for one backend answer body.
constexpr std::size_t kAnswerCap = 4 << 20;

// An empty or non-JSON body parses to a discarded value; turning it into null means callers of
// BackendAnswer only ever test for null.
json parse_or_null(const std::string& text) {
  auto parsed = http::parse_json(text);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// Backend path of one endpoint's account copy, keyed by the local endpoint id; the PUT in upload
// and the DELETE in remove both use it.
std::string copy_path(const std::string& id) { return "/custom-endpoint/stored/" + id; }

}  // namespace

asio::awaitable<http::Result<BackendAnswer>> backend_call(std::shared_ptr<api::AppState> state,
                                                          std::string method, std::string path,
                                                          std::optional<json> body) {
  using Out = http::Result<BackendAnswer>;
  // The token comes first, so a signed-out or failed session ends before any client or request
  // exists: no_session gives kSignInFirst, and failed passes on the account's own text.
  auto token = co_await state->account.access_token();
  if (token.kind == engine_core::account::AccessToken::Kind::no_session)
    co_return Out(std::unexpected(std::string(kSignInFirst)));
  if (token.kind == engine_core::account::AccessToken::Kind::failed)
    co_return Out(std::unexpected(token.text));

  auto client = http::Client::builder().overall_timeout(kBackendTimeout).build();
  if (!client) co_return Out(std::unexpected("Could not reach Zorvelle: " + client.error()));
  http::ClientRequest req;
  req.method = std::move(method);
  // The base is joined to path as-is, so path must start with "/", e.g. "/custom-endpoint/access".
  req.url = state->account.config().backend_base() + path;
  req.headers.set("Authorization", "Bearer " + token.text);
  // Content-Type is set only with a body; the GET and DELETE calls pass none.
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = http::dump_json(*body);
  }
  auto send = client->send(std::move(req));
  auto res = co_await std::move(send);
  // Send and read failures both carry the same "Could not reach" prefix; a non-2xx status is not a
  // failure here and reaches the caller as an answer.
  if (!res) co_return Out(std::unexpected("Could not reach Zorvelle: " + res.error()));
  // The request carried the user's token (and maybe an API key): a redirect is never
  // followed; it is an answer of its status like any other.
  auto text = co_await res->read_all(kAnswerCap);
  if (!text) co_return Out(std::unexpected("Could not reach Zorvelle: " + text.error()));
  co_return BackendAnswer{res->status(), parse_or_null(*text)};
}

// The steady clock is read before locking, so the lock covers only the store, and changes to the
// wall clock do not move the throttle.
void mark_access_refreshed(api::AppState& state) {
  auto& r = state.custom_access_refresh;
  auto now = r.clock->steady_now();
  std::lock_guard lock(r.mu);
  r.at = now;
}

asio::awaitable<void> refresh_custom_access(std::shared_ptr<api::AppState> state, bool forced) {
  {
    auto& r = state->custom_access_refresh;
    auto now = r.clock->steady_now();
    std::lock_guard lock(r.mu);
    // The lock is released when this scope ends, before any co_await. Example: with an answer
    // stored at 1000 s, a call at 1300 s returns (300 < 600), and a call at 1700 s asks again. A
    // clock reading earlier than the stored time also counts as recent.
    if (!forced && r.at && (now < *r.at || now - *r.at < kAccessRefreshEvery)) co_return;
  }
  // When signed out, the access is cleared without calling the backend, and the timestamp is left
  // as it was.
  if (!state->account.signed_in()) {
    state->active_model->set_custom_access(std::nullopt);
    co_return;
  }
  auto call = backend_call(state, "GET", "/custom-endpoint/access");
  auto answer = co_await std::move(call);
  // On a failed call or a non-200 answer, neither the stored access nor the timestamp changes, so
  // a failure starts no new 600 s wait.
  if (!answer || answer->status != 200) co_return;
  state->active_model->set_custom_access(answer->body);
  mark_access_refreshed(*state);
}

asio::awaitable<void> refresh_before_inference(std::shared_ptr<api::AppState> state, std::string app,
                                               std::optional<am::Choice> pick) {
  // Apps and picks that cannot end at a custom endpoint skip the refresh and its backend call.
  if (!state->active_model->may_use_custom(app, pick)) co_return;
  auto refresh = refresh_custom_access(std::move(state), false);
  co_await std::move(refresh);
}

asio::awaitable<std::expected<void, CopyFailure>> upload_account_copy(std::shared_ptr<api::AppState> state,
                                                                      std::string id) {
  using Out = std::expected<void, CopyFailure>;
  auto copy = state->active_model->account_copy(id);
  if (!copy) co_return Out(std::unexpected(CopyFailure{"not_found", "This saved model no longer exists."}));
  const auto& e = copy->endpoint;
  // The effort field is sent as JSON null when the endpoint has none; the key goes with the
  // endpoint in the same body.
  json body = {{"baseUrl", e.base_url},
               {"protocol", std::string(am::to_string(e.protocol))},
               {"model", e.model},
               {"contextLength", e.context_length},
               {"effort", e.effort ? json(*e.effort) : json(nullptr)},
               {"apiKey", copy->key}};
  auto call = backend_call(state, "PUT", copy_path(id), std::move(body));
  auto answer = co_await std::move(call);
  if (!answer) co_return Out(std::unexpected(CopyFailure{"backend_unavailable", answer.error()}));
  // Any 2xx counts as stored.
  if (answer->status >= 200 && answer->status <= 299) co_return Out();
  const json& b = answer->body;
  // Reads a string member of an object body. A missing member, a non-string value or a non-object
  // body gives nullopt, so the defaults below apply. Example: {"error":"endpoint_not_approved"}
  // with no message gives that code and the HTTP-status fallback text.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (b.is_object())
      if (auto it = b.find(key); it != b.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  co_return Out(std::unexpected(
      CopyFailure{text_of("error").value_or("store_failed"),
                  text_of("message").value_or(fmt::format("Zorvelle answered HTTP {}.", answer->status))}));
}

asio::awaitable<void> remove_account_copies(std::shared_ptr<api::AppState> state,
                                            std::vector<std::string> ids) {
  // The deletes run one at a time, and a failure does not stop the loop. A 404 means the copy is
  // already gone, so it is not logged.
  for (const auto& id : ids) {
    auto call = backend_call(state, "DELETE", copy_path(id));
    auto answer = co_await std::move(call);
    // Not reported to the caller; logged so a copy left in the account can be found.
    if (!answer)
      state->active_model->log(
          fmt::format("llm: the account copy of {} was not deleted: {}", id, answer.error()));
    else if ((answer->status < 200 || answer->status > 299) && answer->status != 404)
      state->active_model->log(
          fmt::format("llm: the account copy of {} was not deleted: HTTP {}", id, answer->status));
  }
}

}  // namespace zorvelle_engine::llm_api

namespace zorvelle_engine::api {

boost::asio::awaitable<void> access_refresh_task(std::shared_ptr<AppState> state) {
  // Whether anything is published is decided by comparing the access status before and after the
  // refresh. A throttled or failed refresh leaves it equal, so no event is emitted.
  auto before = state->active_model->custom_access();
  auto refresh = llm_api::refresh_custom_access(state, false);
  co_await std::move(refresh);
  auto after = state->active_model->custom_access();
  if (before == after) co_return;
  auto build = llm_api::llm_state_of(state);
  auto view = co_await std::move(build);
  state->events.emit("llm.changed", std::move(view));
}

}  // namespace zorvelle_engine::api
