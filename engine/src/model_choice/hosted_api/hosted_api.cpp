/*
 * Proxies chat requests from apps to the hosted backend and relays the user's purchased-usage
 * choice to billing. proxy_hosted checks the path, the task label, the catalog and the access
 * token, rewrites the JSON body and sends it with the user's bearer token. An answer of status 300
 * or more is turned into an error object by error_message and passed through refused, which emits
 * "hosted.refused" unless the label is "Expert help". A successful answer streams back through a
 * usage meter wrapped in AnswerStream, which holds the lifecycle job until the stream ends, fails
 * or is destroyed. set_usage_choice strictly reads the body, PUTs the choice to billing and emits
 * "hosted.choice" only when the backend accepted it.
 */
#include "model_choice/hosted_api/hosted_api.hpp"

#include "host/errors.hpp"
#include "model_choice/proxied_body.hpp"
#include "model_choice/hosted_catalog.hpp"
#include "usage/usage_api.hpp"

#include <http/json.hpp>
#include <fmt/format.h>
#include <engine_core/model_choice/strict_json.hpp>
#include <engine_core/usage/usage.hpp>
#include <http/client.hpp>
#include <http/extract.hpp>

#include <exception>
#include <stdexcept>

namespace zorvelle_engine::hosted_api {

namespace asio = boost::asio;
using engine_core::account::AccessToken;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;

namespace {

// error_message uses kSignInAgain for every 401, whatever the backend said. The other two messages
// fill in when the backend gave no message: kNotAnswering for status 500 and up, kRefusedRequest
// below that.
constexpr std::string_view kSignInAgain = "Sign in to Zorvelle Hub again to use Zorvelle Models.";
constexpr std::string_view kNotAnswering =
    "Zorvelle Models are not answering right now. Try again in a moment.";
constexpr std::string_view kRefusedRequest = "Zorvelle Models refused this request.";

// Error answers of the backend are short; a longer one is read as empty.
constexpr std::size_t kErrorBodyCap = 1024 * 1024;

// The chat proxy bounds only connecting, so a long streamed answer is not cut off. The usage
// choice bounds the whole exchange instead.
constexpr std::chrono::seconds kConnectBound{20};
constexpr std::chrono::seconds kUsageChoiceBound{20};

std::string backend_base(const api::AppState& state) { return state.account.config().backend_base(); }

// Returns empty when the key is missing or not a string, so a stored empty string and an absent
// key both count as none given.
std::string non_empty_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An absent label appears as JSON null in the refusal event rather than being left out.
json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(); }

http::Response error_answer(ErrorObject error) {
  return http::json_response(error.status, json{{"error", std::move(error.object)}});
}

// 1 to 80 ASCII letters, digits, "-" or "_": the backend files usage under it.
bool valid_task(std::string_view task) {
  // Length is counted in bytes, and any byte outside the ranges fails. For example, "summarize_v2"
  // passes, while "a b" fails on the space and an 81-character name fails on length.
  if (task.empty() || task.size() > 80) return false;
  for (char c : task) {
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '_') return false;
  }
  return true;
}

