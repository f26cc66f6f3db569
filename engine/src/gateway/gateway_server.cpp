#include "gateway/gateway_server.hpp"
#include "host/engine_log.hpp"
#include "host/test_seams.hpp"

#include <engine_core/gateway/consent.hpp>

#include <engine_core/host/paths.hpp>

#include <engine_core/common/text.hpp>
#include <http/json.hpp>
#include <http/server.hpp>
#include <io/task.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace zorvelle_engine::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::api_error;
using core::visible_ascii;
using nlohmann::json;

namespace {

// Whatever port the gateway listens on, browsers are sent to the one users know.
constexpr std::string_view kInvalidHost = "Use http://127.0.0.1:48488 to reach Zorvelle.";
// The 404 text names only the OpenAI-style routes, though route also answers GET / and the two
// /auth routes.
constexpr std::string_view kNoRoute =
    "Zorvelle offers only /v1/models, /v1/chat/completions and /v1/images/generations.";

// No control character but tab, no DEL: what may go back out as a header value.
bool header_value_ok(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Checked byte by byte, so UTF-8 bytes (0x80 and above) pass. Only C0 controls other than tab,
    // and DEL, are refused; a value with CR or LF fails.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Compact output without ASCII escaping; invalid UTF-8 in strings is replaced instead of making
// dump throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The request's origin: trailing slashes stripped; missing, not visible ASCII, empty or
// "null" count as none.
std::optional<std::string> request_origin(const http::Headers& headers) {
  auto value = headers.get("origin");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view o = *value;
  while (o.ends_with('/')) o.remove_suffix(1);
  if (o.empty() || o == "null") return std::nullopt;
  return std::string(o);
}

bool host_ok(const http::Headers& headers, std::uint16_t port) {
  auto host = headers.get("host");
  if (!host || !visible_ascii(*host)) return false;
  auto lower = engine_core::text::ascii_lower(*host);
  return lower == fmt::format("127.0.0.1:{}", port) || lower == fmt::format("localhost:{}", port);
}

bool listed_origin(core::Gateway& gw, const std::string& origin) {
  auto locked = gw.lock();
  // Without an installed registry, no origin is allowed. Otherwise the match is an exact string
  // match against every origin of every app.
  if (!locked->registry) return false;
  for (const auto& app : locked->registry->apps)
    for (const auto& o : app.origins)
      if (o == origin) return true;
  return false;
}

// Whether an answer gets CORS headers depends on the origin, with or without one: caches
// must key every answer by it.
http::Response with_cors(http::Response res, const std::optional<std::string>& allowed) {
  // An origin with control characters is never echoed back. Vary is set even when no CORS header
  // is added.
  if (allowed && header_value_ok(*allowed)) res.headers.set("access-control-allow-origin", *allowed);
  res.headers.set("vary", "Origin");
  return res;
}

// Headers a browser page may send besides the two the API reads: the official OpenAI
// library's own (its platform and retry details, its organisation and project, its
// idempotency key), and the plain ones some browsers list. The gateway reads none of them.
bool harmless_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "authorization", "content-type",        "accept",         "accept-language", "content-language",
      "user-agent",    "openai-organization", "openai-project", "openai-beta",     "idempotency-key"};
  // A name must be only lowercase letters, digits and hyphens. allowed_headers lowercases it
  // first, so "X-Stainless-Lang" passes as "x-stainless-lang".
  bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  return plain && (name.starts_with("x-stainless-") || std::ranges::find(kNames, name) != std::end(kNames));
}

// The preflight's allowed headers: those asked for when each is harmless, so that pages using
// the OpenAI library work; the API's own two otherwise, which the browser then refuses.
std::string allowed_headers(const http::Headers& headers) {
  const std::string own = "authorization, content-type";
  auto asked = headers.get("access-control-request-headers");
  if (!asked) return own;
  std::string out;
  std::string_view rest = *asked;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto name = engine_core::text::ascii_lower(engine_core::text::trim(rest.substr(0, comma)));
    // substr(0, npos) takes the rest and npos ends the loop. Empty names from ",," or a trailing
    // comma are skipped. For example, "Content-Type, X-Stainless-OS" becomes "content-type,
    // x-stainless-os".
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name.empty()) continue;
    // A single header that is not harmless makes the whole answer the API's own two, rather than a
    // partial list.
    if (!harmless_header(name)) return own;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? own : out;
}

