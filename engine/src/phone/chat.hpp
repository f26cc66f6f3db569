#pragma once
// "home.chat": one chat turn of a paired phone, run through the inference proxy as the app
// "mobile" and streamed back over the link, with the turn's usage at the end.
#include "host/app_state.hpp"
#include "phone/link.hpp"

#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zorvelle_engine::phone_link {

struct ChatSettings {
  // How long after the answer's end the turn waits for its usage.
  std::chrono::milliseconds usage_wait = std::chrono::milliseconds(1500);
  // The model road: the inference proxy when empty; tests put a scripted one here.
  using Proxy = std::function<boost::asio::awaitable<http::Response>(std::shared_ptr<api::AppState>,
                                                                     http::Headers, std::string)>;
  Proxy proxy;
};

// Everything it reports goes out on `outgoing`; aborted, it stops at its current wait and
// sends nothing more. Writes nothing to the engine log.
boost::asio::awaitable<void> chat_task(std::shared_ptr<api::AppState> state, std::string id,
                                       nlohmann::json params, Outgoing outgoing, ChatSettings settings = {});

}  // namespace zorvelle_engine::phone_link