// A content type worth passing on: visible ASCII and tabs only.
std::string content_type_of(const http::Headers& headers) {
  auto v = headers.get("content-type");
  // Falls back to application/json when the header is absent or empty, or holds a control or
  // non-ASCII byte. A value such as "text/event-stream; charset=utf-8" is passed through
  // unchanged.
  if (!v || v->empty()) return "application/json";
  for (char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "application/json";
  return std::string(*v);
}

// Only a JSON boolean true opens the catalog. A missing key, the string "true" or the number 1 all
// count as closed.
bool catalog_open(const json& catalog) {
  auto open = catalog.find("open");
  return open != catalog.end() && open->is_boolean() && open->get<bool>();
}

// Entries that are not objects, or have no string id, are skipped, so a malformed catalog simply
// lists nothing.
bool catalog_lists(const json& catalog, std::string_view id) {
  auto models = catalog.find("models");
  if (models == catalog.end() || !models->is_array()) return false;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto mid = m.find("id");
    if (mid != m.end() && mid->is_string() && mid->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

class AnswerStream final : public http::BodyStream {
 public:
  AnswerStream(std::shared_ptr<http::BodyStream> metered, lifecycle::ActivityGuard job)
      : job_(std::move(job)), metered_(std::move(metered)) {}
  // Covers a stream dropped before its end, so the meter and the job are still ended.
  ~AnswerStream() override { end(); }

  // Once end() has run, metered_ is null and every later call returns the end of the stream.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!metered_) co_return std::nullopt;
    std::optional<std::string> chunk;
    std::exception_ptr failed;
    try {
      chunk = co_await metered_->next();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      end();
      std::rethrow_exception(failed);
    }
    // Ending on the last chunk frees the job as soon as the answer is fully read, rather than
    // waiting for destruction.
    if (!chunk) end();
    co_return chunk;
  }

 private:
  // The meter settles before the job counts as over.
  void end() noexcept {
    metered_.reset();
    job_.release();
  }
  lifecycle::ActivityGuard job_;
  std::shared_ptr<http::BodyStream> metered_;
};

// PUT /engine/v1/hosted/usage's body: no choice, or null, leaves it to the account.
struct UsePurchasedBody {
  std::optional<bool> use_purchased;
};

strict::Status read_into(UsePurchasedBody& out, const strict::Node& n) {
  // Only "usePurchased" is known. An absent key leaves use_purchased empty, and a type error comes
  // back as the status.
  if (!n.is_object()) return strict::invalid_type(n, "struct UsePurchasedBody");
  static constexpr std::string_view known[] = {"usePurchased"};
  std::vector<bool> seen;
  return strict::walk(n, known, seen, [&](std::size_t, const strict::Node& v) {
    return strict::read_into(out.use_purchased, v);
  });
}

// The app's choice: true, false, or null when it made none.
std::expected<json, http::Response> use_purchased(const http::Request& req) {
  // JSON syntax is checked first, and json_body's error answer is returned as it is. A well-formed
  // body that fails strict reading gets 422 with the reader's text.
  if (auto body = http::json_body(req); !body) return std::unexpected(std::move(body.error()));
  auto read = strict::read<UsePurchasedBody>(req.body);
  if (!read)
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + read.error()));
  // For example, {"usePurchased": false} yields false, and {} yields null.
  return read->use_purchased ? json(*read->use_purchased) : json();
}

}  // namespace

ErrorObject error_object(std::uint16_t status, std::string_view code, std::string message) {
  return {status, json{{"code", code}, {"message", std::move(message)}}};
}

ErrorObject error_object_str(std::uint16_t status, std::string_view code, std::string_view message) {
  return error_object(status, code, std::string(message));
}

ErrorObject error_message(std::uint64_t status, std::string_view body) {
  auto parsed = http::parse_json(body);
  if (parsed.is_discarded()) parsed = nullptr;
  // Statuses outside 100 to 999 are reported as 502; a status of 0, for example, becomes 502.
  std::uint16_t answered = status >= 100 && status <= 999 ? static_cast<std::uint16_t>(status) : 502;
  // The request carried the user's token: a redirect is not followed, and it is no answer.
  if (status >= 300 && status <= 399)
    return {502, json{{"code", "zorvelle_unreachable"},
                      {"message", fmt::format("Zorvelle answered HTTP {}, a redirect, which is not followed.",
                                              status)}}};

  if (parsed.is_object()) {
    auto inner = parsed.find("error");
    // A nested error object with a code passes through untouched, keeping the backend's own
    // message and extra keys.
    if (inner != parsed.end() && inner->is_object() && inner->contains("code")) return {answered, *inner};
  }

  // Otherwise a top-level string "error" serves as the code, else one is derived from the status.
  // For example, status 402 with {"error":"quota","message":"x"} gives code "quota" and message
  // "x", while status 404 with no error key gives "zorvelle_error".
  std::string code = parsed.is_object() ? non_empty_string(parsed, "error") : std::string();
  if (code.empty()) {
    if (status == 401 || status == 403)
      code = "sign_in_required";
    else if (status == 402)
      code = "insufficient_credits";
    else if (status == 429)
      code = "rate_limited";
    else if (status >= 500)
      code = "zorvelle_unavailable";
    else
      code = "zorvelle_error";
  }

  std::string message;
  if (status == 401)
    message = kSignInAgain;
  else if (parsed.is_object())
    message = non_empty_string(parsed, "message");
  if (message.empty()) message = status >= 500 ? kNotAnswering : kRefusedRequest;

  // Whatever else the backend reported (a balance, a limit) reaches the app.
  json object = json::object();
  // For example, {"error":"x","balance":3,"statusCode":402} becomes
  // {"balance":3,"code":"x","message":...}.
  if (parsed.is_object())
    for (const auto& [key, value] : parsed.items())
      if (key != "error" && key != "statusCode" && key != "message") object[key] = value;
  object["code"] = std::move(code);
  object["message"] = std::move(message);
  return {answered, std::move(object)};
}

