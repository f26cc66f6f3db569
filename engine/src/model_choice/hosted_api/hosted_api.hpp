#pragma once
// The maker's hosted models ("Zorvelle Models"): the error answers of their road, the
// mapping of a backend failure to a code and a sentence, the refusal that also tells the
// Hub, the answer's body stream, the hosted road itself and PUT /engine/v1/hosted/usage.
#include "host/app_state.hpp"
#include "host/lifecycle.hpp"

#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvelle_engine::hosted_api {

// A status and the object answered as {"error": <object>}; the object has at least
// "code" and "message", and may carry members the backend reported.
struct ErrorObject {
  std::uint16_t status = 500;
  nlohmann::json object;
};

ErrorObject error_object(std::uint16_t status, std::string_view code, std::string message);
ErrorObject error_object_str(std::uint16_t status, std::string_view code, std::string_view message);

// A backend answer of 400 or more, as the app should see it. `status` is taken as sent;
// one outside 100-999 becomes 502.
ErrorObject error_message(std::uint64_t status, std::string_view body);

// The labels of one inference request (run, label, task), as the proxy read them.
struct Labels {
  std::optional<std::string> run;
  std::optional<std::string> label;
  std::optional<std::string> task;
};

// Answers the error and publishes "hosted.refused", except for the label "Expert help".
http::Response refused(const api::AppState& state, std::string_view app, const Labels& labels,
                       std::string_view choice, ErrorObject error);

// The body of a hosted answer: the metered reply's chunks and errors as they come. At its
// end the metered stream is dropped first (usage settles), then the job guard released;
// dropped early, it releases the guard once all the same.
std::shared_ptr<http::BodyStream> answer_stream(std::shared_ptr<http::BodyStream> metered,
                                                lifecycle::ActivityGuard job);

// A hosted model picked for a request: its id and the effort to ask for.
struct Target {
  std::string id;
  std::optional<std::string> effort;
};

// Called once the request passed every check and is about to be sent.
using OnAccepted = std::function<void()>;

// The hosted road: checks the request against the catalog and the account, signs it with
// the account's token, sends it to the backend and answers its reply, metered. Every
// failure is an answer; refusals go through `refused`, except the two plain body ones.
boost::asio::awaitable<http::Response> proxy_hosted(std::shared_ptr<api::AppState> state, std::string app,
                                                    Labels labels, Target target, std::string path_tail,
                                                    std::string body, OnAccepted on_accepted);

// PUT /engine/v1/hosted/usage: passes {"usePurchased": true | false | null} on to the account.
boost::asio::awaitable<http::Response> set_usage_choice(std::shared_ptr<api::AppState> state,
                                                        http::Request req);

}  // namespace zorvelle_engine::hosted_api