// The answer body of a chat call: the relay's chunks as they come. The call guard lives
// here, so the call is released when the body ends or the client goes away.
class ReplyStream final : public http::BodyStream {
 public:
  ReplyStream(core::ReplyReceiver receiver, core::CallGuard guard)
      : receiver_(std::move(receiver)), guard_(std::move(guard)) {}

  // Empty chunks and any later head are skipped. A closed channel (no reply) or Done finishes the
  // guard and ends the body.
  asio::awaitable<std::optional<std::string>> next() override {
    for (;;) {
      auto reply = co_await receiver_.recv();
      if (!reply || reply->kind == core::ChatReply::Kind::Done) {
        guard_.finish();
        co_return std::nullopt;
      }
      switch (reply->kind) {
        case core::ChatReply::Kind::Chunk:
          if (reply->bytes.empty()) continue;
          co_return std::move(reply->bytes);
        case core::ChatReply::Kind::Error:
          // The head is out: cutting the connection is how the client learns of it.
          guard_.finish();
          throw std::runtime_error("gateway: chat relay failed: " + reply->message);
        default:
          continue;  // a further head changes nothing
      }
    }
  }

 private:
  // Yields the relay's replies after chat has already consumed the first one, the head.
  core::ReplyReceiver receiver_;
  core::CallGuard guard_;
};

void publish_activity(core::Gateway& gw, const core::RegistryApp& app) {
  // Sent for each accepted chat and image call, after its call slot is taken.
  gw.emit_with("gateway.activity", [&app] {
    return json{{"clientId", app.client_id},
                {"name", app.name},
                {"text", fmt::format("{} is using your AI", app.name)}};
  });
}

asio::awaitable<http::Response> list_models(const std::shared_ptr<core::Gateway>& gw,
                                            const http::Request& req,
                                            const std::optional<std::string>& origin) {
  // Passes no scope name, while chat and images pass their own.
  auto ok = core::check_bearer(gw, req.headers, origin, std::nullopt);
  if (!ok) co_return std::move(ok.error());
  // A single fixed model with created 0: apps see one model id, and chat erases any model they
  // send.
  json model{{"id", "zorvelle"}, {"object", "model"}, {"created", 0}, {"owned_by", "zorvelle"}};
  co_return http::Response::json(200, dump(json{{"object", "list"}, {"data", json::array({model})}}));
}

// A non-negative integer field above the limit.
std::optional<http::Response> over_limit(const json& body, std::string_view field, std::uint64_t limit,
                                         const core::RegistryApp& app) {
  auto it = body.find(field);
  // A missing field, or a negative, fractional or non-numeric value, is left alone; only an
  // unsigned integer is compared.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  if (value <= limit) return std::nullopt;
  return api_error(
      400, "max_tokens_exceeded",
      fmt::format("{} is {}, but {} allows at most {} tokens per answer. Ask for less, or raise the "
                  "limit on the app page in your Zorvelle account.",
                  field, value, app.name, limit));
}