http::Response refused(const api::AppState& state, std::string_view app, const Labels& labels,
                       std::string_view choice, ErrorObject error) {
  // Expert help asks on the user's behalf; its refusals are its own business.
  if (labels.label != "Expert help")
    state.events.emit_with("hosted.refused", [&] {
      return json{{"app", app},      {"run", text_or_null(labels.run)}, {"task", text_or_null(labels.task)},
                  {"model", choice}, {"status", error.status},          {"error", error.object}};
    });
  return error_answer(std::move(error));
}

std::shared_ptr<http::BodyStream> answer_stream(std::shared_ptr<http::BodyStream> metered,
                                                lifecycle::ActivityGuard job) {
  return std::make_shared<AnswerStream>(std::move(metered), std::move(job));
}

asio::awaitable<http::Response> proxy_hosted(std::shared_ptr<api::AppState> state, std::string app,
                                             Labels labels, Target target, std::string path_tail,
                                             std::string body, OnAccepted on_accepted) {
  // For example, target id "m1" gives "zorvelle:m1". It names the model in refusal events and in
  // the usage meter.
  const std::string choice = "zorvelle:" + target.id;
  auto refuse = [&](std::uint16_t status, std::string_view code, std::string message) {
    return refused(*state, app, labels, choice, error_object(status, code, std::move(message)));
  };

  // These checks come before any network call.
  if (path_tail != "chat/completions")
    co_return refuse(400, "not_supported", "Zorvelle Models answer chat requests only.");
  if (labels.task && !valid_task(*labels.task))
    co_return refuse(400, "invalid_task",
                     "x-engine-task must be 1-80 letters, digits, dashes or underscores.");

  const std::string base = backend_base(*state);
  auto catalog = co_await hosted_catalog::fetch(state->hosted_catalog, *state->clock, base);
  // Open is checked before listing, so a closed catalog refuses with models_not_open even for a
  // listed model.
  if (!catalog_open(catalog))
    co_return refuse(
        409, "models_not_open",
        "Zorvelle Models open soon. Pick a model on this computer or your own endpoint for now.");
  if (!catalog_lists(catalog, target.id))
    co_return refuse(409, "model_unavailable",
                     "The Zorvelle Models model picked for this session is not in the catalog anymore. Pick "
                     "another one.");

  auto token = co_await state->account.access_token();
  if (token.kind == AccessToken::Kind::no_session)
    co_return refuse(401, "sign_in_required", "Sign in to Zorvelle Hub to use Zorvelle Models.");
  if (token.kind == AccessToken::Kind::failed) co_return refuse(502, "sign_in_failed", std::move(token.text));

  // Body errors answer through api_error_str, not refused, so no "hosted.refused" event is emitted
  // for them.
  auto request = http::parse_json(body);
  if (request.is_discarded()) co_return api::api_error_str(400, "invalid_request", "The body must be JSON.");
  if (!request.is_object())
    co_return api::api_error_str(400, "invalid_request", "The body must be a JSON object.");
  // The app cannot choose the model, template arguments or effort: they come only from target.
  // Usage asking and the prompt estimate are taken from this rewritten request.
  request["model"] = target.id;
  request.erase("chat_template_kwargs");
  request.erase("reasoning_effort");
  if (target.effort) request["reasoning_effort"] = *target.effort;
  const bool asked_for_usage = engine_core::usage::ask_for_usage(request);
  const auto estimate = engine_core::usage::prompt_estimate(request);

  // Runs only after every refusal check has passed. The job starts here, so sending and streaming
  // count as activity.
  if (on_accepted) on_accepted();
  auto job = state->lifecycle->start_job();

  // The token is for the backend alone: a redirect is a failure, never followed.
  auto client = http::Client::builder().connect_timeout(kConnectBound).build();
  // Returning here destroys the job guard, so the job ends with the refusal.
  if (!client) co_return refuse(500, "engine_error", std::move(client.error()));

  http::ClientRequest out;
  out.method = "POST";
  out.url = base + "/models/hosted/v1/chat/completions";
  out.headers.set("authorization", "Bearer " + token.text);
  out.headers.set("content-type", "application/json");
  if (labels.task) out.headers.set("x-zorvelle-task", *labels.task);
  out.body = http::dump_json(request);
  auto res = co_await client->send(std::move(out));
  if (!res) co_return refuse(502, "zorvelle_unreachable", "Could not reach Zorvelle Models: " + res.error());

  // Redirects land here too, and error_message maps them to 502 "zorvelle_unreachable". A failed
  // or oversized read leaves the body empty.
  if (res->status() >= 300) {
    auto text = co_await res->read_all(kErrorBodyCap);
    co_return refused(*state, app, labels, choice,
                      error_message(res->status(), text ? std::string_view(*text) : std::string_view()));
  }

  // After the check above, status is below 300 here, and it feeds the tap and the answer.
  const unsigned status = res->status() >= 100 && res->status() <= 999 ? res->status() : 502;
  auto content_type = content_type_of(res->headers());
  engine_core::usage::Tap tap(content_type, static_cast<std::uint16_t>(status), asked_for_usage, estimate);
  tap.hosted = true;
  usage_api::UsageMeter meter(app, choice, std::move(tap), usage_api::Pricing{usage_api::Pricing::Hosted{}},
                              state->usage, state->events);
  meter.run = labels.run;
  meter.label = labels.label;
  meter.task = labels.task;

  http::Response answer;
  answer.status = status;
  answer.headers.set("content-type", std::move(content_type));
  // ProxiedBody gets an empty guard, so only AnswerStream holds the job. The meter wraps the
  // upstream body, and AnswerStream wraps the meter.
  auto upstream =
      std::make_shared<api::ProxiedBody>(std::move(*res), lifecycle::ActivityGuard{}, "hosted answer");
  answer.stream =
      answer_stream(usage_api::metered_stream(std::move(upstream), std::move(meter)), std::move(job));
  co_return answer;
}

