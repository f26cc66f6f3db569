#pragma once
// The phone link's connection to the maker's relay: one long-lived task, one session per
// WebSocket, the remote-call dispatch and the one writer per connection.
#include "host/app_state.hpp"

#include <http/websocket.hpp>
#include <io/mpsc.hpp>
#include <io/oneshot.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zorvelle_engine::phone_link {

using namespace std::chrono_literals;

// Every duration of the link, so tests run in milliseconds.
struct LinkSettings {
  std::chrono::milliseconds second = 1s;  // one step of the retry pauses below
  unsigned first_pause = 2;               // after a clean end, in steps
  unsigned max_pause = 60;
  unsigned idle_pause = 10;  // link off or signed out
  std::chrono::milliseconds account_tick = 15s;
  std::chrono::milliseconds airdock_tick = 2s;
  std::chrono::milliseconds writer_grace = 2s;  // the session's wait for its writer at the end
  std::chrono::milliseconds open_limit = 30s;   // TCP, TLS and the upgrade
  std::chrono::milliseconds close_limit = 5s;   // the writer's closing handshake
  // Told the pause (in steps) the task takes after each session.
  std::function<void(unsigned)> on_pause;
};

// The sending end of one connection's outgoing queue: whole text messages.
using Outgoing = io::Mpsc<std::string>::Sender;

// Queues `value` as one compact message; false when the writer has ended.
bool send(Outgoing& outgoing, const nlohmann::json& value);

// Never returns: one session at a time while the link is on and someone is signed in.
boost::asio::awaitable<void> link_task(std::shared_ptr<api::AppState> state, LinkSettings settings = {});

// A clean end (nothing) or the error text for the status and the log.
boost::asio::awaitable<std::optional<std::string>> run_session(std::shared_ptr<api::AppState> state,
                                                               const LinkSettings& settings);

// The one code that writes to the socket: each message whole and in order; when every sender
// is gone, or a write fails, a close frame and the end. `done` goes with it.
boost::asio::awaitable<void> writer_task(io::Mpsc<std::string>::Receiver messages, http::WebSocket socket,
                                         std::chrono::milliseconds close_limit,
                                         io::OneShot<bool>::Sender done);

// Nothing when the phone may use the engine, else "phone_access_off", "phone_denied" or
// "awaiting_approval". Blocking: a new pairing request is saved to phone.json.
std::optional<std::string> check_access(api::AppState& state, const nlohmann::json& params);

// "home.wait": exactly one answer. The access check runs on the blocking pool.
boost::asio::awaitable<void> handle_wait(std::shared_ptr<api::AppState> state, std::string id,
                                         nlohmann::json params, Outgoing& outgoing);

// What a session hands to dispatch.
struct Connection {
  std::shared_ptr<api::AppState> state;
  Outgoing outgoing;
  std::map<std::string, io::Task> chats;  // running "home.chat" calls by request id
};

// One "rpc:request"; served before the session reads its next message.
boost::asio::awaitable<void> dispatch(Connection& connection, const nlohmann::json& message);

}  // namespace zorvelle_engine::phone_link
