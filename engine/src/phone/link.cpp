#include "phone/link.hpp"

#include "host/engine_log.hpp"
#include "host/entry.hpp"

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

// What the reader passes on: a frame, or the read's failure. A plain struct: g++ 12's
// std::expected lost the failure on its way through the queue and the select.
struct Frame {
  http::WsFrame frame;
  std::optional<std::string> failure;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits for `timer`, then sets it one period on: a periodic tick that a lost select keeps.
asio::awaitable<void> tick(asio::steady_timer& timer, std::chrono::milliseconds period) {
  co_await timer.async_wait(asio::use_awaitable);
  timer.expires_at(timer.expiry() + period);
}

// The five sources of a session's turn, each its own type so the select keeps them apart.
struct EventTurn {
  io::Broadcast<engine_core::events::Event>::Item item;
};
struct AirdockTick {};
struct Woken {};
struct AccountTick {};
struct FrameTurn {
  std::optional<Frame> frame;
};

asio::awaitable<EventTurn> next_event(engine_core::events::EventBus::Receiver& events) {
  // Awaited apart from the initializer: g++ 12 destroys such temporaries twice.
  auto item = co_await events.recv();
  co_return EventTurn{std::move(item)};
}
asio::awaitable<AirdockTick> airdock_tick(asio::steady_timer& timer, std::chrono::milliseconds period) {
  co_await tick(timer, period);
  co_return AirdockTick{};
}
asio::awaitable<Woken> woken(io::Notify& wake) {
  co_await wake.wait();
  co_return Woken{};
}
asio::awaitable<AccountTick> account_tick(asio::steady_timer& timer, std::chrono::milliseconds period) {
  co_await tick(timer, period);
  co_return AccountTick{};
}
asio::awaitable<FrameTurn> next_frame(io::Mpsc<Frame>::Receiver& frames) {
  auto frame = co_await frames.recv();
  co_return FrameTurn{std::move(frame)};
}

// Reads ahead into `frames` until the connection ends or nobody takes them.
asio::awaitable<void> reader_task(http::WebSocket socket, io::Mpsc<Frame>::Sender frames) {
  for (;;) {
    auto read = co_await socket.read();
    Frame frame;
    if (read)
      frame.frame = std::move(*read);
    else
      frame.failure = read.error();
    bool last = frame.failure || frame.frame.kind == http::WsFrame::Kind::close ||
                frame.frame.kind == http::WsFrame::Kind::ended;
    if (!frames.push(std::move(frame)) || last) co_return;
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

bool send(Outgoing& outgoing, const json& value) { return outgoing.push(core::to_message(value)); }

std::optional<std::string> check_access(api::AppState& state, const json& params) {
  if (!state.phone->enabled()) return "phone_access_off";
  auto sub = state.account.user_sub();
  if (!sub) return "phone_access_off";
  const json* device = nullptr;
  if (params.is_object())
    if (auto it = params.find("device"); it != params.end() && it->is_object()) device = &*it;
  if (!device) return "phone_denied";
  auto id = string_of(*device, "id");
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
  auto gpu = engine_core::gpu::to_json(state->gpu->snapshot());
  send(outgoing, core::response_ok(id, {{"wait", core::wait_state(gpu, conversation, wall_ms(*state))}}));
}

asio::awaitable<void> dispatch(Connection& connection, const json& message) {
  auto id = string_of(message, "id").value_or("");
  if (id.empty()) co_return;
  auto method = string_of(message, "method").value_or("");
  json params = nullptr;
  if (auto it = message.find("params"); it != message.end()) params = *it;
  if (method == "home.wait") {
    co_await handle_wait(connection.state, id, std::move(params), connection.outgoing);
    co_return;
  }
  send(connection.outgoing, core::unsupported(id));
}

asio::awaitable<void> writer_task(io::Mpsc<std::string>::Receiver messages, http::WebSocket socket,
                                  std::chrono::milliseconds close_limit, io::OneShot<bool>::Sender done) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) break;
    if (!co_await socket.write_text(std::move(*message))) break;
  }
  // Later pushes fail from here on.
  messages = {};
  co_await socket.close(close_limit);
  done.send(true);
}