asio::awaitable<http::Response> set_usage_choice(std::shared_ptr<api::AppState> state, http::Request req) {
  // The body is checked before the token, so a bad body fails without asking the account.
  auto choice = use_purchased(req);
  if (!choice) co_return std::move(choice.error());

  auto token = co_await state->account.access_token();
  if (token.kind == AccessToken::Kind::no_session)
    co_return api::api_error_str(401, "sign_in_required", "Sign in to Zorvelle Hub first.");
  if (token.kind == AccessToken::Kind::failed)
    co_return api::api_error(502, "sign_in_failed", std::move(token.text));

  auto unreachable = [](std::string_view why) {
    return api::api_error(502, "zorvelle_unreachable", "Could not reach Zorvelle: " + std::string(why));
  };
  // The token is for the backend alone: a redirect is a failure, never followed.
  auto client = http::Client::builder().overall_timeout(kUsageChoiceBound).build();
  if (!client) co_return unreachable(client.error());

  http::ClientRequest out;
  out.method = "PUT";
  out.url = backend_base(*state) + "/billing/hosted/usage";
  out.headers.set("authorization", "Bearer " + token.text);
  out.headers.set("content-type", "application/json");
  out.body = http::dump_json(json{{"usePurchased", *choice}});
  auto res = co_await client->send(std::move(out));
  if (!res) co_return unreachable(res.error());
  // The body is read even on success, within the same cap. A failed read leaves the text empty.
  auto read = co_await res->read_all(kErrorBodyCap);
  std::string text = read ? std::move(*read) : std::string();

  // A redirect that was not followed did not pass the choice on: it is no success either.
  if (res->status() >= 300) co_return error_answer(error_message(res->status(), text));

  // An unparseable success body is answered as JSON null with status 200. The event is emitted
  // only when the status was below 300.
  auto parsed = http::parse_json(text);
  if (parsed.is_discarded()) parsed = nullptr;
  state->events.emit("hosted.choice", json{{"usePurchased", *choice}});
  co_return http::json_response(200, parsed);
}

}  // namespace zorvelle_engine::hosted_api
