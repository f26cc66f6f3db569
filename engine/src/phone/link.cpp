/*
 * Keeps the engine linked to the relay over one WebSocket per session and reconnects with doubling
 * pauses. run_session signs in and connects. It spawns a writer fed by an outgoing queue, a frame
 * reader, and four pumps (account tick, Airdock tick, event bus, wake switch), all pushing into
 * one turn queue. The session loop takes one turn at a time: the auth and link handshake, RPC
 * requests, cancels and snapshot refreshes. On exit it aborts the pumps and chats, drops its ends
 * of both queues, and waits for the writer or a grace timer. link_task runs sessions in a loop,
 * recording status and the next pause.
 */
#include "phone/link.hpp"

#include "host/engine_log.hpp"
#include "host/entry.hpp"
#include "phone/airdock.hpp"
#include "phone/chat.hpp"
#include "phone/models.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/phone/protocol.hpp>
#include <io/blocking.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace zorvelle_engine::phone_link {

namespace asio = boost::asio;
namespace core = engine_core::phone_link;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::string_view kSignInFirst = "Sign in to Zorvelle Hub first.";

// What the reader passes on: a frame, or the read's failure.
struct Frame {
  http::WsFrame frame;
  // Set when the read failed or threw; `frame` is then left default.
  std::optional<std::string> failure;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The five sources of a session's turn. Each is fed by a task of its own into one queue,
// so the session takes one at a time and nothing is lost to a wait given up.
struct EventTurn {
  engine_core::events::EventBus::Item item;
};
struct AirdockTick {};
struct Woken {};
struct AccountTick {};
struct FrameTurn {
  Frame frame;
};
using Turn = std::variant<EventTurn, AirdockTick, Woken, AccountTick, FrameTurn>;
using Turns = io::Mpsc<Turn>::Sender;

asio::awaitable<void> event_pump(engine_core::events::EventBus::Receiver events, Turns turns) {
  for (;;) {
    auto item = co_await events.recv();
    bool closed = std::holds_alternative<io::Closed>(item);
    // The Closed item is still pushed, so the session sees it and stops. A failed push means the
    // session has dropped the turn queue.
    if (!turns.push(EventTurn{std::move(item)}) || closed) co_return;
  }
}

// Fires at once, then every `period`.
template <class Tick>
asio::awaitable<void> tick_pump(std::chrono::milliseconds period, Turns turns) {
  // The first expiry is now, so the first tick comes at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::clock_type::now());
  for (;;) {
    co_await timer.async_wait(asio::use_awaitable);
    if (!turns.push(Tick{})) co_return;
    // Advanced from the previous expiry, not from the current time, so the schedule stays fixed. A
    // timer already in the past completes at once, so missed ticks come straight after a slow
    // push.
    timer.expires_at(timer.expiry() + period);
  }
}

// The switch wakes only those waiting at that moment; this task always waits, so a wake-up
// that comes while the session is busy is kept for its next turn.
asio::awaitable<void> wake_pump(std::shared_ptr<engine_core::phone_link::PhoneLink> phone, Turns turns) {
  for (;;) {
    co_await phone->wake().wait();
    if (!turns.push(Woken{})) co_return;
  }
}

// Reads ahead into `frames` until the connection ends or nobody takes them.
asio::awaitable<void> reader_task(http::WebSocket socket, Turns frames) {
  for (;;) {
    Frame frame;
    try {
      auto read = co_await socket.read();
      if (read)
        frame.frame = std::move(*read);
      else
        frame.failure = read.error();
    } catch (const boost::system::system_error& e) {
      // Nobody stops the reader: whatever a read throws ends the session as a read error.
      frame.failure = e.code().message();
    } catch (const std::exception& e) {
      frame.failure = e.what();
    }
    // A failure, a close or an end is the last frame pushed. The reader stops after it.
    bool last = frame.failure || frame.frame.kind == http::WsFrame::Kind::close ||
                frame.frame.kind == http::WsFrame::Kind::ended;
    if (!frames.push(FrameTurn{std::move(frame)}) || last) co_return;
  }
}

std::optional<std::string> string_of(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t wall_ms(const api::AppState& state) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->wall_now().time_since_epoch())
          .count());
}

}  // namespace

// Returns false once the writer has dropped its receiver. Chat streaming uses that to stop a turn.
bool send(Outgoing& outgoing, const json& value) { return outgoing.push(core::to_message(value)); }

