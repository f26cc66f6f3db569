/*
 * HTTP handlers through which the Hub saves, uses and deletes custom model endpoints, chooses the
 * model source, lists an endpoint's models, and manages the account's access and its account
 * copies. Most handlers keep one order: the JSON body is decoded first with body_of, then callers
 * other than the Hub are refused with 403 by unless_hub. The active model is changed next, and
 * state_answer then builds the LLM state, emits "llm.changed" and answers with it. Handlers that
 * can make a custom endpoint usable force refresh_custom_access first. Handlers that remove
 * endpoints collect their account-copy ids before the local removal and then delete those copies
 * through the backend. The bodies namespace reads each request body into a record, mapping each
 * key in a `known` list to a field by its position.
 */
#include "model_choice/llm_api/custom_routes.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "model_choice/llm_api/custom_access.hpp"
#include "model_choice/llm_api/state.hpp"

#include <http/json.hpp>
#include <engine_core/model_choice/address_check.hpp>
#include <engine_core/model_choice/custom_texts.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/anthropic/anthropic.hpp>
#include <engine_core/common/net.hpp>
#include <engine_core/common/text.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::llm_api {

namespace asio = boost::asio;
namespace am = engine_core::active_model;
namespace strict = engine_core::active_model::strict;
using api::api_error;
using api::api_error_str;
using nlohmann::json;

// ---- Bodies ------------------------------------------------------------------------------

namespace bodies {

// Body of POST /llm/custom. Only baseUrl and model are required (indices 1 and 3 in `known`); add
// defaults to false.
struct CustomBody {
  std::optional<std::string> id;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<am::Protocol> protocol;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> effort;
  bool add = false;
};

// The default of local is never used alone, because "source" is required.
struct SourceBody {
  am::Source source = am::Source::local;
};

// All three fields are optional; custom_models fills the gaps from the current endpoint or with
// openai.
struct ModelsBody {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<am::Protocol> protocol;
};

struct AccountBody {
  bool on = false;
};

// Each case index follows the order of `known`, so a new key must sit in the same place in both.
// The default branch reads "add" (index 7), so a key placed after it would be read as a bool into
// add.
strict::Status read_into(CustomBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"id",       "baseUrl",       "apiKey", "model",
                                               "protocol", "contextLength", "effort", "add"};
  if (!n.is_object()) return strict::invalid_type(n, "struct CustomBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(out.id, v);
      case 1:
        return strict::read_into(out.base_url, v);
      case 2:
        return strict::read_into(out.api_key, v);
      case 3:
        return strict::read_into(out.model, v);
      case 4:
        return strict::read_into(out.protocol, v);
      case 5:
        return strict::read_into(out.context_length, v);
      case 6:
        return strict::read_into(out.effort, v);
      default:
        return strict::read_into(out.add, v);
    }
  });
  if (!r) return r;
  return strict::require(known, seen, {1, 3});
}

strict::Status read_into(SourceBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"source"};
  if (!n.is_object()) return strict::invalid_type(n, "struct SourceBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen,
                        [&](std::size_t, const strict::Node& v) { return strict::read_into(out.source, v); });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

strict::Status read_into(ModelsBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"baseUrl", "apiKey", "protocol"};
  if (!n.is_object()) return strict::invalid_type(n, "struct ModelsBody");
  std::vector<bool> seen;
  // Nothing is required here, so an empty object {} is accepted.
  return strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.base_url, v);
    if (k == 1) return strict::read_into(out.api_key, v);
    return strict::read_into(out.protocol, v);
  });
}

strict::Status read_into(AccountBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"on"};
  if (!n.is_object()) return strict::invalid_type(n, "struct AccountBody");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen,
                        [&](std::size_t, const strict::Node& v) { return strict::read_into(out.on, v); });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

}  // namespace bodies

namespace {

constexpr std::string_view kHubOnly = "Change the model source in Zorvelle Hub > Settings > Models.";
// 8 << 20 is 8,388,608 bytes (8 MiB), the read limit for an endpoint's model list.
constexpr std::size_t kModelListCap = 8 << 20;

// The server's own refusal of a body: 415 and 400 from the JSON extraction, 422 with the
// record reader's message.
template <class T>
std::expected<T, http::Response> body_of(const http::Request& req) {
  // json_body's error response is passed on unchanged; strict::read then reads the raw body text
  // into T.
  auto value = http::json_body(req);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = strict::read<T>(req.body);
  if (!record)
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + record.error()));
  return std::move(*record);
}

