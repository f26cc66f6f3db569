/*
 * Downloads the account's signed app registry from the backend, verifies its signature and
 * installs it into the gateway. refresh_registry gets an access token and builds the registry URL
 * from the view's public_client_ids plus any extra ids. It fetches with fetch, which follows
 * redirects only within the starting origin under one overall deadline. It then reads at most 4
 * MiB, parses, verifies with the built-in key and installs. Each failure is a sentence for the
 * user; refresh_and_notify stores that sentence as the registry error and emits gateway.changed.
 */
#include "gateway/gateway_link.hpp"

#include <engine_core/gateway/gateway.hpp>
#include <http/client.hpp>
#include <http/url.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorvelle_engine::gateway_link {

namespace asio = boost::asio;
namespace core = engine_core::gateway;
using Out = std::expected<void, std::string>;

namespace {

constexpr std::size_t kMaxRegistryBytes = 4 * 1024 * 1024;
// Counts requests, not redirects: the tenth response is returned even if it is a 3xx, so at most
// nine redirects are followed.
constexpr std::size_t kMaxHops = 10;

bool same_origin(const http::Url& a, const http::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

// GET with the account's token. A redirect is followed only within the backend's own origin,
// so the token never travels anywhere else; any other 3xx is the answer.
asio::awaitable<http::Result<http::ClientResponse>> fetch(std::string url, std::string token) {
  using Result = http::Result<http::ClientResponse>;
  auto start = http::Url::parse(url);
  if (!start) co_return Result(std::unexpected(start.error()));
  auto client = http::Client::builder().build();
  if (!client) co_return Result(std::unexpected(client.error()));
  // One deadline covers the whole chain; each hop gets only the time that is left.
  auto deadline = std::chrono::steady_clock::now() + kRegistryTimeout;
  http::Url at = *start;
  for (std::size_t hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    http::ClientRequest req;
    req.url = at.href();
    req.headers.set("Authorization", "Bearer " + token);
    // Floored at 1 ms, so a hop started after the deadline still goes out with a positive timeout
    // and ends by timing out.
    req.timeouts.overall = std::max(left, std::chrono::milliseconds(1));
    auto sent = client->send(std::move(req));
    auto res = co_await std::move(sent);
    // A transport error, any status outside 300-399, or the last allowed hop ends the loop with
    // that response as the answer.
    if (!res || res->status() < 300 || res->status() > 399 || hop + 1 >= kMaxHops) co_return res;
    auto location = res->headers().get("location");
    if (!location) co_return res;
    // A relative Location is resolved against the current URL.
    auto next = http::Url::parse(*location, at);
    // Compared with the start URL rather than the previous hop, so every request carrying the
    // token stays on the first origin. An unparseable or foreign Location returns the 3xx itself.
    if (!next || !same_origin(*next, *start)) co_return res;
    at = std::move(*next);
  }
}

}  // namespace

asio::awaitable<Out> refresh_registry(std::shared_ptr<api::AppState> state, std::vector<std::string> extra_ids) {
  auto& gw = *state->gateway;
  auto token = co_await state->account.access_token();
  using Kind = engine_core::account::AccessToken::Kind;
  // Having no session and failing to get a token give different sentences; only the failed case
  // passes on the account's own text.
  if (token.kind == Kind::no_session) co_return Out(std::unexpected("Sign in to Zorvelle Hub to load your apps."));
  if (token.kind == Kind::failed) co_return Out(std::unexpected(token.text));

  auto ids = gw.view().public_client_ids;
  ids.insert(ids.end(), extra_ids.begin(), extra_ids.end());
  auto url = core::registry_url(state->account.config().backend_url, core::public_ids(std::move(ids)));
  auto fetching = fetch(std::move(url), std::move(token.text));
  auto res = co_await std::move(fetching);
  if (!res) co_return Out(std::unexpected(fmt::format("Could not load your apps: {}", res.error())));
  auto status = res->status();
  // A 401 gets its own sentence, because the token was refused and only signing in again helps.
  if (status == 401) co_return Out(std::unexpected("Sign in again to refresh your apps."));
  if (status < 200 || status > 299)
    co_return Out(std::unexpected(fmt::format("Could not load your apps (HTTP {}).", status)));
  auto reading = res->read_all(kMaxRegistryBytes);
  auto body = co_await std::move(reading);
  if (!body) co_return Out(std::unexpected(fmt::format("Could not read your apps: {}", body.error())));
  auto signed_registry = core::parse_signed_registry(*body);
  if (!signed_registry)
    co_return Out(std::unexpected(fmt::format("Could not read your apps: {}", signed_registry.error())));

  // Without a built-in key, verification cannot happen; that case is treated like a refused
  // signature and stored as the registry error too.
  auto key = core::registry_key();
  auto registry = key ? core::verify_registry(*signed_registry, *key)
                      : core::Result<core::Registry>(
                            std::unexpected("This copy of Zorvelle cannot check the app registry's signature."));
  // Only verification failures are stored here. Network, status and parse failures are left to the
  // caller, which sync_registry and refresh_and_notify both store.
  if (!registry) {
    core::set_registry_error(gw, registry.error());
    co_return Out(std::unexpected(registry.error()));
  }
  // The signed form is installed along with the verified registry; install_registry's result is
  // the function's result.
  co_return core::install_registry(gw, *signed_registry, std::move(*registry));
}

asio::awaitable<void> refresh_and_notify(std::shared_ptr<api::AppState> state, std::vector<std::string> extra_ids) {
  auto refreshing = refresh_registry(state, std::move(extra_ids));
  auto done = co_await std::move(refreshing);
  // Success emits nothing here. On failure, the error is stored and gateway.changed is emitted so
  // listeners reload the state.
  if (done) co_return;
  core::set_registry_error(*state->gateway, done.error());
  state->gateway->emit("gateway.changed", nlohmann::json::object());
}

}  // namespace zorvelle_engine::gateway_link