asio::awaitable<http::Response> chat(const std::shared_ptr<core::Gateway>& gw, const http::Request& req,
                                     const std::optional<std::string>& origin) {
  auto ok = core::check_bearer(gw, req.headers, origin, "chat");
  if (!ok) co_return std::move(ok.error());
  const auto& app = ok->app;
  const auto& limits = ok->limits;

  json body = http::parse_json(req.body);
  if (!body.is_object()) co_return api_error(400, "invalid_request", "The body must be a JSON object.");
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty())
    co_return api_error(400, "invalid_request", "messages must be a non-empty array.");
  // The limit applies to the compact JSON of the messages array, so keys, quotes and punctuation
  // count too. For example, [{"role":"user","content":"hi"}] is 32 characters.
  if (char_count(dump(*messages)) > limits.max_input_chars)
    co_return api_error(400, "context_length_exceeded",
                        fmt::format("The messages are longer than {} characters.", limits.max_input_chars));
  body.erase("model");  // connected apps get the model the engine picks

  auto limit = limits.max_output_ceiling;
  // The answer limit is the smaller of the tier's ceiling and the app's own; a ceiling of 8192 and
  // an app limit of 1000 give 1000.
  if (app.max_output_tokens) limit = std::min(limit, *app.max_output_tokens);
  for (std::string_view field : {"max_tokens", "max_completion_tokens"})
    if (auto refused = over_limit(body, field, limit, app)) co_return std::move(*refused);
  // Only when the app has its own limit and the body names neither field is max_tokens filled in,
  // so the limit is always sent explicitly.
  if (app.max_output_tokens && !body.contains("max_tokens") && !body.contains("max_completion_tokens"))
    body["max_tokens"] = limit;
  auto stream_it = body.find("stream");
  // Only a JSON true streams; the string "true" or the number 1 does not.
  bool streaming = stream_it != body.end() && stream_it->is_boolean() && stream_it->get<bool>();

  // Takes one of the app's concurrent_chat slots, and its error answer is returned as is. From
  // here on, every path must finish the guard or hand it to the stream.
  auto call = core::open_call(gw, app.client_id, limits.concurrent_chat);
  if (!call) co_return std::move(call.error());
  auto& guard = call->guard;
  auto receiver = std::move(call->receiver);
  auto ex = co_await asio::this_coro::executor;
  {
    // Only the relay (or the table) may hold a sender, so the channel closes when they let go.
    auto sender = std::move(call->sender);
    // With a chat hook, the relay runs in-process and its task is kept in tasks under the request
    // id. Otherwise the request goes out as a gateway.chat event carrying that id.
    if (auto hook = gw->chat_hook()) {
      auto task = (*hook)(ex, app.client_id, app.name, body, std::move(sender));
      gw->lock()->tasks.insert_or_assign(guard.request_id(), std::move(task));
    } else {
      gw->emit_with("gateway.chat", [&] {
        return json{{"requestId", guard.request_id()},
                    {"clientId", app.client_id},
                    {"body", body},
                    {"stream", streaming}};
      });
    }
  }
  publish_activity(*gw, app);

  asio::steady_timer timer(ex, gw->timing().first_reply);
  // Waits for the first reply or the first_reply timer, whichever comes first; the || operator
  // cancels the other. Index 1 means the timer won.
  auto first = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return api_error(504, "llm_timeout", "The model did not start answering in time.");
  auto reply = std::move(std::get<0>(first));
  // The first reply must be a head carrying status and content type. A closed channel, a chunk or
  // Done before any head means there is no usable answer.
  if (!reply || reply->kind == core::ChatReply::Kind::Chunk || reply->kind == core::ChatReply::Kind::Done) {
    guard.finish();
    co_return api_error(502, "llm_unavailable", "The model did not answer.");
  }
  if (reply->kind == core::ChatReply::Kind::Error) {
    guard.finish();
    co_return api_error(503, reply->code.value_or("llm_unavailable"), std::move(reply->message));
  }
  http::Response res;
  // A status outside 100-999, such as 0 or 1000, becomes 502.
  res.status = reply->status >= 100 && reply->status <= 999 ? reply->status : 502;
  // A relay content type with control characters is dropped, leaving none. Without one, the type
  // follows the stream flag.
  if (reply->content_type) {
    if (header_value_ok(*reply->content_type)) res.headers.set("content-type", *reply->content_type);
  } else {
    res.headers.set("content-type", streaming ? "text/event-stream" : "application/json");
  }
  res.headers.set("cache-control", "no-cache");
  // The receiver and guard move into the body stream, which yields the remaining chunks and
  // finishes the guard when it ends.
  res.stream = std::make_shared<ReplyStream>(std::move(receiver), std::move(guard));
  co_return res;
}

// Only the fields the images route checks; parse_image_body ignores any other keys.
struct ImageBody {
  std::string prompt;
  std::optional<std::string> size;
  std::optional<std::uint32_t> n;
  std::optional<std::string> response_format;
};

