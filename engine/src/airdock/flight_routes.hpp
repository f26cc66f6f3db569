#pragma once
// The Airdock API's flight reading routes: recent flights as briefs, and one flight whole;
// and the questions of waiting flights as the phone link shows them.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <engine_core/airdock/flights.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::airdock_api {

inline constexpr std::size_t kDefaultFlightList = 50;
inline constexpr std::size_t kMaxFlightList = 500;
// Characters of a question's text and context shown.
inline constexpr std::size_t kQuestionChars = 600;

// An approval answer: "stepId" text and "answer" any value (null included), both required.
struct AnswerBody {
  std::string step_id;
  nlohmann::json answer;
};
void from_json(const nlohmann::json& j, AnswerBody& body);

enum class AnswerOutcome { not_found, not_waiting, not_running, sent };

// Hands the answer to the running flight waiting on step `step_id`; never waits on the runner.
// Reads the record: call it on the blocking pool.
AnswerOutcome answer_flight(api::AppState& state, std::string_view flight_id, std::string_view step_id,
                            nlohmann::json answer, std::string_view by);

boost::asio::awaitable<http::Response> list_flights(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> get_flight(std::shared_ptr<api::AppState> state, http::Request req);
boost::asio::awaitable<http::Response> post_answer(std::shared_ptr<api::AppState> state, http::Request req);

// {"flightId","botId","botName","stepId","question","options","context"} of each brief that
// waits for the user and whose record holds a question, in the briefs' order. Reads the
// records: call it on the blocking pool.
std::vector<nlohmann::json> question_view(
    const api::AppState& state, const std::vector<engine_core::airdock::flights::FlightBrief>& briefs);

}  // namespace zorvelle_engine::airdock_api
