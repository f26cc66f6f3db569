/*
 * HTTP routes and helpers for Airdock flights: listing them, reading one record, gathering the
 * questions of waiting flights, and delivering an answer. get_flight and post_answer read flight
 * records on the blocking pool. answer_flight checks the stored record's step and status, then
 * sends a JSON "answer" line to the running flight's line channel while holding running_mu. The
 * outcome enum of answer_flight maps one-to-one to the HTTP answers in post_answer.
 */
#include "airdock/flight_routes.hpp"
#include "airdock/airdock_api.hpp"
#include "airdock/route_support.hpp"
#include "host/settings.hpp"

#include <http/extract.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zorvelle_engine::airdock_api {

boost::asio::awaitable<http::Response> list_flights(std::shared_ptr<api::AppState> state, http::Request req) {
  auto query = http::query_fields(req, {"bot", "limit"});
  if (!query) co_return std::move(query.error());
  std::size_t limit = kDefaultFlightList;
  if (auto it = query->find("limit"); it != query->end()) {
    // A value that is not an unsigned integer gives a plain-text 400.
    auto n = settings::parse_unsigned(it->second, std::numeric_limits<std::uint64_t>::max());
    if (!n)
      co_return http::Response::text(
          400, "Failed to deserialize query string: `limit` must be an unsigned integer");
    // Example: limit=0 becomes 1, and a huge limit becomes kMaxFlightList.
    limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, kMaxFlightList));
  }
  std::optional<std::string> bot;
  if (auto it = query->find("bot"); it != query->end()) bot = it->second;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& brief : state->airdock->flights(bot, limit)) list.push_back(brief.to_value());
  co_return http::json_response(200, nlohmann::json{{"flights", std::move(list)}});
}

void from_json(const nlohmann::json& j, AnswerBody& body) {
  // A non-object throws type_error 302, and a missing "answer" throws out_of_range 403.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the body must be an object", &j);
  // A missing "answer" is refused; a null one is an answer.
  if (!j.contains("answer")) throw nlohmann::json::out_of_range::create(403, "key 'answer' not found", &j);
  // A missing or non-string stepId also throws, from at() or get().
  body.step_id = j.at("stepId").get<std::string>();
  body.answer = j.at("answer");
}

boost::asio::awaitable<http::Response> get_flight(std::shared_ptr<api::AppState> state, http::Request req) {
  // The record is read from its file.
  auto read = [store = state->airdock, id = std::string(req.param("id"))] { return store->flight(id); };
  auto flight = co_await on_pool(read);
  // A pool failure gives 500, and an empty result gives 404.
  if (!flight) co_return api::api_error_str(500, "engine_error", flight.error());
  if (!*flight) co_return api::api_error_str(404, "not_found", "There is no flight with this id.");
  co_return http::Response::json(200, (*flight)->to_direct_text());
}

// Only needs_you briefs are kept, and each one's record is read again; a missing record or a null
// question is skipped.
std::vector<nlohmann::json> question_view(
    const api::AppState& state, const std::vector<engine_core::airdock::flights::FlightBrief>& briefs) {
  using engine_core::airdock::flights::FlightStatus;
  std::vector<nlohmann::json> out;
  for (const auto& brief : briefs) {
    if (brief.status != FlightStatus::needs_you) continue;
    auto record = state.airdock->flight(brief.id);
    if (!record || record->question.is_null()) continue;
    // A question that is not an object has none of its members.
    static const nlohmann::json kNone = nlohmann::json::object();
    const nlohmann::json& q = record->question.is_object() ? record->question : kNone;
    auto member = [&](const char* key) -> const nlohmann::json* {
      auto it = q.find(key);
      return it == q.end() ? nullptr : &*it;
    };
    const auto* step = member("stepId");
    const auto* text = member("question");
    const auto* options = member("options");
    const auto* context = member("context");
    out.push_back(nlohmann::json{
        {"flightId", record->id},
        {"botId", record->bot_id},
        {"botName", record->bot_name},
        {"stepId", step ? *step : nlohmann::json(nullptr)},
        {"question", text && text->is_string()
                         ? clip_chars(text->get_ref<const std::string&>(), kQuestionChars)
                         : std::string()},
        {"options", options ? *options : nlohmann::json::array()},
        {"context", context && context->is_string()
                        ? nlohmann::json(clip_chars(context->get_ref<const std::string&>(), kQuestionChars))
                        : nlohmann::json(nullptr)},
    });
  }
  return out;
}

AnswerOutcome answer_flight(api::AppState& state, std::string_view flight_id, std::string_view step_id,
                            nlohmann::json answer, std::string_view by) {
  using engine_core::airdock::flights::FlightStatus;
  auto flight = state.airdock->flight(flight_id);
  if (!flight) return AnswerOutcome::not_found;
  // A mismatch counts only when the question holds a string stepId; without one, any step_id is
  // accepted.
  if (flight->question.is_object()) {
    auto it = flight->question.find("stepId");
    if (it != flight->question.end() && it->is_string() && it->get_ref<const std::string&>() != step_id)
      return AnswerOutcome::not_waiting;
  }
  // A wrong step is checked before the status, so both cases answer not_waiting.
  if (flight->status != FlightStatus::needs_you) return AnswerOutcome::not_waiting;
  nlohmann::json line{{"answer", std::move(answer)}, {"by", by}, {"stepId", step_id}, {"type", "answer"}};
  // The replace handler stops invalid UTF-8 in the answer from throwing during the dump.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The lock covers both the lookup and the send, so the entry cannot be removed between them
  // under the same mutex.
  std::lock_guard lock(state.airdock_runs.running_mu);
  auto entry = state.airdock_runs.running.find(std::string(flight_id));
  if (entry == state.airdock_runs.running.end()) return AnswerOutcome::not_running;
  // A refused send is reported the same way as a flight that is no longer present.
  if (!entry->second.lines.send(std::move(text))) return AnswerOutcome::not_running;
  return AnswerOutcome::sent;
}

boost::asio::awaitable<http::Response> post_answer(std::shared_ptr<api::AppState> state, http::Request req) {
  auto body = http::json_record<AnswerBody>(req);
  if (!body) co_return std::move(body.error());
  const std::string caller = caller_app(req);
  if (auto refused = refuse_caller(caller)) co_return std::move(*refused);
  // The record is read from its file.
  auto answer = [&] {
    return answer_flight(*state, req.param("id"), body->step_id, std::move(body->answer), caller);
  };
  auto outcome = co_await on_pool(answer);
  if (!outcome) co_return api::api_error_str(500, "engine_error", outcome.error());
  switch (*outcome) {
    case AnswerOutcome::not_found:
      co_return api::api_error_str(404, "not_found", "There is no flight with this id.");
    case AnswerOutcome::not_waiting:
      co_return api::api_error_str(409, "not_waiting", "This flight is not waiting for an answer.");
    case AnswerOutcome::not_running:
      co_return api::api_error_str(409, "not_running", "This flight is no longer running.");
    case AnswerOutcome::sent:
      break;
  }
  // 202: the answer was handed to the running flight, not yet processed.
  co_return http::json_response(202, nlohmann::json{{"ok", true}});
}

}  // namespace zorvelle_engine::airdock_api