// Returns nothing for a non-object body or a field of the wrong type. Null counts as absent for
// size, response_format and n, but a null prompt is refused; a missing prompt stays empty and
// fails the later check.
std::optional<ImageBody> parse_image_body(std::string_view text) {
  json j = http::parse_json(text);
  if (!j.is_object()) return std::nullopt;
  ImageBody out;
  auto optional_text = [&](std::string_view key, std::optional<std::string>& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("prompt"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    out.prompt = it->get<std::string>();
  }
  if (!optional_text("size", out.size) || !optional_text("response_format", out.response_format))
    return std::nullopt;
  if (auto it = j.find("n"); it != j.end() && !it->is_null()) {
    // n must fit in 32 bits, so 4294967296 is refused rather than wrapped to 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
    out.n = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return out;
}

unsigned image_failure_status(std::string_view code) {
  // For example, "daily_quota_exceeded" gives 429, and unknown codes give 502.
  if (code.ends_with("quota_exceeded")) return 429;
  if (code == "sign_in_required" || code == "image_unavailable") return 503;
  return 502;
}

asio::awaitable<http::Response> images(const std::shared_ptr<core::Gateway>& gw, const http::Request& req,
                                       const std::optional<std::string>& origin) {
  auto ok = core::check_bearer(gw, req.headers, origin, "images");
  if (!ok) co_return std::move(ok.error());
  const auto& app = ok->app;
  const auto& limits = ok->limits;

  auto body = parse_image_body(req.body);
  if (!body) co_return api_error(400, "invalid_request", "Send prompt (and optionally size) as JSON.");
  // Whitespace-only prompts are refused, and the 4000 limit counts UTF-8 characters.
  if (engine_core::text::trim(body->prompt).empty() || char_count(body->prompt) > 4000)
    co_return api_error(400, "invalid_request", "prompt is required (at most 4000 characters).");
  // n counts as 1 when absent.
  if (body->n.value_or(1) > limits.images_per_request)
    co_return api_error(400, "invalid_request",
                        fmt::format("n must be at most {}.", limits.images_per_request));
  if (body->response_format && *body->response_format != "b64_json")
    co_return api_error(400, "invalid_request", "Only response_format \"b64_json\" is supported.");
  auto size = core::image_size(body->size);
  if (!size) co_return api_error(400, "invalid_request", "size must look like 1024x1024.");
  auto hook = gw->image_hook();
  if (!hook)
    co_return api_error(503, "image_unavailable", "Images are not available on this computer right now.");

  auto call = core::open_call(gw, app.client_id, limits.concurrent_images);
  if (!call) co_return std::move(call.error());
  auto& guard = call->guard;
  { auto drop = std::move(call->sender); }
  publish_activity(*gw, app);

  asio::steady_timer timer(co_await asio::this_coro::executor, gw->timing().image_wait);
  // The hook's by-value arguments stay out of the co_await (see serve).
  auto making = (*hook)(app.name, body->prompt, size->first, size->second);
  // The hook's result races the image_wait timer. The guard is finished on either outcome, before
  // the answer is built.
  auto outcome = co_await (std::move(making) || timer.async_wait(asio::use_awaitable));
  guard.finish();
  if (outcome.index() == 1) co_return api_error(504, "image_timeout", "The image took too long.");
  auto& image = std::get<0>(outcome);
  if (!image)
    co_return api_error(image_failure_status(image.error().code), image.error().code, image.error().message);
  // now_ms divided by 1000, clamped to 0 when negative.
  auto created = gw->now_ms() / 1000;
  co_return http::Response::json(200, dump(json{{"created", created < 0 ? 0 : created},
                                                {"data", json::array({json{{"b64_json", *image}}})}}));
}

asio::awaitable<http::Response> route(const std::shared_ptr<core::Gateway>& gw, const http::Request& req,
                                      const std::optional<std::string>& origin) {
  // Method and path must match exactly, so GET /v1/chat/completions falls through to the 404.
  if (req.method == "GET" && req.path == "/")
    co_return http::Response::json(200, dump(json{{"name", "Zorvelle local API"}, {"docs", gw->docs_url()}}));
  if (req.method == "GET" && req.path == "/v1/models") co_return co_await list_models(gw, req, origin);
  if (req.method == "POST" && req.path == "/v1/chat/completions") co_return co_await chat(gw, req, origin);
  if (req.method == "POST" && req.path == "/v1/images/generations")
    co_return co_await images(gw, req, origin);
  if (req.method == "POST" && req.path == "/auth/request") {
    // Both /auth routes get the origin (possibly none) and the raw body and decide for themselves.
    // request_connection is awaited, while token answers at once.
    auto asked = core::request_connection(gw, origin, req.body);
    co_return co_await std::move(asked);
  }
  if (req.method == "POST" && req.path == "/auth/token") co_return core::token(*gw, origin, req.body);
  co_return api_error(404, "not_found", std::string(kNoRoute));
}

void set_status(core::Gateway& gw, std::optional<std::string> error, bool running) {
  {
    // Error and running change together under the lock, and the event is emitted after the lock is
    // released.
    auto locked = gw.lock();
    locked->error = std::move(error);
    locked->running = running;
  }
  gw.emit("gateway.changed", json::object());
}

}  // namespace

asio::awaitable<http::Response> handle(std::shared_ptr<core::Gateway> gw, http::Request req) {
  // Checked before anything else, preflights included, so a request with another Host gets 421
  // without CORS headers.
  if (!host_ok(req.headers, gw->port())) co_return api_error(421, "invalid_host", std::string(kInvalidHost));
  std::optional<std::string> allowed;
  auto origin = request_origin(req.headers);
  // allowed holds the origin only when an installed app lists it. route gets the origin either way
  // for its own checks.
  if (origin && listed_origin(*gw, *origin)) allowed = origin;

  if (req.method == "OPTIONS") {
    // Preflights from unlisted or absent origins get a bare 403.
    if (!allowed) co_return http::Response::empty(403);
    auto res = http::Response::empty(204);
    res.headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
    res.headers.set("access-control-allow-headers", allowed_headers(req.headers));
    res.headers.set("access-control-max-age", "600");
    co_return with_cors(std::move(res), allowed);
  }
  // A body is read only when the request offers a reader, and any read failure is answered as 413.
  if (req.read_body) {
    auto body = co_await req.read_body(kMaxBody);
    if (!body)
      co_return with_cors(api_error(413, "request_too_large", "The request body is too large."), allowed);
    req.body = std::move(*body);
  }
  co_return with_cors(co_await route(gw, req, origin), allowed);
}

asio::awaitable<void> serve(std::shared_ptr<core::Gateway> gw) {
  auto ex = co_await asio::this_coro::executor;
  // Started under the gateway lock, and a spawn onto the strand its starter runs on may begin
  // at once: step aside before taking the lock.
  co_await asio::post(ex, asio::use_awaitable);
  asio::steady_timer retry(ex);
  const http::Handler handler = [gw](http::Request req) { return handle(gw, std::move(req)); };
  // A failed bind records the port-in-use text and retries after bind_retry. A successful bind
  // serves until serve ends, records the failure with running false, and ends the task without
  // binding again.
  for (;;) {
    auto listener = http::Listener::bind(ex, "127.0.0.1", gw->port());
    if (listener) {
      set_status(*gw, std::nullopt, true);
      // g++ 12 destroys an owning temporary of a co_await expression twice when the frame is
      // destroyed at that suspension (runtime shutdown): the call and its by-value argument
      // stay out of the co_await.
      auto serving = listener->serve(handler);
      auto failure = co_await std::move(serving);
      set_status(*gw, "Local API stopped: " + failure, false);
      co_return;
    }
    auto text = fmt::format(
        "Port {} is in use. If the old Zorvelle app is open with Connected apps on, it serves your apps "
        "until you "
        "close it.",
        gw->port());
    bool changed = false;
    {
      auto locked = gw->lock();
      // The event is emitted only when the text changes, so repeated retries on a busy port don't
      // announce the same error again.
      changed = locked->error != text;
      locked->error = std::move(text);
    }
    if (changed) gw->emit("gateway.changed", json::object());
    retry.expires_after(gw->timing().bind_retry);
    co_await retry.async_wait(asio::use_awaitable);
  }
}

std::shared_ptr<core::Gateway> make_gateway(const engine_core::events::EventBus& events,
                                            const engine_core::account::AuthConfig& config) {
  core::Gateway::Options options;
  // Test seams may override the port; otherwise the default in Options applies.
  if (auto port = test_seams::get().gateway_port) options.port = *port;
  options.log = entry::engine_log;
  // Answered by GET / on the gateway server.
  options.docs_url = config.portal_url + "/apps";
  // Lets the gateway ask whether anyone wants an event kind.
  options.listened = [events](std::string_view kind) { return events.wants(kind); };
  return std::make_shared<core::Gateway>(
      engine_core::paths::home() / "apps",
      [events](std::string_view kind, json data) { events.emit(kind, std::move(data)); }, std::move(options));
}

void start(const std::shared_ptr<core::Gateway>& gw, core::GatewayState& state,
           const asio::any_io_executor& ex) {
  if (state.server) return;  // only a stop clears it, also for a task that ended
  // Called with the lock held, both from set_enabled and from load_state; the spawned task's
  // handle is kept in state.server.
  state.server = io::spawn(ex, serve(gw), "gateway server");
}

void load_state(const std::shared_ptr<core::Gateway>& gw, const asio::any_io_executor& ex) {
  // The lock is held across loading and starting, which is why serve first posts itself before
  // touching the gateway.
  auto locked = gw->lock();
  core::load_files(*gw, locked.state);
  if (locked->enabled) start(gw, locked.state, ex);
}

void shutdown(core::Gateway& gw) {
  auto locked = gw.lock();
  // Stops under the lock, the same way set_enabled switches off.
  core::stop(locked.state);
}

}  // namespace zorvelle_engine::gateway
