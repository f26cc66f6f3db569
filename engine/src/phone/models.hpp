#pragma once
// "home.models": the models a paired phone may pick, in a task of its own.
#include "phone/link.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace zorvelle_engine::phone_link {

// Exactly one answer: the list, or "E_DENIED" with the access check's reason. Not
// cancellable; the picker list, the custom access and the LLM state are three readings.
boost::asio::awaitable<void> models_task(std::shared_ptr<api::AppState> state, std::string id,
                                         nlohmann::json params, Outgoing outgoing);

}  // namespace zorvelle_engine::phone_link
