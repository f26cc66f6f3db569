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
    auto n = settings::parse_unsigned(it->second, std::numeric_limits<std::uint64_t>::max());
    if (!n)
      co_return http::Response::text(
          400, "Failed to deserialize query string: `limit` must be an unsigned integer");
    limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, kMaxFlightList));
  }
  std::optional<std::string> bot;
  if (auto it = query->find("bot"); it != query->end()) bot = it->second;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& brief : state->airdock->flights(bot, limit)) list.push_back(brief.to_value());
  co_return http::json_response(200, nlohmann::json{{"flights", std::move(list)}});
}

boost::asio::awaitable<http::Response> get_flight(std::shared_ptr<api::AppState> state, http::Request req) {
  // The record is read from its file.
  auto read = [store = state->airdock, id = std::string(req.param("id"))] { return store->flight(id); };
  auto flight = co_await on_pool(read);
  if (!flight) co_return api::api_error_str(500, "engine_error", flight.error());
  if (!*flight) co_return api::api_error_str(404, "not_found", "There is no flight with this id.");
  co_return http::Response::json(200, (*flight)->to_direct_text());
}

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

}  // namespace zorvelle_engine::airdock_api