std::optional<std::string> check_access(api::AppState& state, const json& params) {
  // Access switched off and no signed-in account both give "phone_access_off". The device checks
  // follow only when both pass.
  if (!state.phone->enabled()) return "phone_access_off";
  auto sub = state.account.user_sub();
  if (!sub) return "phone_access_off";
  const json* device = nullptr;
  if (params.is_object())
    if (auto it = params.find("device"); it != params.end() && it->is_object()) device = &*it;
  if (!device) return "phone_denied";
  auto id = string_of(*device, "id");
  // A device without a valid id string is denied before the phone state is asked. The name is
  // optional and empty when absent.
  if (!id || !core::valid_device_id(*id)) return "phone_denied";
  auto name = string_of(*device, "name").value_or("");
  switch (state.phone->check_device(*sub, *id, name)) {
    case core::DeviceAccess::Allowed:
      return std::nullopt;
    case core::DeviceAccess::Denied:
      return "phone_denied";
    case core::DeviceAccess::Pending:
      return "awaiting_approval";
  }
  // Reached only for a value outside the three listed cases.
  return "phone_denied";
}

asio::awaitable<void> handle_wait(std::shared_ptr<api::AppState> state, std::string id, json params,
                                  Outgoing& outgoing) {
  auto check = [s = state.get(), p = &params] { return check_access(*s, *p); };
  auto refused = co_await io::blocking(check);
  if (refused) {
    send(outgoing, core::response_error(id, "E_DENIED", *refused));
    co_return;
  }
  std::string conversation;
  if (params.is_object())
    if (auto c = string_of(params, "conversation")) conversation = *c;
  // The GPU snapshot, the conversation (empty when none is given) and the wall time feed
  // wait_state. The answer carries its result under "wait".
  auto gpu = engine_core::gpu::to_json(state->gpu->snapshot());
  send(outgoing, core::response_ok(id, {{"wait", core::wait_state(gpu, conversation, wall_ms(*state))}}));
}

asio::awaitable<void> dispatch(Connection& connection, const json& message) {
  auto id = string_of(message, "id").value_or("");
  // A request without a string id gets no answer at all, not even unsupported.
  if (id.empty()) co_return;
  auto method = string_of(message, "method").value_or("");
  json params = nullptr;
  if (auto it = message.find("params"); it != message.end()) params = *it;
  if (method == "home.chat") {
    // A later chat under the same id takes the entry; the earlier one runs on, uncancellable.
    auto ex = co_await asio::this_coro::executor;
    auto chat = chat_task(connection.state, id, std::move(params), connection.outgoing);
    connection.chats[id] = io::spawn(ex, std::move(chat), "phone chat");
    co_return;
  }
  // Waits and Airdock calls run inline, so the session handles no other turn until they finish.
  // Chats and models run as spawned tasks.
  if (method == "home.wait") {
    co_await handle_wait(connection.state, id, std::move(params), connection.outgoing);
    co_return;
  }
  if (method == "home.models") {
    // The executor fetched first: g++ 12 mishandles a co_await among a call's temporaries.
    auto ex = co_await asio::this_coro::executor;
    auto task = models_task(connection.state, id, std::move(params), connection.outgoing);
    // Not kept in chats, so an rpc:cancel cannot abort a models request.
    io::spawn(ex, std::move(task), "phone models");
    co_return;
  }
  if (method == "airdock.answer" || method == "airdock.ground" || method == "airdock.groundAll") {
    co_await handle_airdock(connection.state, id, method, std::move(params), connection.outgoing);
    co_return;
  }
  send(connection.outgoing, core::unsupported(id));
}

asio::awaitable<void> writer_task(io::Mpsc<std::string>::Receiver messages, http::WebSocket socket,
                                  std::chrono::milliseconds close_limit, io::OneShot<bool>::Sender done) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) break;
    // A failed write ends the loop, and later queued messages are discarded with the receiver.
    if (!co_await socket.write_text(std::move(*message))) break;
  }
  // Later pushes fail from here on.
  messages = {};
  // Closed within close_limit; done then tells run_session the writer has finished.
  co_await socket.close(close_limit);
  done.send(true);
}

