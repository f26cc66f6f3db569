/*
 * Builds the phone's Airdock snapshot and serves the phone's Airdock methods. airdock_state reads
 * up to 200 briefs from the store and keeps at most 20 live ones queued within the last day. It
 * turns each kept brief into a clipped JSON entry, next to the open questions for those flights
 * and the launch count. send_airdock_state builds that snapshot on the pool and queues it.
 * handle_airdock first checks device access on the blocking pool, then answers a question, grounds
 * one bot or grounds all. It sends exactly one response per request.
 */
#include "phone/airdock.hpp"

#include "airdock/airdock_api.hpp"
#include "airdock/flight_routes.hpp"
#include "airdock/route_support.hpp"

#include <engine_core/phone/protocol.hpp>
#include <io/blocking.hpp>
#include <platform/clock.hpp>

#include <optional>
#include <utility>

namespace zorvelle_engine::phone_link {

namespace core = engine_core::phone_link;
namespace flights = engine_core::airdock::flights;
using nlohmann::json;

namespace {

constexpr std::string_view kActor = "phone";

std::optional<std::string> string_param(const json& params, std::string_view key) {
  // A non-object params, a missing key or a non-string value all give nothing. The callers answer
  // that as an invalid or unknown request.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<flights::FlightBrief> recent_live(const std::vector<flights::FlightBrief>& briefs, std::uint64_t now) {
  std::vector<flights::FlightBrief> kept;
  for (const auto& b : briefs) {
    // The limit is checked before each brief, so at most kAirdockFlights are kept, in the given
    // order, and the scan stops there.
    if (kept.size() == kAirdockFlights) break;
    if (b.mode != flights::FlightMode::live) continue;
    // Written this way so the unsigned subtraction cannot wrap. Example: queued one hour before
    // now gives an age of 3,600,000, which is kept; an age of exactly 86,400,000 is dropped.
    const std::uint64_t age = b.queued_at > now ? 0 : now - b.queued_at;
    if (age < kAirdockWindowMs) kept.push_back(b);
  }
  return kept;
}

json flight_entry(const flights::FlightBrief& brief) {
  auto clipped = [](const std::optional<std::string>& text) {
    // A missing text becomes JSON null. A present one is clipped to kAirdockTextChars characters.
    return text ? json(airdock_api::clip_chars(*text, kAirdockTextChars)) : json(nullptr);
  };
  return {{"flightId", brief.id},
          {"botId", brief.bot_id},
          {"botName", brief.bot_name},
          {"status", flights::to_value(brief.status)},
          {"trigger", brief.trigger},
          {"startedAt", brief.started_at.value_or(brief.queued_at)},
          {"endedAt", brief.ended_at ? json(*brief.ended_at) : json(nullptr)},
          {"summary", clipped(brief.summary)},
          {"error", clipped(brief.error ? std::optional(brief.error->message) : std::nullopt)}};
}

json airdock_state(const api::AppState& state, std::string_view user_sub) {
  // Checked first, so no flight record is read for an account without a paired phone.
  if (!state.phone->has_paired_phones(user_sub))
    return {{"flights", json::array()}, {"questions", json::array()}, {"launched", 0}};
  const std::uint64_t now = platform::unix_ms(state.clock->wall_now());
  auto kept = recent_live(state.airdock->flights(std::nullopt, kAirdockBriefs), now);
  json entries = json::array();
  for (const auto& b : kept) entries.push_back(flight_entry(b));
  return {{"flights", std::move(entries)},
          {"questions", airdock_api::question_view(state, kept)},
          {"launched", state.airdock->launched_count()}};
}

boost::asio::awaitable<void> send_airdock_state(std::shared_ptr<api::AppState> state, std::string user_sub,
                                                Outgoing& outgoing) {
  auto build = [s = state.get(), &user_sub] { return airdock_state(*s, user_sub); };
  auto snapshot = co_await airdock_api::on_pool(build);
  // Only a programmer's error breaks the build; the next change sends another snapshot.
  if (snapshot) send(outgoing, {{"type", "airdock:state"}, {"state", std::move(*snapshot)}});
}

boost::asio::awaitable<void> handle_airdock(std::shared_ptr<api::AppState> state, std::string id,
                                            std::string method, json params, Outgoing& outgoing) {
  // Holds a pointer to params. The frame stays suspended at the co_await, so the pointer outlives
  // the job.
  auto check = [s = state.get(), p = &params] { return check_access(*s, *p); };
  auto refused = co_await io::blocking(check);
  if (refused) {
    send(outgoing, core::response_error(id, "E_DENIED", *refused));
    co_return;
  }
  const json ok = {{"ok", true}};
  if (method == "airdock.answer") {
    auto flight = string_param(params, "flightId");
    auto step = string_param(params, "stepId");
    auto text = string_param(params, "answer");
    // All three must be strings. Any missing or non-string one answers E_IO invalid_request.
    if (!flight || !step || !text) {
      send(outgoing, core::response_error(id, "E_IO", "invalid_request"));
      co_return;
    }
    // The record is read from its file.
    auto pass = [s = state.get(), &flight, &step, &text] {
      return airdock_api::answer_flight(*s, *flight, *step, json(*text), kActor);
    };
    auto outcome = co_await airdock_api::on_pool(pass);
    // A job that broke has passed nothing on: to the phone the question is closed.
    auto result = outcome.value_or(airdock_api::AnswerOutcome::not_running);
    // not_found maps to E_NOT_FOUND, while not_waiting and not_running both map to E_DENIED. All
    // three send the same "question_closed" text.
    switch (result) {
      case airdock_api::AnswerOutcome::not_found:
        send(outgoing, core::response_error(id, "E_NOT_FOUND", "question_closed"));
        break;
      case airdock_api::AnswerOutcome::not_waiting:
      case airdock_api::AnswerOutcome::not_running:
        send(outgoing, core::response_error(id, "E_DENIED", "question_closed"));
        break;
      case airdock_api::AnswerOutcome::sent:
        send(outgoing, core::response_ok(id, ok));
        break;
    }
    co_return;
  }
  if (method == "airdock.ground") {
    auto bot = string_param(params, "botId");
    // Checked before any pool work, so an unknown bot answers bot_not_found without ground_bot
    // being called.
    if (!bot || !state->airdock->exists(*bot)) {
      send(outgoing, core::response_error(id, "E_NOT_FOUND", "bot_not_found"));
      co_return;
    }
    auto ground = [s = state.get(), &bot] { return airdock_api::ground_bot(*s, *bot, kActor); };
    auto grounded = co_await airdock_api::on_pool(ground);
    // The service's own text stays in the engine.
    if (grounded && *grounded)
      send(outgoing, core::response_ok(id, ok));
    else
      send(outgoing, core::response_error(id, "E_IO", "ground_failed"));
    co_return;
  }
  // "airdock.groundAll"
  auto ground_all = [s = state.get()] { return airdock_api::ground_all(*s, kActor); };
  // Any method other than the two above is treated as groundAll; dispatch routes only these three
  // names here. Success reports the grounded count, and any failure sends the fixed
  // "ground_failed".
  auto count = co_await airdock_api::on_pool(ground_all);
  if (count)
    send(outgoing, core::response_ok(id, {{"grounded", *count}}));
  else
    send(outgoing, core::response_error(id, "E_IO", "ground_failed"));
}

}  // namespace zorvelle_engine::phone_link
