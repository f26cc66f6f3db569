#include "phone/chat.hpp"

#include "model_choice/inference_proxy.hpp"
#include "model_choice/proxied_body.hpp"

#include <engine_core/phone/chat.hpp>
#include <engine_core/phone/phone_link.hpp>
#include <engine_core/phone/protocol.hpp>
#include <io/blocking.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

namespace zorvelle_engine::phone_link {

namespace asio = boost::asio;
namespace core = engine_core::phone_link;
using nlohmann::json;

namespace {

// An aborted turn may see its cancellation come back as a failed read or an error answer:
// it must then send nothing.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

std::string device_name(const json& params) {
  if (!params.is_object()) return {};
  auto device = params.find("device");
  if (device == params.end() || !device->is_object()) return {};
  auto name = device->find("name");
  return name != device->end() && name->is_string() ? name->get<std::string>() : std::string();
}

// The next piece, or nothing at the end; `broken` when the read failed.
struct Piece {
  std::optional<std::string> text;
  bool broken = false;
};

asio::awaitable<Piece> next_piece(http::BodyStream& body) {
  Piece p;
  try {
    p.text = co_await body.next();
  } catch (...) {
    p.broken = true;
  }
  co_return p;
}

json chunk(std::string_view id, std::uint64_t seq, std::string data) {
  return {{"type", "rpc:chunk"}, {"id", id}, {"seq", seq}, {"data", std::move(data)}};
}

}  // namespace

asio::awaitable<void> chat_task(std::shared_ptr<api::AppState> state, std::string id, json params,
                                Outgoing outgoing, ChatSettings settings) {
  auto check = [s = state.get(), p = &params] { return check_access(*s, *p); };
  auto refused = co_await io::blocking(check);
  if (refused) {
    send(outgoing, core::response_error(id, "E_DENIED", *refused));
    co_return;
  }
  const auto label = core::clean_device_name(device_name(params));
  auto request = core::chat_request(params, label);
  if (!request) {
    send(outgoing, core::response_error(id, "E_TOO_LARGE", core::kTooLarge));
    co_return;
  }
  // Before the proxy sees the turn, so its usage cannot pass unseen.
  auto events = state->events.subscribe({"usage.request"});

  // Every argument named: g++ 12 destroys temporaries of a co_await expression twice.
  http::Response res;
  if (settings.proxy) {
    auto call = settings.proxy(state, std::move(request->headers), std::move(request->body));
    res = co_await std::move(call);
  } else {
    auto call = api::inference_proxy(state, api::Caller{"mobile"}, "chat/completions",
                                     std::move(request->headers), std::move(request->body));
    res = co_await std::move(call);
  }
  if (co_await cancelled()) co_return;
  auto stream = std::move(res.stream);
  if (!stream) stream = http::whole_body(std::move(res.body));

  if (res.status >= 400) {
    // Read whole, but bounded: a cut body counts as not JSON.
    std::string body;
    bool cut = false;
    for (;;) {
      auto piece = co_await next_piece(*stream);
      if (co_await cancelled()) co_return;
      if (piece.broken || !piece.text) break;
      if (piece.text->size() > core::kMaxErrorBody - body.size()) {
        cut = true;
        break;
      }
      body += *piece.text;
    }
    stream.reset();
    auto answer = core::refusal(body, cut);
    send(outgoing, core::response_error(id, answer.first, answer.second));
    co_return;
  }

  const auto type = res.headers.get("content-type");
  const std::string content_type =
      type && api::plain_header_value(*type) ? std::string(*type) : std::string("text/event-stream");
  if (!send(outgoing, {{"type", "rpc:head"},
                       {"id", id},
                       {"status", res.status},
                       {"headers", {{"content-type", content_type}}}}))
    co_return;

  std::uint64_t seq = 0;
  // False when the writer has ended: the turn stops there.
  auto deliver = [&](std::string text) {
    if (text.empty()) return true;
    if (!send(outgoing, chunk(id, seq, std::move(text)))) return false;
    ++seq;
    return true;
  };
  core::Utf8Carry carry;
  for (;;) {
    auto piece = co_await next_piece(*stream);
    if (co_await cancelled()) co_return;
    if (piece.broken) {
      send(outgoing, core::response_error(id, "E_IO", core::kStoppedAnswering));
      co_return;
    }
    if (!piece.text) break;
    if (!deliver(carry.take(*piece.text))) co_return;
  }
  if (!deliver(carry.finish())) co_return;
  // The answer is over: its GPU job ends and its usage settles now.
  stream.reset();

  const auto deadline = asio::steady_timer::clock_type::now() + settings.usage_wait;
  for (;;) {
    auto item = co_await events.recv_until(deadline);
    if (!item || std::holds_alternative<io::Closed>(*item)) break;
    // A lag drops the oldest events; the usage, sent after the answer's end, is still held.
    if (std::holds_alternative<io::Lagged>(*item)) continue;
    const auto& event = *engine_core::events::event_of(*item);
    if (event.kind != "usage.request" || !event.data.is_object()) continue;
    auto run = event.data.find("run");
    if (run == event.data.end() || !run->is_string() || run->get_ref<const std::string&>() != request->run)
      continue;
    send(outgoing, chunk(id, seq, core::usage_chunk(event.data)));
    break;
  }
  send(outgoing, {{"type", "rpc:end"}, {"id", id}});
}

}  // namespace zorvelle_engine::phone_link