asio::awaitable<std::optional<std::string>> run_session(std::shared_ptr<api::AppState> state,
                                                        const LinkSettings& settings) {
  using Out = std::optional<std::string>;
  // S1, S2: who this session belongs to, and the one token it sends.
  auto sub = state->account.user_sub();
  // No account and a session-less token give the same sign-in text. A failed token gives its own
  // text when it has one.
  if (!sub) co_return Out(std::string(kSignInFirst));
  auto token = co_await state->account.access_token();
  if (token.kind == engine_core::account::AccessToken::Kind::no_session)
    co_return Out(std::string(kSignInFirst));
  if (token.kind == engine_core::account::AccessToken::Kind::failed)
    co_return Out(token.text.empty() ? std::string(kSignInFirst) : token.text);

  // S3, S4
  auto url = core::relay_url(state->account.config().backend_url);
  auto opened = co_await http::WebSocket::connect(url, settings.open_limit);
  if (!opened) co_return Out(fmt::format("Could not reach Zorvelle: {}", opened.error()));

  // S5
  auto ex = co_await asio::this_coro::executor;
  // Plain pairs, not structured bindings, and each task's coroutine made before it is spawned:
  // g++ 12 mishandles both inside a coroutine.
  auto messages = io::Mpsc<std::string>::make();
  auto done = io::OneShot<bool>::make();
  auto writer =
      writer_task(std::move(messages.second), opened->share(), settings.close_limit, std::move(done.first));
  io::spawn(ex, std::move(writer), "phone link writer");
  auto turns = io::Mpsc<Turn>::make();
  auto reader = reader_task(opened->share(), turns.first);
  io::spawn(ex, std::move(reader), "phone link reader");
  auto& done_rx = done.second;
  const auto link_id = state->phone->link_id();
  const auto name = state->phone->display_name();
  // The session keeps the sending end for replies; the chat map starts empty.
  Connection conn{state, std::move(messages.first), {}};
  bool linked = false, airdock_stale = false;
  std::vector<io::Task> pumps;
  auto account_pump = tick_pump<AccountTick>(settings.account_tick, turns.first);
  pumps.push_back(io::spawn(ex, std::move(account_pump), "phone link account tick"));
  auto airdock_pump = tick_pump<AirdockTick>(settings.airdock_tick, turns.first);
  pumps.push_back(io::spawn(ex, std::move(airdock_pump), "phone link airdock tick"));
  auto events = event_pump(
      state->events.subscribe({"airdock.flight", "airdock.bots.changed", "phone.changed"}), turns.first);
  pumps.push_back(io::spawn(ex, std::move(events), "phone link events"));
  auto wakes = wake_pump(state->phone, turns.first);
  pumps.push_back(io::spawn(ex, std::move(wakes), "phone link wake"));
  // The session's own sender is dropped once every pump holds a copy, so the turn queue can close
  // only when all its sources are gone.
  turns.first.reset();

  // Sent on auth:ok or auth:not_required, after which the relay answers link:ok or link:refused.
  auto hello = [&] {
    send(conn.outgoing,
         {{"type", "link:hello"}, {"linkId", link_id}, {"name", name}, {"version", core::kRelayVersion}});
  };

  // S6
  Out outcome;
  for (bool running = true; running;) {
    auto next = co_await turns.second.recv();
    if (!next) break;  // every source is gone: cannot happen while the pumps run
    auto& turn = *next;
    switch (turn.index()) {
      case 0: {
        auto& item = std::get<0>(turn).item;
        if (std::holds_alternative<io::Closed>(item)) {
          running = false;
        } else if (std::holds_alternative<io::Lagged>(item)) {
          // A lag may have dropped a relevant event, so the snapshot is marked stale as if one had
          // arrived.
          airdock_stale = true;
        } else {
          const auto& kind = engine_core::events::event_of(item)->kind;
          if (kind == "airdock.flight" || kind == "airdock.bots.changed" || kind == "phone.changed")
            airdock_stale = true;
        }
        break;
      }
      case 1:
        // At most one snapshot per Airdock tick, however many events came, and only once link:ok
        // has been seen.
        if (linked && airdock_stale) {
          airdock_stale = false;
          co_await send_airdock_state(state, *sub, conn.outgoing);
        }
        break;
      case 2:
        // A wake ends the session only when phone access was switched off.
        if (!state->phone->enabled()) running = false;
        break;
      case 3: {
        auto now_sub = state->account.user_sub();
        // A sign-out or a switch to another account ends the session, since its token and
        // snapshots belong to the first account. Finished chats are pruned on every account tick.
        if (!now_sub || *now_sub != *sub) {
          running = false;
          break;
        }
        std::erase_if(conn.chats, [](const auto& entry) { return entry.second.finished(); });
        break;
      }
      case 4: {
        auto& frame = std::get<4>(turn).frame;
        if (frame.failure) {
          // Any outcome text makes link_task log it, show it as the status and double the pause.
          outcome = fmt::format("Connection to Zorvelle lost: {}", *frame.failure);
          running = false;
          break;
        }
        const auto& f = frame.frame;
        if (f.kind == http::WsFrame::Kind::close) {
          outcome = "Zorvelle closed the connection.";
          running = false;
          break;
        }
        if (f.kind == http::WsFrame::Kind::ended) {
          outcome = "Connection to Zorvelle closed.";
          running = false;
          break;
        }
        if (f.kind != http::WsFrame::Kind::text) break;
        auto message = core::read_message(f.data);
        if (!message) break;
        const auto type = (*message)["type"].get<std::string>();
        if (type == "auth:required") {
          send(conn.outgoing, {{"type", "auth"}, {"token", token.text}});
        } else if (type == "auth:ok" || type == "auth:not_required") {
          hello();
        } else if (type == "auth:failed") {
          outcome = "Sign in to Zorvelle Hub again.";
          running = false;
        } else if (type == "auth:expired") {
          // Ends with no outcome, so link_task treats it as a clean end and reconnects after the
          // first pause with a new token.
          running = false;
        } else if (type == "link:ok") {
          // Marks the link up with no error. The first snapshot goes out at once, without waiting
          // for a tick.
          state->phone->set_status(true, std::nullopt);
          linked = true;
          co_await send_airdock_state(state, *sub, conn.outgoing);
        } else if (type == "link:refused") {
          outcome = fmt::format("Zorvelle refused this computer ({}).",
                                string_of(*message, "reason").value_or("unknown"));
          running = false;
        } else if (type == "rpc:request") {
          co_await dispatch(conn, *message);
        } else if (type == "rpc:cancel") {
          // Only chats can be cancelled; an id not in the map is ignored.
          if (auto id = string_of(*message, "id")) {
            if (auto it = conn.chats.find(*id); it != conn.chats.end()) {
              it->second.abort();
              conn.chats.erase(it);
            }
          }
        }
        break;
      }
    }
  }

  // S7
  for (auto& pump : pumps) pump.abort();
  for (auto& [id, task] : conn.chats) task.abort();
  conn.chats.clear();
  // With the pumps and chats aborted, dropping this sender leaves the writer to drain its queue,
  // close the socket and signal done.
  conn.outgoing.reset();
  // Dropping the receiver makes the reader's next push fail, so it stops after its next frame.
  turns.second = {};
  asio::steady_timer grace(ex, settings.writer_grace);
  // Waits for whichever comes first, the writer's done or writer_grace; the result is not used.
  auto writer_or_grace = done_rx.recv() || grace.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(writer_or_grace);
  co_return outcome;
}

