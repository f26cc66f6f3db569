#pragma once
// The Telegram bridge of the Airdock: the poller that long-polls the connected bot's
// messages, records the chats that write to it and queues flights for the launched bots
// whose Telegram trigger matches; and the connection routes that connect a bot by its
// token, disconnect it and decide about chats. The state itself is the Airdock store's;
// the token is the vault's secret "TELEGRAM_BOT_TOKEN".
#include "host/app_state.hpp"

#include <engine_core/airdock/bot_api.hpp>
#include <http/client.hpp>
#include <http/message.hpp>
#include <platform/clock.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvelle_engine::airdock_telegram {

// The Bot API client (the flight runner hands the same base to its runner).
using engine_core::airdock::telegram::api_base;
using engine_core::airdock::telegram::bot_api;
using engine_core::airdock::telegram::telegram_client;
using engine_core::airdock::telegram::TelegramError;

inline constexpr const char* kTokenName = "TELEGRAM_BOT_TOKEN";
inline constexpr const char* kTokenMissing = "The Telegram token is missing. Connect Telegram again.";
inline constexpr const char* kTokenRefused =
    "Telegram does not accept the token any more. Connect Telegram again with a new token.";
inline constexpr const char* kTakenElsewhere =
    "Another program reads this bot's messages (a webhook or another app). Stop it, or use a new bot for Airdock.";
// Messages older than this start nothing.
inline constexpr std::int64_t kMaxMessageAgeSecs = 600;
inline constexpr std::size_t kTriggerTextChars = 4000;

struct PollSettings {
  std::chrono::milliseconds idle{3'000};            // no bot connected, or nobody would use a message
  std::chrono::milliseconds token_missing{15'000};  // the vault gave no token
  std::chrono::milliseconds no_answer{10'000};      // "getUpdates" got no HTTP answer
  std::chrono::milliseconds refused{30'000};        // "getUpdates" was refused
  // From the start of a poll that brought nothing to the next: a service that answers at
  // once must not be asked in a busy loop.
  std::chrono::milliseconds empty_floor{1'000};
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();  // message age, flight day
};

// The engine's settings; the test executable shortens every pause.
PollSettings poll_settings();

// {"telegram": the connection state, or null when no bot is connected}.
nlohmann::json connections_view(const api::AppState& state);
// "airdock.telegram.changed" with the connection view.
void emit_changed(const api::AppState& state);

// One pass of the poller's loop; gives the pause before the next (zero: at once).
boost::asio::awaitable<std::chrono::milliseconds> poll_once(std::shared_ptr<api::AppState> state,
                                                            const http::Client& client,
                                                            const PollSettings& settings);
// The updates of one answered poll, in order; gives the offset to store next. Writes files:
// run it on the blocking pool.
std::int64_t handle_updates(api::AppState& state, const nlohmann::json& updates, std::int64_t offset,
                            const PollSettings& settings);
// The task started with the engine; never ends.
boost::asio::awaitable<void> poll_updates(std::shared_ptr<api::AppState> state,
                                          PollSettings settings = poll_settings());

boost::asio::awaitable<http::Response> get_connections(std::shared_ptr<api::AppState> state,
                                                       http::Request req);
boost::asio::awaitable<http::Response> connect_telegram(std::shared_ptr<api::AppState> state,
                                                        http::Request req);
boost::asio::awaitable<http::Response> disconnect_telegram(std::shared_ptr<api::AppState> state,
                                                           http::Request req);
boost::asio::awaitable<http::Response> decide_chat(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::airdock_telegram
