#include "airdock/flight_routes.hpp"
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

}  // namespace zorvelle_engine::airdock_api
