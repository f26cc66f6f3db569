// The bot routes: the Airdock's overview, the bots, plan checks and stored versions.
#include "airdock/airdock_api.hpp"
#include "airdock/airdock_routes.hpp"
#include "airdock/route_support.hpp"
#include "airdock/runner_process.hpp"

#include <http/extract.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zorvelle_engine::airdock_api {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
using nlohmann::json;

namespace {

constexpr const char* kNotValid = "The flight plan is not valid: ";

// A u32 in decimal with an optional "+", as the path holds it.
std::optional<std::uint32_t> version_number(std::string_view digits) {
  // Example: "+7" gives 7, while "++7", "-1", "" and "+" give nullopt.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters such as "3a" fail the end check; a value above the u32 range, such as
  // "4294967296", fails with result_out_of_range.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The plan a body holds, or the answer that refuses it.
std::expected<ad::plan::FlightPlan, http::Response> plan_of(const json& value) {
  auto plan = ad::plan::FlightPlan::from_value(value);
  // A parse failure becomes a 400 "invalid_bot" whose message is kNotValid followed by the
  // parser's error.
  if (!plan) return std::unexpected(api::api_error(400, "invalid_bot", kNotValid + plan.error()));
  return std::move(*plan);
}

}  // namespace

asio::awaitable<http::Response> airdock_overview(std::shared_ptr<api::AppState> state, http::Request) {
  // The protocol spoken with the runner, and how many flights the scheduler runs at once.
  json body = {{"counts", state->airdock->counts()},
               {"runner", {{"found", runner_command().has_value()}, {"protocol", 1}}},
               {"parallel", 2}};
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> list_bots(std::shared_ptr<api::AppState> state, http::Request) {
  json rows = json::array();
  for (const auto& row : state->airdock->list()) rows.push_back(row.to_value());
  co_return http::json_response(200, {{"bots", std::move(rows)}});
}

asio::awaitable<http::Response> get_bot(std::shared_ptr<api::AppState> state, http::Request req) {
  co_return bot_answer(*state, req.param("id"));
}

asio::awaitable<http::Response> put_bot(std::shared_ptr<api::AppState> state, http::Request req) {
  auto value = http::json_body(req);
  if (!value) co_return std::move(value.error());
  // The body is parsed first, so malformed JSON is refused before the caller check.
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  auto plan = plan_of(*value);
  if (!plan) co_return std::move(plan.error());
  const std::string id(req.param("id"));
  // The plan's own id must equal the path id; otherwise nothing is saved.
  if (plan->id != id)
    co_return api::api_error_str(400, "invalid_bot", "The bot id does not match the address.");

  // The plan lives in this frame until the awaited save returns, and is moved into the store.
  auto save = [store = state->airdock, p = &*plan] { return store->save(std::move(*p)); };
  auto saved = co_await on_pool(save);
  // The save result has three levels: a pool failure gives 500, an unsaved error gives
  // api::unsaved, and any other refusal gives 400.
  if (!saved) co_return api::api_error(500, "internal", std::move(saved.error()));
  if (!*saved && (*saved).error().unsaved) co_return api::unsaved("airdock", std::move((*saved).error().message));
  if (!*saved) co_return api::api_error(400, "invalid_bot", std::move((*saved).error().message));
  emit_bots_changed(*state, id);
  auto found = state->airdock->get(id);
  // The status is read back from the store after the save and is null when get finds nothing.
  json body = {{"plan", (*saved)->to_value()}, {"status", found ? found->second.to_value() : json(nullptr)}};
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> delete_bot(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  const std::string id(req.param("id"));
  if (!state->airdock->exists(id)) co_return no_bot();
  (void)state->airdock->ground(id);
  stop_bot_flights(*state, id);
  if (auto removed = state->airdock->remove(id); !removed)
    co_return api::api_error(400, "invalid_bot", std::move(removed.error()));
  emit_bots_changed(*state, id);
  co_return http::json_response(200, {{"ok", true}});
}

// Checks a plan without storing it; unlike put_bot it does not call refuse_caller.
asio::awaitable<http::Response> validate_plan(std::shared_ptr<api::AppState> state, http::Request req) {
  auto value = http::json_body(req);
  if (!value) co_return std::move(value.error());
  auto plan = plan_of(*value);
  if (!plan) co_return std::move(plan.error());
  if (auto checked = plan->validate(); !checked)
    co_return api::api_error(400, "invalid_bot", std::move(checked.error()));
  // Where the watched folders lead is looked up on the disk.
  auto watch = [store = state->airdock, p = &*plan] { return store->watches_allowed(*p); };
  auto watched = co_await on_pool(watch);
  if (!watched) co_return api::api_error(500, "internal", std::move(watched.error()));
  if (!*watched) co_return api::api_error(400, "invalid_bot", std::move((*watched).error()));
  // Answers with the parsed plan in its value form and the secrets the plan names that
  // missing_secrets reports.
  json body = {{"plan", plan->to_value()}, {"missingSecrets", state->airdock->missing_secrets(*plan)}};
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> list_versions(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string id(req.param("id"));
  // An unknown bot gives no_bot's answer instead of an empty list.
  if (!state->airdock->exists(id)) co_return no_bot();
  json versions = json::array();
  for (const auto& v : state->airdock->versions(id)) versions.push_back(v.to_value());
  co_return http::json_response(200, {{"versions", std::move(versions)}});
}

asio::awaitable<http::Response> get_version(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string raw(req.param("version"));
  auto n = version_number(raw);
  // A bad number gets a plain-text 400, not a JSON error.
  if (!n) co_return http::Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `u32`");
  // No existence check comes first, so an unknown bot and an unknown version both give the same
  // 404.
  auto plan = state->airdock->version(req.param("id"), *n);
  if (!plan) co_return api::api_error_str(404, "not_found", "There is no such version.");
  co_return http::Response::json(200, plan->to_direct_text());
}

}  // namespace zorvelle_engine::airdock_api
