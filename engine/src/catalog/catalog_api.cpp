/*
 * Keeps the model catalog current from the release server and serves it. refresh downloads the
 * signed file within a time bound and size limit, and hands the bytes to the store's apply in a
 * blocking job. It then records the attempt, logs, and emits "catalog.changed" when a new version
 * is installed. refresh_task repeats refresh after a first delay and then every interval, but only
 * when the store has a key. post_refresh lets the hub app start a check, and get_catalog returns
 * the current catalog with its status.
 */
#include "catalog/catalog_api.hpp"

#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/engine_log.hpp"
#include "host/test_seams.hpp"

#include <engine_core/runtime/release.hpp>
#include <engine_core/common/time.hpp>
#include <http/extract.hpp>
#include <http/status.hpp>
#include <io/blocking.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace zorvelle_engine::catalog_api {

namespace asio = boost::asio;
namespace catalog = engine_core::catalog;
using catalog::ApplyOutcome;
using catalog::Result;

namespace {

// This base is used unless a test seam names another server.
constexpr std::string_view kReleaseServer = "https://releases.zorvelle.com";
constexpr std::string_view kTooLarge = "The catalog file is too large.";

// A Content-Length that announces more than the limit; a malformed one is left to the reader.
bool announces_too_much(const http::Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == value->data() + value->size() && n > catalog::kMaxFileBytes;
}

// Downloads the signed file within the bound and the size limit: its bytes, or the failure.
asio::awaitable<Result<std::string>> download(const http::Client& client, const Settings& settings) {
  http::ClientRequest request;
  request.url = settings.url;
  // The whole request, body included, is bounded by settings.request_bound.
  request.timeouts.overall = settings.request_bound;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected("Could not reach the model catalog: " + response.error());
  auto status = response->status();
  if (status < 200 || status > 299)
    co_return std::unexpected(
        fmt::format("The model catalog answered {} {}.", status, http::reason_phrase(status)));
  if (announces_too_much(response->headers())) co_return std::unexpected(std::string(kTooLarge));
  std::string body;
  for (;;) {
    auto piece = co_await response->next();
    if (!piece) co_return std::unexpected("Could not download the model catalog: " + piece.error());
    // A null piece ends the body; what was gathered is the file.
    if (!*piece) co_return body;
    body += **piece;
    // Stop as soon as the limit is passed: an endless body is never buffered.
    if (body.size() > catalog::kMaxFileBytes) co_return std::unexpected(std::string(kTooLarge));
  }
}

// The download offered to the store: its outcome, or the failure message.
asio::awaitable<Result<ApplyOutcome>> download_and_apply(std::shared_ptr<catalog::CatalogStore> store,
                                                         const http::Client& client,
                                                         const Settings& settings) {
  auto bytes = co_await download(client, settings);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The store verifies, then may write its cache file while holding its lock. The job is
  // a named local: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = [store = std::move(store), body = std::move(*bytes)] {
    return store->apply(body, catalog::CatalogSource::Remote);
  };
  auto outcome = co_await io::blocking(job);
  co_return outcome;
}

http::Response hub_only() { return api::api_error_str(403, "hub_only", "Only Zorvelle Hub can do this."); }

}  // namespace

std::string catalog_url() {
  // The test seam's server replaces only the base; kCatalogPath is still appended.
  if (auto server = test_seams::get().release_server) return *server + std::string(kCatalogPath);
  return std::string(kReleaseServer) + std::string(kCatalogPath);
}

nlohmann::json status_value(const catalog::CatalogStatus& s) {
  // An empty optional becomes JSON null, so those members are always present.
  auto opt = [](const auto& v) -> nlohmann::json {
    if (v) return *v;
    return nullptr;
  };
  return {
      {"version", s.version},
      {"source", catalog::to_string(s.source)},
      {"publishedAt", opt(s.published_at)},
      {"checkedAt", opt(s.checked_at)},
      {"error", opt(s.error)},
      {"updatable", s.updatable},
  };
}

asio::awaitable<Result<ApplyOutcome>> refresh(std::shared_ptr<api::AppState> state, Settings settings) {
  auto client = engine_core::release::http();
  if (!client) co_return std::unexpected(client.error());  // nothing recorded, nothing logged

  auto result = co_await download_and_apply(state->catalog, *client, settings);
  // Every attempt that reached the download is recorded with its time in milliseconds, carrying
  // the error on failure and nothing on success.
  state->catalog->record_attempt(engine_core::now_ms(),
                                 result ? std::nullopt : std::optional<std::string>(result.error()));
  if (!result)
    entry::engine_log(fmt::format("model catalog: check failed, keeping version {}: {}",
                                  state->catalog->version(), result.error()));
  else if (result->kind == ApplyOutcome::Kind::Installed) {
    entry::engine_log(fmt::format("model catalog: version {} is now in use", result->version));
    state->events.emit("catalog.changed", {{"version", result->version}});
  }
  co_return result;
}

asio::awaitable<void> refresh_task(std::shared_ptr<api::AppState> state, Settings settings) {
  // Without a key the task ends at once, and no timer is started.
  if (!state->catalog->has_key()) {
    entry::engine_log("model catalog: this build has no catalog key; using the built-in catalog");
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(settings.first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    // refresh reports a failure as its result, so a failed check leaves the loop running and the
    // next try waits one interval.
    co_await refresh(state, settings);  // it logs its own result
    timer.expires_after(settings.interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<http::Response> get_catalog(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = catalog::to_ordered_json(*state->catalog->current());
  // The store's status is added as a "status" member next to the catalog's own members.
  body["status"] = status_value(state->catalog->status());
  co_return http::Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<http::Response> post_refresh(std::shared_ptr<api::AppState> state, http::Request req,
                                             Settings settings) {
  auto caller = api::caller_of(req);
  // A request with no known caller, or from any app other than "hub", answers 403.
  if (!caller || caller->app != "hub") co_return hub_only();
  // A build without a key answers 409 before any download is tried.
  if (!state->catalog->has_key())
    co_return api::api_error_str(409, "catalog_not_updatable",
                                 "This Engine build keeps the catalog it came with.");
  auto result = co_await refresh(state, std::move(settings));
  // A failed check answers 502 with the refresh's message.
  if (!result) co_return api::api_error(502, "catalog_check_failed", std::move(result.error()));
  co_return http::json_response(200, {{"status", status_value(state->catalog->status())}});
}

}  // namespace zorvelle_engine::catalog_api
