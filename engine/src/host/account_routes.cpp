/*
 * Serves the account routes and the browser pages of the sign-in flow over the shared Account
 * object. Each route that changes the account emits an account event with the account's snapshot.
 * sign_in builds the sign-in URL with a callback on this engine's loopback port. The browser then
 * lands on auth_callback, which checks the pending state, exchanges the code, syncs and refreshes
 * the account, and shows an HTML result page built by result_page from escaped text.
 */
#include "host/account_routes.hpp"

#include "host/errors.hpp"

#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/task.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace zorvelle_engine::api {

namespace asio = boost::asio;
using engine_core::account::AccessToken;

namespace {

// Texts of the browser pages; kStopped is the title of every failed sign-in page.
constexpr std::string_view kStopped = "Sign-in stopped";
constexpr std::string_view kIncomplete = "The sign-in answer was incomplete. Start again from Zorvelle Hub.";
constexpr std::string_view kAllSet =
    "You can close this tab. Every Zorvelle app on this computer now uses this account.";

void emit_account(const AppState& state) { state.events.emit("account", state.account.snapshot()); }

// Always status 200, even for a failed sign-in: the page's colour and text carry the outcome, not
// the status.
http::Response page(std::string_view title, std::string_view text, bool success) {
  http::Response res;
  res.status = 200;
  res.headers.set("content-type", "text/html; charset=utf-8");
  res.body = result_page(title, text, success);
  return res;
}

std::string redirect_uri(const AppState& state) {
  return fmt::format("http://127.0.0.1:{}/engine/v1/auth/callback", state.port);
}

std::string welcome(const engine_core::account::Profile& p) {
  // A present but empty name does not fall back to the email; it gives the plain greeting. A
  // two-word name greets by its first word.
  const auto& who = p.name ? p.name : p.email;
  if (!who || who->empty()) return "You're in.";
  auto word = engine_core::text::first_word(*who);
  return fmt::format("You're in, {}.", word ? std::string(*word) : *who);
}

// Runs a refresh and announces the account when it succeeds; failures stay silent.
asio::awaitable<void> background_refresh(std::shared_ptr<AppState> state) {
  auto done = co_await state->account.refresh();
  if (done) emit_account(*state);
}

}  // namespace

// The text is copied byte by byte, so UTF-8 passes through unchanged; the escapes cover text
// placed in element content.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

std::string result_page(std::string_view title, std::string_view text, bool success) {
  // Doubled braces are literal braces for fmt. The placeholders are the card colour, then the
  // escaped title and text. The tab title stays "Zorvelle" whatever title is given.
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Zorvelle</title><style>"
      "body{{margin:0;min-height:100vh;display:grid;place-items:center;background:#0b0c10;color:#f6f1e8;"
      "font-family:system-ui,sans-serif}}"
      ".card{{background:{};color:#101116;border-radius:32px;padding:48px 44px;max-width:440px;margin:16px}}"
      "h1{{font-size:40px;line-height:.95;letter-spacing:-.04em;margin:0 0 14px;font-weight:800}}"
      "p{{margin:0;font-size:16px;line-height:1.55;opacity:.8}}"
      ".dots{{display:flex;gap:6px;margin-bottom:28px}}"
      ".dots i{{width:14px;height:14px;border-radius:50%;background:#101116;opacity:.85}}"
      "</style></head><body><div class=\"card\"><div class=\"dots\"><i></i><i></i><i></i><i></i></div>"
      "<h1>{}</h1><p>{}</p></div></body></html>",
      success ? "#3ee6a8" : "#ff6b81", html_escape(title), html_escape(text));
}

asio::awaitable<http::Response> get_account(std::shared_ptr<AppState> state, http::Request req) {
  // The snapshot is answered at once. A refresh that is due runs as a detached task on the same
  // executor, and its outcome reaches apps only through the account event.
  if (state->account.refresh_due()) {
    auto ex = co_await asio::this_coro::executor;
    io::spawn(ex, background_refresh(state), "account refresh");
  }
  co_return http::json_response(200, state->account.snapshot());
}

asio::awaitable<http::Response> account_token(std::shared_ptr<AppState> state, http::Request req) {
  auto token = co_await state->account.access_token();
  switch (token.kind) {
    case AccessToken::Kind::token:
      co_return http::json_response(
          200, {{"accessToken", token.text}, {"backendUrl", state->account.config().backend_url}});
    case AccessToken::Kind::no_session:
      // The account event goes out before the 401, so listeners get the current snapshot.
      emit_account(*state);
      co_return api_error_str(401, "signed_out", "Sign in to Zorvelle first.");
    case AccessToken::Kind::failed:
      break;
  }
  // Only the failed kind reaches here; its text becomes the 502 message.
  co_return api_error(502, "token_failed", std::move(token.text));
}

