// The client of the maker's cloud media service: authorised requests, the cloud model list
// and result downloads.
#include "studio/studio_api.hpp"

#include "model_choice/hosted_api/hosted_api.hpp"

#include <http/client.hpp>
#include <http/json.hpp>

#include <fmt/format.h>

#include <charconv>

namespace zorvelle_engine::studio_api {

namespace asio = boost::asio;
using engine_core::account::AccessToken;
using nlohmann::json;

namespace {

// Answers of the service are small; a longer one reads as empty.
constexpr std::size_t kAnswerCap = 4u << 20;
// Cap for reading the model list; unlike a media answer, a failed read of the list is reported as
// an error rather than read as empty.
constexpr std::size_t kModelsCap = 8u << 20;

// True when the value holds no C0 control byte and no DEL, so a CR or LF cannot split the header
// line. Bytes from 0x80 up pass, and so does an empty value. Example: "app\r\nX" fails at the CR.
bool fit_for_header(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Builds a JobFailure from a non-2xx answer. The code is the error object's string "code" member.
// The message is a fixed sentence for the two known codes, else the object's string "message",
// else a fallback. The whole object is kept as the detail.
JobFailure refusal(unsigned status, std::string_view body) {
  auto error = hosted_api::error_message(status, body);
  JobFailure failure;
  auto code = error.object.find("code");
  if (code != error.object.end() && code->is_string()) failure.code = code->get<std::string>();
  auto message = error.object.find("message");
  if (failure.code == "media_not_open")
    failure.message = "Cloud images and videos open soon.";
  else if (failure.code == "insufficient_credits")
    failure.message = "Not enough credits for this. Top up to keep going.";
  else if (message != error.object.end() && message->is_string())
    failure.message = message->get<std::string>();
  else
    failure.message = "Zorvelle refused this job.";
  // Moved only after code and message have been read from it.
  failure.detail = std::move(error.object);
  return failure;
}

// The Content-Length header as a number, or nothing when it is absent or not wholly digits. "12"
// gives 12, while "12 ", "+12" or a value beyond 64 bits give nothing; the download then relies on
// the running cap alone.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
  auto text = headers.get("content-length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (err != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

asio::awaitable<std::expected<json, JobFailure>> media_request(std::shared_ptr<api::AppState> state,
                                                               std::string method, std::string path,
                                                               std::optional<json> body,
                                                               std::optional<std::string> app) {
  using Out = std::expected<json, JobFailure>;
  auto asked = state->account.access_token();
  auto token = co_await std::move(asked);
  // No session gives the sign-in failure with code "sign_in_required" and no detail; a failed
  // token lookup passes its text on as the message.
  if (token.kind == AccessToken::Kind::no_session)
    co_return Out(std::unexpect, JobFailure{"Sign in to Zorvelle Hub to make images and videos.",
                                            "sign_in_required", nullptr});
  if (token.kind == AccessToken::Kind::failed)
    co_return Out(std::unexpect, JobFailure::from_message(std::move(token.text)));

  // The token is the backend's alone: the client follows no redirect with it.
  auto client = http::Client::builder().overall_timeout(state->studio.settings.request_timeout).build();
  if (!client)
    co_return Out(std::unexpect, JobFailure::from_message("Could not reach Zorvelle: " + client.error()));
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = state->account.config().backend_base() + path;
  req.headers.set("Authorization", "Bearer " + token.text);
  // An app id that could end the header line is left out rather than sent.
  if (app && fit_for_header(*app)) req.headers.set("x-zorvelle-app", *app);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    // The replace handler swaps invalid UTF-8 in strings for U+FFFD instead of throwing, so a body
    // with bad text still goes out.
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto send = client->send(std::move(req));
  auto res = co_await std::move(send);
  if (!res)
    co_return Out(std::unexpect, JobFailure::from_message("Could not reach Zorvelle: " + res.error()));
  auto read = res->read_all(kAnswerCap);
  auto text = co_await std::move(read);
  // A failed read leaves the answer empty: a 2xx then yields null, and a refusal is built from an
  // empty body.
  std::string_view answer = text ? std::string_view(*text) : std::string_view();
  if (res->status() >= 200 && res->status() <= 299) {
    auto parsed = http::parse_json(answer);
    // A 2xx whose body is not JSON, including an empty one, comes back as null rather than as a
    // failure, so callers must accept null.
    co_return parsed.is_discarded() ? json(nullptr) : std::move(parsed);
  }
  co_return Out(std::unexpect, refusal(res->status(), answer));
}

asio::awaitable<std::expected<json, std::string>> cloud_models(std::shared_ptr<api::AppState> state) {
  using Out = std::expected<json, std::string>;
  // The cache lock is held only while reading and storing, never across the fetch. Two callers
  // that both find the list stale both fetch, and the later store wins.
  auto& cache = state->studio.models;
  const auto& settings = state->studio.settings;
  {
    auto now = state->clock->steady_now();
    std::lock_guard g(cache.mu);
    if (cache.cached) {
      const auto& [document, at] = *cache.cached;
      // Fresh while younger than models_fresh; a stored time later than now, which the injected
      // clock can give, also counts as fresh. The document is copied out under the lock.
      if (now < at || now - at < settings.models_fresh) co_return Out(document);
    }
  }

  auto client = http::Client::builder().overall_timeout(settings.models_timeout).build();
  if (!client) co_return Out(std::unexpect, "Could not reach Zorvelle: " + client.error());
  auto get = client->get(state->account.config().backend_base() + "/media/models");
  auto res = co_await std::move(get);
  if (!res) co_return Out(std::unexpect, "Could not reach Zorvelle: " + res.error());
  if (res->status() < 200 || res->status() > 299)
    co_return Out(std::unexpect, fmt::format("Could not read the cloud models (HTTP {}).", res->status()));
  auto read = res->read_all(kModelsCap);
  auto text = co_await std::move(read);
  if (!text) co_return Out(std::unexpect, "Could not reach Zorvelle: " + text.error());
  // The depth check runs before parsing, so a deeply nested list is refused without being parsed.
  if (!http::json_nesting_within(*text))
    co_return Out(std::unexpect, std::string("The cloud model list nests too deeply."));
  json document;
  try {
    document = json::parse(*text);
  } catch (const json::exception& e) {
    co_return Out(std::unexpect, e.what());
  }
  {
    // The time is taken after the fetch, so freshness counts from when the list arrived.
    auto now = state->clock->steady_now();
    std::lock_guard g(cache.mu);
    // Only a parsed list is stored. Every failure above returns early and leaves the cache as it
    // was.
    cache.cached.emplace(document, now);
  }
  co_return Out(std::move(document));
}

asio::awaitable<std::expected<std::string, std::string>> download_result(std::string url,
                                                                         std::chrono::milliseconds timeout,
                                                                         std::size_t max_bytes) {
  using Out = std::expected<std::string, std::string>;
  auto failed = [](std::string_view why) {
    return Out(std::unexpect, fmt::format("Could not download the result: {}", why));
  };
  // Built once and returned by both the declared-length check and the running check.
  const Out too_big(std::unexpect, "The result is too big to save.");
  // Result addresses carry no credentials of ours: redirects are followed.
  auto client =
      http::Client::builder().overall_timeout(timeout).redirect(http::RedirectPolicy::unchecked()).build();
  if (!client) co_return failed(client.error());
  auto get = client->get(std::move(url));
  auto res = co_await std::move(get);
  if (!res) co_return failed(res.error());
  if (res->status() < 200 || res->status() > 299)
    co_return Out(std::unexpect, fmt::format("Could not download the result (HTTP {}).", res->status()));
  // A declared length over the limit is refused before any body is read. One within it only sizes
  // the buffer, since the streamed total is still checked.
  auto declared = declared_length(res->headers());
  if (declared && *declared > max_bytes) co_return too_big;

  std::string bytes;
  if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    auto next = res->next();
    auto piece = co_await std::move(next);
    if (!piece) co_return failed(piece.error());
    // An empty optional marks the end of the body; an error at any piece discards what was read.
    if (!*piece) break;
    // Written as a subtraction, which cannot wrap because bytes never grows past max_bytes.
    // Example: max_bytes 10, 7 held and a piece of 4 gives 4 > 3, so the download is refused.
    if ((*piece)->size() > max_bytes - bytes.size()) co_return too_big;
    bytes += **piece;
  }
  co_return Out(std::move(bytes));
}

void credits_header(http::Response& answer, std::string value) {
  answer.headers.set("x-zorvelle-credits", std::move(value));
}

}  // namespace zorvelle_engine::studio_api