// Only a caller whose app is "hub" passes; a request with no caller is refused too.
std::optional<http::Response> unless_hub(const std::optional<api::Caller>& caller) {
  if (caller && caller->app == "hub") return std::nullopt;
  return api_error_str(403, "hub_only", kHubOnly);
}

// Publishes the state, then answers it (with `account_error` added to the answer only).
asio::awaitable<http::Response> state_answer(std::shared_ptr<api::AppState> state,
                                             std::optional<std::string> account_error = std::nullopt) {
  // The event carries the view without accountError; only this request's answer gets it.
  auto build = llm_state_of(state);
  json view = co_await std::move(build);
  state->events.emit("llm.changed", view);
  if (account_error) view["accountError"] = std::move(*account_error);
  co_return http::json_response(200, view);
}

// Returns the ids of saved endpoints marked in_account, either all of them or only the one
// matching `only`. It must run before a local removal, since removed endpoints no longer appear in
// customs().
std::vector<std::string> copied_ids(const api::AppState& state, std::optional<std::string_view> only) {
  std::vector<std::string> ids;
  for (const auto& e : state.active_model->customs())
    if (e.in_account && (!only || e.id == *only)) ids.push_back(e.id);
  return ids;
}

// Statuses outside 100–999 become 502: 0 gives 502, while 404 stays 404.
unsigned answer_status(unsigned status) { return status >= 100 && status <= 999 ? status : 502; }

std::optional<std::string> text_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Thin awaitable wrapper around llm_state that takes its own copy of the shared pointer.
asio::awaitable<json> llm_state_of(std::shared_ptr<api::AppState> state) {
  auto build = llm_state(std::move(state));
  auto view = co_await std::move(build);
  co_return view;
}

// ---- Custom endpoints ---------------------------------------------------------------------