asio::awaitable<http::Response> refresh_account(std::shared_ptr<AppState> state, http::Request req) {
  auto done = co_await state->account.refresh();
  // A failed refresh emits no event; the snapshot is answered only after a successful one.
  if (!done) co_return api_error(502, "refresh_failed", std::move(done.error()));
  emit_account(*state);
  co_return http::json_response(200, state->account.snapshot());
}

asio::awaitable<http::Response> sign_in(std::shared_ptr<AppState> state, http::Request req) {
  bool step_up = false;
  // No declared body type means no body: the step-up flag keeps its default.
  if (req.headers.has("content-type")) {
    auto body = http::json_body(req);
    if (!body) co_return std::move(body.error());
    // Errors are plain-text 422s worded like a JSON extractor's. A missing stepUp is allowed, and
    // other members are ignored.
    if (!body->is_object())
      co_return http::Response::text(
          422, "Failed to deserialize the JSON body into the target type: expected an object");
    if (auto it = body->find("stepUp"); it != body->end()) {
      if (!it->is_boolean())
        co_return http::Response::text(
            422, "Failed to deserialize the JSON body into the target type: stepUp: expected a boolean");
      step_up = it->get<bool>();
    }
  }
  // A failure here answers 500 without an event. On success, the event goes out before the browser
  // is even opened.
  auto url = state->account.begin_sign_in_with(redirect_uri(*state), step_up);
  if (!url) co_return api_error(500, "engine_error", std::move(url.error()));
  emit_account(*state);
  co_return http::json_response(200, {{"url", std::move(*url)}});
}

asio::awaitable<http::Response> sign_out(std::shared_ptr<AppState> state, http::Request req) {
  // The event is sent before the error check, so it goes out even when building the logout URL
  // fails.
  auto url =
      state->account.sign_out(fmt::format("http://127.0.0.1:{}/engine/v1/auth/signed-out", state->port));
  emit_account(*state);
  if (!url) co_return api_error(500, "engine_error", std::move(url.error()));
  co_return http::json_response(200, {{"logoutUrl", std::move(*url)}});
}

asio::awaitable<http::Response> auth_callback(std::shared_ptr<AppState> state, http::Request req) {
  // Only these four query fields are taken; a query that cannot be read answers with its own error
  // response.
  auto query = http::query_fields(req, {"code", "state", "error", "error_description"});
  if (!query) co_return std::move(query.error());
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = query->find(key);
    if (it == query->end()) return std::nullopt;
    return it->second;
  };
  auto code = field("code"), st = field("state"), error = field("error");
  auto& account = state->account;

  // A provider error ends the flow. The pending sign-in is failed only when the state matches it,
  // so a callback with another state leaves a sign-in in progress alone.
  if (error) {
    auto message = field("error_description").value_or(*error);
    if (st && account.is_pending(*st)) {
      account.fail_sign_in(message);
      emit_account(*state);
    }
    co_return page(kStopped, message, false);
  }
  // Neither a missing code or state nor a state that is not pending touches the account.
  if (!code || !st) co_return page(kStopped, kIncomplete, false);
  if (!account.is_pending(*st)) co_return page(kStopped, engine_core::account::kLinkExpired, false);

  // From here to the page the engine must not stop for idleness.
  auto job = state->lifecycle->start_job();
  auto fail = [&](std::string message) {
    emit_account(*state);
    account.fail_sign_in(message);
    emit_account(*state);
    return page(kStopped, message, false);
  };
  // If taking the verifier or exchanging the code fails, fail marks the sign-in failed, emits the
  // account event and shows the message.
  auto verifier = account.take_pending(*st);
  if (!verifier) co_return fail(std::move(verifier.error()));
  auto redirect = redirect_uri(*state);
  auto signed_in =
      co_await account.exchange_code(std::move(*code), std::move(*verifier), std::move(redirect));
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  // The greeting is made from the profile before sync takes the sign-in result by move.
  auto title = welcome(signed_in->profile);
  co_await account.sync(std::move(*signed_in));
  // A failed refresh leaves the products as they were; the user is signed in all the same.
  auto refreshed = co_await account.refresh();
  (void)refreshed;
  // One event after sync and refresh carries the final state.
  emit_account(*state);
  co_return page(title, kAllSet, true);
}

// Always the same page; nothing about the account is read or changed.
asio::awaitable<http::Response> signed_out_page(std::shared_ptr<AppState> state, http::Request req) {
  co_return page("Signed out.", "You can close this tab.", true);
}

}  // namespace zorvelle_engine::api
