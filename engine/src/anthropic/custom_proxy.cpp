/*
 * Forwards an app's OpenAI-style inference request to a user-configured endpoint once its host
 * passes the address check. proxy_custom_endpoint parses the body, forces the endpoint's model and
 * effort, builds a client pinned to the checked addresses, and moves everything into an Exchange.
 * openai passes the body through with usage requested. anthropic_proxy translates it to the
 * Messages API and translates the answers back, whole or streamed. Both paths start a lifecycle
 * job before sending and wrap successful answers in a usage meter, so usage is counted as the body
 * is read. Every failure becomes an error answer.
 */
#include "anthropic/custom_proxy.hpp"

#include "host/errors.hpp"
#include "model_choice/proxied_body.hpp"
#include "host/engine_log.hpp"
#include "usage/usage_api.hpp"

#include <http/json.hpp>
#include <engine_core/model_choice/address_check.hpp>
#include <engine_core/anthropic/anthropic.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/usage/usage.hpp>
#include <http/client.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
namespace anthropic = engine_core::anthropic;
namespace usage = engine_core::usage;
namespace active_model = engine_core::active_model;
using json = nlohmann::json;

namespace {

// The limit given to read_all wherever a body is read whole: error texts, the 400/422 usage check
// and non-streamed Messages answers.
constexpr std::size_t kWholeAnswerCap = 32 * 1024 * 1024;

// --- Bodies -----------------------------------------------------------------------------

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A key with any control character would break or forge the request's header lines.
bool valid_key(std::string_view key) {
  // Bytes below 0x20 (CR and LF among them) and DEL fail; bytes from 0x80 up pass, and an empty
  // key is valid.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Keeps statuses from 100 to 999 and turns anything else into 502: 204 stays 204, 0 becomes 502.
unsigned answer_status(unsigned status) { return status >= 100 && status <= 999 ? status : 502; }

// The endpoint's content type is passed on only when plain_header_value accepts it; a missing or
// rejected one becomes application/json.
std::string content_type_of(const http::ClientResponse& res) {
  auto ct = res.headers().get("content-type");
  return ct && plain_header_value(*ct) ? std::string(*ct) : std::string("application/json");
}

// `why` is the transport error, the key refusal or the client-build error.
http::Response not_answered(std::string_view why) {
  return api_error(502, "endpoint_error", fmt::format("The custom endpoint did not answer: {}", why));
}

// The whole body as text; one that cannot be read counts as empty.
asio::awaitable<std::string> read_text(http::ClientResponse& res) {
  // Valid UTF-8 is moved out unchanged; anything else goes through lossy_utf8.
  auto all = co_await res.read_all(kWholeAnswerCap);
  if (!all) co_return std::string();
  co_return engine_core::text::valid_utf8(*all) ? std::move(*all) : engine_core::text::lossy_utf8(*all);
}

// The answer carries no `body`; all content comes from the stream.
http::Response with_stream(unsigned status, std::string content_type,
                           std::shared_ptr<http::BodyStream> body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.stream = std::move(body);
  return r;
}

// A Messages API stream, translated into chat-completion chunks as it arrives.
class TranslatedStream final : public http::BodyStream {
 public:
  // Owns the upstream until it ends; the translator keeps its state across chunks.
  TranslatedStream(std::shared_ptr<http::BodyStream> upstream, anthropic::StreamTranslator translator)
      : upstream_(std::move(upstream)), translator_(std::move(translator)) {}

  // Pulls upstream chunks until the translator yields output, so chunks that translate to nothing
  // never reach the caller. When the upstream ends, the stream flushes the translator, traces
  // once, and returns the final output if there is any.
  asio::awaitable<std::optional<std::string>> next() override {
    while (upstream_) {
      auto chunk = co_await upstream_->next();
      if (chunk) {
        auto out = translator_.feed(*chunk);
        if (!out.empty()) co_return out;
        continue;
      }
      // Dropping the upstream first ends the loop, so finish and trace run once even if next is
      // called again; later calls return nullopt at once.
      upstream_.reset();
      auto last = translator_.finish();
      trace();
      if (!last.empty()) co_return last;
    }
    co_return std::nullopt;
  }

 private:
  void trace() const {
    // Unset or non-UTF-8 values log nothing; the value "text" asks the summary for text (true),
    // any other value asks for it without (false).
    const char* value = std::getenv("ZORVELLE_ENGINE_TRACE");
    if (!value || !engine_core::text::valid_utf8(value)) return;
    entry::engine_log(translator_.summary(std::string_view(value) == "text"));
  }

  std::shared_ptr<http::BodyStream> upstream_;
  anthropic::StreamTranslator translator_;
};

// One exchange's inputs, moved by value into openai or anthropic_proxy so the coroutine frame owns
// them across every await.
struct Exchange {
  std::string app;
  std::optional<std::string> run, label, task;
  std::optional<std::string> key;
  std::shared_ptr<AppState> state;
  std::string path;
  active_model::CustomEndpoint endpoint;
  http::Client client;
};

// The meter's model is "custom:" plus the endpoint's model, e.g. "custom:llama3", with Local
// pricing, then priced by model and base URL. The request's run, label and task are copied so the
// usage carries them.
usage_api::UsageMeter meter(const Exchange& x, usage::Tap tap) {
  usage_api::UsageMeter m(x.app, fmt::format("custom:{}", x.endpoint.model), std::move(tap),
                          usage_api::Pricing{usage_api::Pricing::Local{}}, x.state->usage, x.state->events);
  m.run = x.run;
  m.label = x.label;
  m.task = x.task;
  return std::move(m).priced(x.endpoint.model, x.endpoint.base_url);
}

// The key goes into a header only when it is a valid header value; nothing is sent otherwise.
asio::awaitable<http::Result<http::ClientResponse>> send(const Exchange& x, http::ClientRequest req) {
  // The key is checked here, before anything is sent; with no key the request goes out without an
  // auth header.
  if (x.key && !valid_key(*x.key))
    co_return std::unexpected(std::string("the API key is not a valid header value."));
  auto sending = x.client.send(std::move(req));
  co_return co_await std::move(sending);
}

http::ClientRequest openai_request(const Exchange& x, const json& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = x.endpoint.base_url + "/" + x.path;
  req.headers.set("content-type", "application/json");
  if (x.key) req.headers.set("Authorization", "Bearer " + *x.key);
  req.body = dump(body);
  return req;
}

// `original` is copied before ask_for_usage may add usage options, so a retry can send the app's
// body unchanged. The estimate is taken from the amended body.
asio::awaitable<http::Response> openai(Exchange x, json body) {
  const json original = body;
  bool asked = usage::ask_for_usage(body);
  const auto estimate = usage::prompt_estimate(body);

  // The job is started before the first send and later handed to ProxiedBody, so it lasts as long
  // as the streamed answer; an early return destroys it with the frame.
  auto job = x.state->lifecycle->start_job();
  auto first = openai_request(x, body);
  auto sending = send(x, std::move(first));
  auto sent = co_await std::move(sending);
  if (!sent) co_return not_answered(sent.error());
  auto res = std::move(*sent);

  // Only when usage was asked for and the endpoint answered 400 or 422. If the error text does not
  // reject stream_options, the error goes back as is, unmetered and without answer_status.
  // Otherwise the original body is sent once more, and `asked` is cleared for the tap.
  if (asked && (res.status() == 400 || res.status() == 422)) {
    auto status = res.status();
    auto ct = res.headers().get("content-type");
    std::string content_type = ct ? std::string(*ct) : std::string("application/json");
    auto text = co_await read_text(res);
    if (!usage::rejects_stream_options(text)) {
      http::Response r;
      r.status = status;
      // An unacceptable content type is left out rather than replaced.
      if (plain_header_value(content_type)) r.headers.set("content-type", content_type);
      r.body = std::move(text);
      co_return r;
    }
    asked = false;
    auto retry = openai_request(x, original);
    auto resending = send(x, std::move(retry));
    auto again = co_await std::move(resending);
    if (!again) co_return not_answered(again.error());
    res = std::move(*again);
  }

  auto status = answer_status(res.status());
  auto content_type = content_type_of(res);
  // The status is clamped first, so the tap and the answer report the same status.
  usage::Tap tap(content_type, static_cast<std::uint16_t>(status), asked, estimate);
  auto m = meter(x, std::move(tap));
  // ProxiedBody takes the response and the job; "custom endpoint" is the text it is labeled with.
  auto upstream = std::make_shared<ProxiedBody>(std::move(res), std::move(job), "custom endpoint");
  co_return with_stream(status, content_type, usage_api::metered_stream(std::move(upstream), std::move(m)));
}

// Only chat/completions translates to the Messages API; any other path gets 404 before anything is
// sent.
asio::awaitable<http::Response> anthropic_proxy(Exchange x, json body) {
  if (x.path != "chat/completions")
    co_return api_error_str(404, "not_supported",
                            "This endpoint uses the Anthropic Messages API, which only has chat. Use "
                            "/v1/chat/completions.");
  // Only a JSON true counts: "stream": "true" or 1 gives a whole answer, and so does a non-object
  // body.
  const bool stream = body.is_object() && body.value("stream", json()) == json(true);
  bool include_usage = false;
  // include_usage is likewise true only for a literal true inside an object stream_options.
  if (body.is_object())
    if (auto so = body.find("stream_options"); so != body.end() && so->is_object())
      include_usage = so->value("include_usage", json()) == json(true);

  std::optional<std::string_view> effort;
  if (x.endpoint.effort) effort = *x.endpoint.effort;
  // The translation uses the endpoint's model and effort; a body it cannot translate gets 400 with
  // its reason.
  auto request = anthropic::to_request(body, x.endpoint.model, effort);
  if (!request) co_return api_error(400, "invalid_request", request.error());
  const auto estimate = usage::prompt_estimate(body);
  // Taken from the app's body and applied both to the whole answer and to the stream translator.
  const bool restore = anthropic::restores_tool_stop(body);

  http::ClientRequest req;
  req.method = "POST";
  req.url = anthropic::messages_url(x.endpoint.base_url);
  // A fixed API version header; the key goes in x-api-key, not as Bearer.
  req.headers.set("anthropic-version", "2023-06-01");
  req.headers.set("content-type", "application/json");
  if (x.key) req.headers.set("x-api-key", *x.key);
  req.body = dump(*request);

  auto job = x.state->lifecycle->start_job();
  auto sending = send(x, std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent) co_return not_answered(sent.error());
  auto res = std::move(*sent);

  // Any non-2xx answer is rewritten into the chat-completion error shape by to_error, with the
  // status clamped by answer_status, and it is not metered.
  if (res.status() < 200 || res.status() > 299) {
    auto status = res.status();
    auto text = co_await read_text(res);
    auto error = anthropic::to_error(static_cast<std::uint16_t>(status), text);
    co_return http::Response::json(answer_status(status), dump(error));
  }

  // A whole answer that cannot be read or parsed as JSON gets 502.
  if (!stream) {
    auto all = co_await res.read_all(kWholeAnswerCap);
    auto answer = all ? http::parse_json(*all) : json(json::value_t::discarded);
    if (answer.is_discarded())
      co_return api_error_str(502, "endpoint_error", "The endpoint did not return a Messages API answer.");
    auto completion = anthropic::to_completion(answer, x.endpoint.model, restore);
    // The upstream body has been read whole here, so no ProxiedBody holds the job as it does on
    // the streamed path.
    job.release();
    usage::Tap tap("application/json", 200, false, estimate);
    auto m = meter(x, std::move(tap));
    auto whole = http::whole_body(dump(completion));
    co_return with_stream(200, "application/json", usage_api::metered_stream(std::move(whole), std::move(m)));
  }

  anthropic::StreamTranslator translator(x.endpoint.model);
  translator.restore_tool_stop = restore;
  auto upstream = std::make_shared<ProxiedBody>(std::move(res), std::move(job), "custom endpoint");
  auto translated = std::make_shared<TranslatedStream>(std::move(upstream), std::move(translator));
  // The tap's third argument is true when the app's body did not ask for usage chunks.
  usage::Tap tap("text/event-stream", 200, !include_usage, estimate);
  auto m = meter(x, std::move(tap));
  co_return with_stream(200, "text/event-stream",
                        usage_api::metered_stream(std::move(translated), std::move(m)));
}

}  // namespace

// The host check runs before the body is parsed; a refused host gets 403 with the check's reason.
asio::awaitable<http::Response> proxy_custom_endpoint(
    std::string app, std::optional<std::string> run, std::optional<std::string> label,
    std::optional<std::string> task, std::optional<std::string> key, std::shared_ptr<AppState> state,
    std::string path, active_model::CustomEndpoint endpoint, std::string body) {
  auto checking = active_model::check_endpoint_host(endpoint.base_url);
  auto checked = co_await std::move(checking);
  if (!checked) co_return api_error(403, "endpoint_not_allowed", checked.error());

  auto value = http::parse_json(body);
  if (value.is_discarded()) co_return api_error_str(400, "invalid_request", "The body must be JSON.");
  const bool anthropic_api = endpoint.protocol == active_model::Protocol::anthropic;
  // For object bodies the model is forced, chat_template_kwargs and reasoning_effort are removed,
  // and the endpoint's effort is written back only for OpenAI protocol; the Anthropic path passes
  // effort to to_request instead. Non-object JSON passes through unchanged.
  if (value.is_object()) {
    value["model"] = endpoint.model;
    value.erase("chat_template_kwargs");
    value.erase("reasoning_effort");
    if (endpoint.effort && !anthropic_api) value["reasoning_effort"] = *endpoint.effort;
  }

  // Connects only to the addresses the check accepted and follows no redirect, which
  // would carry the key wherever the endpoint points.
  auto client = active_model::endpoint_client(*checked).build();
  // A client that cannot be built gets 502 with its error.
  if (!client) co_return not_answered(client.error());

  // Aggregate initialization: the order here must match Exchange's member order.
  Exchange x{std::move(app),   std::move(run),  std::move(label),    std::move(task),   std::move(key),
             std::move(state), std::move(path), std::move(endpoint), std::move(*client)};
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  auto answer = anthropic_api ? anthropic_proxy(std::move(x), std::move(value))
                              : openai(std::move(x), std::move(value));
  co_return co_await std::move(answer);
}

}  // namespace zorvelle_engine::api