asio::awaitable<http::Response> save_custom(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  auto body = body_of<bodies::CustomBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);

  // A forced refresh, so the checks and the change below see freshly fetched access rather than an
  // answer stored up to 600 s ago.
  auto refresh = refresh_custom_access(state, true);
  co_await std::move(refresh);
  auto check = am::check_endpoint_host(body->base_url);
  auto checked = co_await std::move(check);
  if (!checked) co_return api_error(400, "invalid_custom_endpoint", checked.error());

  am::CustomFields fields{body->base_url, body->model,  body->context_length,
                          body->protocol, body->effort, body->api_key};
  auto& model = *state->active_model;
  // Yields the id of the saved endpoint; an existing id is passed from the body together with the
  // add flag.
  auto id = model.set_custom(body->id, body->add, std::move(fields));
  if (!id) co_return change_error(400, "invalid_custom_endpoint", std::move(id.error()));

  std::optional<std::string> account_error;
  // A new account copy is uploaded only when this endpoint was already marked as kept in the
  // account.
  if (!copied_ids(*state, *id).empty()) {
    auto upload = upload_account_copy(state, *id);
    auto uploaded = co_await std::move(upload);
    // A failed upload does not undo the local save: the remote copy is deleted, the in_account
    // flag is cleared, and the answer is still 200, with accountError added.
    if (!uploaded) {
      // Whatever the account holds now is stale: ask for it to go, and say so.
      auto remove = remove_account_copies(state, std::vector<std::string>{*id});
      co_await std::move(remove);
      if (auto off = model.set_in_account(*id, false); !off)
        co_return change_error(500, "invalid_custom_endpoint", std::move(off.error()));
      account_error =
          "Saved on this computer. The copy in your account was turned off: " + uploaded.error().message;
    }
  }
  auto answer = state_answer(state, std::move(account_error));
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> clear_customs(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  // The ids are taken before clear_custom, which empties customs(). Failed remote deletes
  // afterwards are only logged.
  auto ids = copied_ids(*state, std::nullopt);
  if (auto cleared = state->active_model->clear_custom(); !cleared)
    co_return change_error(500, "invalid_custom_endpoint", std::move(cleared.error()));
  auto remove = remove_account_copies(state, std::move(ids));
  co_await std::move(remove);
  auto answer = state_answer(state);
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> choose_source(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  auto body = body_of<bodies::SourceBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  // The refresh is forced only when switching to custom; choosing local changes the source without
  // any backend call.
  if (body->source == am::Source::custom) {
    auto refresh = refresh_custom_access(state, true);
    co_await std::move(refresh);
  }
  auto set = state->active_model->set_source(body->source);
  if (!set) co_return change_error(400, "invalid_source", std::move(set.error()));
  auto answer = state_answer(state);
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> activate_custom(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  std::string id(req.param("id"));
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  auto refresh = refresh_custom_access(state, true);
  co_await std::move(refresh);
  auto used = state->active_model->use_custom(id);
  if (!used) co_return change_error(400, "invalid_custom_endpoint", std::move(used.error()));
  auto answer = state_answer(state);
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> delete_custom(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  std::string id(req.param("id"));
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  // The id is looked up before remove_custom, for the same reason as in clear_customs.
  auto ids = copied_ids(*state, id);
  if (auto removed = state->active_model->remove_custom(id); !removed)
    co_return change_error(500, "invalid_custom_endpoint", std::move(removed.error()));
  auto remove = remove_account_copies(state, std::move(ids));
  co_await std::move(remove);
  auto answer = state_answer(state);
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> custom_models(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  auto body = body_of<bodies::ModelsBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  // Every failure in this handler, including input problems such as a missing address, answers 502
  // with the code endpoint_failed.
  auto failed = [](std::string message) { return api_error(502, "endpoint_failed", std::move(message)); };

  const auto& model = *state->active_model;
  // Only the access status "approved" lets the listing go ahead.
  if (model.custom_access() != "approved") co_return failed(std::string(am::kNeedsAccess));
  auto current = model.custom();
  std::string address;
  // The address comes from the body's normalized baseUrl, else from the current endpoint's
  // base_url, else it is refused. It is then checked by endpoint_allowed, check_endpoint_host and
  // net::check, in that order.
  if (body->base_url) {
    auto normal = am::normalize_base_url(*body->base_url);
    if (!normal) co_return failed(normal.error());
    address = std::move(*normal);
  } else if (current) {
    address = current->base_url;
  } else {
    co_return failed("Enter the endpoint address.");
  }
  if (!model.endpoint_allowed(address)) co_return failed(std::string(am::kNotApproved));
  auto check = am::check_endpoint_host(address);
  auto checked = co_await std::move(check);
  if (!checked) co_return failed(checked.error());

  std::optional<std::string> key;
  // A blank or whitespace-only apiKey counts as absent. Example: "  " falls back to the key stored
  // for this address, if there is one.
  if (body->api_key && !engine_core::text::trim(*body->api_key).empty())
    key = *body->api_key;
  else
    key = model.key_for(address);
  if (auto allowed = engine_core::net::check(address, "Model endpoint"); !allowed)
    co_return failed(allowed.error());
  // Protocol comes from the body, else from the current endpoint, else is openai.
  auto protocol = body->protocol ? *body->protocol : current ? current->protocol : am::Protocol::openai;

  // A key with control characters is refused before it is put into a header.
  if (key && am::has_control_character(*key))
    co_return failed("Could not reach the endpoint: " + std::string(am::kKeyControl));
  http::ClientRequest list;
  if (protocol == am::Protocol::anthropic) {
    list.url = engine_core::anthropic::models_url(address);
    list.headers.set("anthropic-version", "2023-06-01");
    if (key) list.headers.set("x-api-key", *key);
  } else {
    list.url = address + "/models";
    if (key) list.headers.set("Authorization", "Bearer " + *key);
  }
  // Only the checked addresses, and no redirect: the key stays with this endpoint.
  auto client = am::endpoint_client(*checked).overall_timeout(kModelListTimeout).build();
  if (!client) co_return failed("Could not reach the endpoint: " + client.error());
  auto send = client->send(std::move(list));
  auto res = co_await std::move(send);
  if (!res) co_return failed("Could not reach the endpoint: " + res.error());
  // Any non-2xx answer from the endpoint is reported with its status.
  if (res->status() < 200 || res->status() > 299)
    co_return failed(
        fmt::format("The endpoint answered HTTP {}. Check the address and the API key.", res->status()));
  auto read = res->read_all(kModelListCap);
  auto text = co_await std::move(read);
  // A read failure is treated the same as a body that is not JSON.
  json listed = text ? http::parse_json(*text) : json(json::value_t::discarded);
  if (listed.is_discarded()) co_return failed("The endpoint did not return a model list.");

  // Only string ids inside a "data" array are kept; other entries are dropped. Example:
  // {"data":[{"id":"a"},{"id":3},"b"]} gives ["a"]. An object without "data" answers 200 with an
  // empty list.
  json models = json::array();
  if (listed.is_object())
    if (auto data = listed.find("data"); data != listed.end() && data->is_array())
      for (const auto& item : *data)
        if (auto id = text_member(item, "id")) models.push_back(*id);
  co_return http::json_response(200, json{{"models", std::move(models)}});
}

// ---- Access and account copies -------------------------------------------------------------

asio::awaitable<http::Response> get_custom_access(std::shared_ptr<api::AppState> state, http::Request req) {
  // This route is never throttled. A 200 is stored and marked as refreshed, which restarts the 600
  // s window; any other status is passed on with the backend's body.
  auto call = backend_call(state, "GET", "/custom-endpoint/access");
  auto answer = co_await std::move(call);
  if (!answer) co_return api_error(502, "backend_unavailable", answer.error());
  if (answer->status != 200) co_return http::json_response(answer_status(answer->status), answer->body);
  state->active_model->set_custom_access(answer->body);
  mark_access_refreshed(*state);
  co_return http::json_response(200, answer->body);
}

asio::awaitable<http::Response> request_custom_access(std::shared_ptr<api::AppState> state,
                                                      http::Request req) {
  auto caller = api::caller_of(req);
  // The body is not read into a record; the decoded JSON is forwarded to the backend unchanged.
  auto body = http::json_body(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  auto call = backend_call(state, "POST", "/custom-endpoint/access", std::move(*body));
  auto answer = co_await std::move(call);
  if (!answer) co_return api_error(502, "backend_unavailable", answer.error());
  unsigned status = answer->status;
  if (status >= 200 && status <= 299) {
    state->active_model->set_custom_access(answer->body);
    co_return http::json_response(200, answer->body);
  }
  const json& b = answer->body;
  // The code is taken from "error", or failing that from an "error" inside a "message" object.
  // Example: {"message":{"error":"access_revoked"}} gives access_revoked.
  auto code = text_member(b, "error");
  if (!code && b.is_object())
    if (auto m = b.find("message"); m != b.end()) code = text_member(*m, "error");
  std::string c = code.value_or("request_failed");
  std::string message;
  // Three known codes get fixed texts; any other code uses the backend's message or the
  // HTTP-status fallback.
  if (c == "access_revoked")
    message = "Your access was revoked. Contact support to appeal.";
  else if (c == "email_unverified")
    message = "Verify your account email first, then send the request.";
  else if (c == "endpoint_revoked")
    message = "Access to this endpoint was revoked. Contact support to appeal.";
  else
    message = text_member(b, "message").value_or(fmt::format("The request failed (HTTP {}).", status));
  // After answer_status the value is at most 999, so the uint16_t cast keeps it.
  co_return api_error(static_cast<std::uint16_t>(answer_status(status)), c, std::move(message));
}

asio::awaitable<http::Response> set_account_copy(std::shared_ptr<api::AppState> state, http::Request req) {
  auto caller = api::caller_of(req);
  std::string id(req.param("id"));
  auto body = body_of<bodies::AccountBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = unless_hub(caller)) co_return std::move(*refused);
  // An unknown id gives 404 before any backend call.
  auto all = state->active_model->customs();
  if (std::ranges::find(all, id, &am::CustomEndpoint::id) == all.end())
    co_return api_error_str(404, "not_found", am::kEndpointGone);

  if (body->on) {
    auto upload = upload_account_copy(state, id);
    auto uploaded = co_await std::move(upload);
    if (!uploaded) {
      const auto& f = uploaded.error();
      // Failure codes map to statuses: endpoint_not_approved gives 409, backend_unavailable gives
      // 502, and any other code, including not_found, gives 400.
      std::uint16_t status = f.code == "endpoint_not_approved" ? 409
                             : f.code == "backend_unavailable" ? 502
                                                               : 400;
      co_return api_error(status, f.code, f.message);
    }
  } else {
    auto call = backend_call(state, "DELETE", "/custom-endpoint/stored/" + id);
    auto answer = co_await std::move(call);
    if (!answer) co_return api_error(502, "backend_unavailable", answer.error());
    unsigned status = answer->status;
    // A 404 from the backend counts as already removed.
    if ((status < 200 || status > 299) && status != 404)
      co_return api_error(
          502, "remove_failed",
          text_member(answer->body, "message").value_or(fmt::format("Zorvelle answered HTTP {}.", status)));
  }
  // The local flag changes only after the backend step succeeded, so any earlier failure leaves it
  // as it was.
  if (auto marked = state->active_model->set_in_account(id, body->on); !marked)
    co_return change_error(500, "invalid_custom_endpoint", std::move(marked.error()));
  auto answer = state_answer(state);
  co_return co_await std::move(answer);
}

}  // namespace zorvelle_engine::llm_api