asio::awaitable<void> link_task(std::shared_ptr<api::AppState> state, LinkSettings settings) {
  // Counted in units of settings.second; it restarts at first_pause after a clean end or while
  // idle.
  unsigned delay = settings.first_pause;
  for (;;) {
    std::chrono::milliseconds wait{};
    if (state->phone->enabled() && state->account.user_sub()) {
      auto outcome = co_await run_session(state, settings);
      if (!outcome) {
        state->phone->set_status(false, std::nullopt);
        delay = settings.first_pause;
      } else {
        entry::engine_log(fmt::format("phone link: {}", *outcome));
        state->phone->set_status(false, *outcome);
        // Each failed session doubles the pause up to max_pause. Example: with first_pause 1,
        // successive failures give 2, 4, 8 and so on.
        delay = std::min(delay * 2, settings.max_pause);
      }
      if (settings.on_pause) settings.on_pause(delay);
      wait = settings.second * delay;
    } else {
      state->phone->set_status(false, std::nullopt);
      delay = settings.first_pause;
      // With access off or nobody signed in, the loop only polls every idle_pause.
      wait = settings.second * settings.idle_pause;
    }
    // A wake cuts the pause short, so a change on the phone switch is acted on without waiting out
    // the pause.
    auto wake_or_pause = state->phone->wake().wait() || pause(wait);
    co_await std::move(wake_or_pause);
  }
}

}  // namespace zorvelle_engine::phone_link