asio::awaitable<std::optional<std::string>> run_session(std::shared_ptr<api::AppState> state,
                                                        const LinkSettings& settings) {
  using Out = std::optional<std::string>;
  // S1, S2: who this session belongs to, and the one token it sends.
  auto sub = state->account.user_sub();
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
  auto [sender, receiver] = io::Mpsc<std::string>::make();
  auto [done_tx, done_rx] = io::OneShot<bool>::make();
  io::spawn(ex, writer_task(std::move(receiver), opened->share(), settings.close_limit, std::move(done_tx)),
            "phone link writer");
  auto [frame_tx, frame_rx] = io::Mpsc<Frame>::make();
  io::spawn(ex, reader_task(opened->share(), std::move(frame_tx)), "phone link reader");
  const auto link_id = state->phone->link_id();
  const auto name = state->phone->display_name();
  Connection conn{state, std::move(sender), {}};
  bool linked = false, airdock_stale = false;
  asio::steady_timer account_timer(ex, asio::steady_timer::clock_type::now());
  asio::steady_timer airdock_timer(ex, asio::steady_timer::clock_type::now());
  auto events = state->events.subscribe();
  auto& wake = state->phone->wake();

  auto hello = [&] {
    send(conn.outgoing,
         {{"type", "link:hello"}, {"linkId", link_id}, {"name", name}, {"version", core::kRelayVersion}});
  };

  // S6
  Out outcome;
  for (bool running = true; running;) {
    // Named first, as every awaited value here: g++ 12 may destroy a temporary twice.
    auto select = next_event(events) || airdock_tick(airdock_timer, settings.airdock_tick) || woken(wake) ||
                  account_tick(account_timer, settings.account_tick) || next_frame(frame_rx);
    auto turn = co_await std::move(select);
    switch (turn.index()) {
      case 0: {
        auto& item = std::get<0>(turn).item;
        if (std::holds_alternative<io::Closed>(item)) {
          running = false;
        } else if (std::holds_alternative<io::Lagged>(item)) {
          airdock_stale = true;
        } else {
          const auto& kind = std::get<engine_core::events::Event>(item).kind;
          if (kind == "airdock.flight" || kind == "airdock.bots.changed" || kind == "phone.changed")
            airdock_stale = true;
        }
        break;
      }
      case 1:
        // The Airdock push comes with the phone's Airdock methods; until then the tick sends nothing.
        if (linked && airdock_stale) airdock_stale = false;
        break;
      case 2:
        if (!state->phone->enabled()) running = false;
        break;
      case 3: {
        auto now_sub = state->account.user_sub();
        if (!now_sub || *now_sub != *sub) {
          running = false;
          break;
        }
        std::erase_if(conn.chats, [](const auto& entry) { return entry.second.finished(); });
        break;
      }
      case 4: {
        auto& frame = std::get<4>(turn).frame;
        if (!frame) {  // the reader has gone without a last word: cannot happen, but ends cleanly
          running = false;
          break;
        }
        if (frame->failure) {
          outcome = fmt::format("Connection to Zorvelle lost: {}", *frame->failure);
          running = false;
          break;
        }
        const auto& f = frame->frame;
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
          running = false;
        } else if (type == "link:ok") {
          state->phone->set_status(true, std::nullopt);
          linked = true;
        } else if (type == "link:refused") {
          outcome = fmt::format("Zorvelle refused this computer ({}).",
                                string_of(*message, "reason").value_or("unknown"));
          running = false;
        } else if (type == "rpc:request") {
          co_await dispatch(conn, *message);
        } else if (type == "rpc:cancel") {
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
  for (auto& [id, task] : conn.chats) task.abort();
  conn.chats.clear();
  conn.outgoing.reset();
  frame_rx = {};
  asio::steady_timer grace(ex, settings.writer_grace);
  auto writer_or_grace = done_rx.recv() || grace.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(writer_or_grace);
  co_return outcome;
}

asio::awaitable<void> link_task(std::shared_ptr<api::AppState> state, LinkSettings settings) {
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
        delay = std::min(delay * 2, settings.max_pause);
      }
      if (settings.on_pause) settings.on_pause(delay);
      wait = settings.second * delay;
    } else {
      state->phone->set_status(false, std::nullopt);
      delay = settings.first_pause;
      wait = settings.second * settings.idle_pause;
    }
    auto wake_or_pause = state->phone->wake().wait() || pause(wait);
    co_await std::move(wake_or_pause);
  }
}

}  // namespace zorvelle_engine::phone_link
