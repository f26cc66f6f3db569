// The connection routes: every answer is the whole connection view, and every change is
// announced with the same view.
#include "airdock/airdock_telegram.hpp"

#include "airdock/route_support.hpp"
#include "host/engine_log.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"
#include "host/strict_body.hpp"

#include <engine_core/common/text.hpp>
#include <http/extract.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <charconv>
#include <expected>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvelle_engine::airdock_telegram {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
namespace strict = engine_core::active_model::strict;
namespace text = engine_core::text;
using airdock_api::caller_app;
using airdock_api::refuse_caller;
using nlohmann::json;

// The token is trimmed in connect_telegram before any check, so white space around it is harmless.
struct ConnectBody {
  std::string token;
};

// In object form the state is required and the alias may be left out.
struct ChatBody {
  ad::telegram::ChatState state = ad::telegram::ChatState::pending;
  std::optional<std::string> alias;
};

// Found by the strict reader; both bodies may also come as an array of their values.
strict::Status read_into(ConnectBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"token"};
  auto field = [&out](std::size_t, const strict::Node& v) { return strict::read_into(out.token, v); };
  // Array form is read by position, so its single element is the token.
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct ConnectBody with 1 element", field);
  if (!n.is_object()) return strict::invalid_type(n, "struct ConnectBody");
  std::vector<bool> seen;
  if (auto r = strict::walk(n, known, seen, field); !r) return r;
  // Passing {0} makes an object that never named "token" fail here, after walk has read every
  // member it did name.
  return strict::require(known, seen, {0});
}

strict::Status read_into(ChatBody& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"state", "alias"};
  static constexpr std::string_view states[] = {"pending", "allowed", "ignored"};
  auto field = [&out](std::size_t k, const strict::Node& v) -> strict::Status {
    // Index 1 is the alias; every other index is the state.
    if (k == 1) return strict::read_into(out.alias, v);
    std::size_t index = 0;
    // The state is read by its position in `states` and cast straight to ChatState, so "ignored"
    // becomes 2; this order has to match the enum's.
    if (auto r = strict::read_variant(index, v, states, "enum ChatState"); !r) return r;
    out.state = static_cast<ad::telegram::ChatState>(index);
    return {};
  };
  if (n.type == strict::Node::Type::array)
    return strict::walk_sequence(n, std::size(known), "struct ChatBody with 2 elements", field);
  if (!n.is_object()) return strict::invalid_type(n, "struct ChatBody");
  std::vector<bool> seen;
  if (auto r = strict::walk(n, known, seen, field); !r) return r;
  return strict::require(known, seen, {0});
}

namespace {

// Shown to the user: kBadForm when the token fails the local shape check, kNotAccepted when
// Telegram itself refuses it.
constexpr const char* kBadForm =
    "This does not look like a Telegram bot token. Copy the whole token from BotFather, like 123456:ABC-DEF…";
constexpr const char* kNotAccepted = "Telegram did not accept this token. Copy it again from BotFather.";
constexpr std::size_t kMinTokenBytes = 20;

http::Response view(const api::AppState& state) { return http::json_response(200, connections_view(state)); }

// Only a shape check: at least 20 bytes, a colon somewhere, and no white space at any byte offset.
// For example "123:abc" has its colon but fails on length.
bool well_formed(std::string_view token) {
  if (token.size() < kMinTokenBytes || token.find(':') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if (text::white_space_at(token, i) > 0) return false;
  return true;
}

// A signed decimal with an optional sign, as the path holds it.
std::optional<std::int64_t> chat_id(std::string_view digits) {
  // from_chars takes a leading '-' but not a '+', so a '+' is stripped by hand first. A "+-5" is
  // refused so that only one sign is allowed; "-100123" parses to -100123, while trailing
  // characters or an out-of-range value give nothing.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// A pool job's value, or the description of why the job itself broke.
template <class Job>
asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> on_pool(Job& job) {
  // An exception thrown by the job on the pool becomes the error string, so a route can answer 500
  // instead of letting the coroutine throw. The outer expected holds this failure; the job's own
  // result sits inside it.
  try {
    co_return co_await io::blocking(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

void emit_vault_changed(const api::AppState& state) {
  // The event carries only the vault entry's name, never the token.
  state.events.emit("airdock.vault.changed", {{"name", kTokenName}});
}

}  // namespace

asio::awaitable<http::Response> get_connections(std::shared_ptr<api::AppState> state, http::Request) {
  co_return view(*state);
}

asio::awaitable<http::Response> connect_telegram(std::shared_ptr<api::AppState> state, http::Request req) {
  // The body is parsed before the caller check, so a malformed body is answered even for a refused
  // caller.
  auto body = api::strict_body<ConnectBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  const std::string token(text::trim(body->token));
  if (!well_formed(token)) co_return api::api_error_str(400, "invalid_token", kBadForm);

  const http::Client client = telegram_client();
  auto asking = bot_api(client, token, "getMe", json::object());
  auto me = co_await std::move(asking);
  if (!me) {
    // 401 and 404 from getMe mean the token itself is bad; any other failure is reported as
    // Telegram being unreachable.
    if (me.error().status == 401 || me.error().status == 404)
      co_return api::api_error_str(400, "invalid_token", kNotAccepted);
    co_return api::api_error(502, "telegram_unreachable", std::move(me.error().message));
  }
  // Missing or non-string fields fall back: the name falls back to the username, and the username
  // falls back to empty.
  const json* username_value = me->is_object() && me->contains("username") ? &(*me)["username"] : nullptr;
  const json* first_name = me->is_object() && me->contains("first_name") ? &(*me)["first_name"] : nullptr;
  const std::string username =
      username_value && username_value->is_string() ? username_value->get<std::string>() : std::string();
  const std::string name = first_name && first_name->is_string() ? first_name->get<std::string>() : username;

  // The token is stored first: a connection is recorded only with its token in the vault, and
  // one the disk does not take puts the vault back as it was.
  auto store = [s = state.get(), token_ = &token, username_ = &username,
                name_ = &name]() -> engine_core::airdock::plan::Changed<void> {
    // The lambda reads through pointers to the coroutine's locals; they stay valid because the
    // frame outlives the awaited pool job.
    auto connect = [&] { return s->airdock->telegram().connect(*username_, *name_); };
    auto saved = s->airdock->vault().set(kTokenName, *token_, connect);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
  };
  // Three outcomes: the job threw (500 internal), the disk did not take the change (unsaved), or
  // the vault refused it (500 vault).
  auto saved = co_await on_pool(store);
  if (!saved) co_return api::api_error(500, "internal", std::move(saved.error()));
  if (!*saved && (*saved).error().unsaved) co_return api::unsaved("airdock", std::move((*saved).error().message));
  if (!*saved) co_return api::api_error(500, "vault", std::move((*saved).error().message));

  // Only the username is logged, not the token.
  entry::engine_log(fmt::format("airdock: Telegram connected as @{}", username));
  emit_changed(*state);
  emit_vault_changed(*state);
  co_return view(*state);
}

asio::awaitable<http::Response> disconnect_telegram(std::shared_ptr<api::AppState> state, http::Request req) {
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  // Whatever the vault says, the connection ends.
  auto forget = [s = state.get()] {
    try {
      (void)s->airdock->vault().remove(kTokenName);
    } catch (const std::exception&) {
    }
    s->airdock->telegram().disconnect();
  };
  co_await io::blocking(forget);
  emit_changed(*state);
  emit_vault_changed(*state);
  co_return view(*state);
}

asio::awaitable<http::Response> decide_chat(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string raw_id(req.param("id"));
  // The id is checked before the body, and a bad one is answered as plain text rather than as a
  // JSON error.
  auto id = chat_id(raw_id);
  if (!id)
    co_return http::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", raw_id));
  auto body = api::strict_body<ChatBody>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_caller(caller_app(req))) co_return std::move(*refused);
  // The alias is trimmed but kept present, so an alias of only spaces arrives as an empty string.
  if (body->alias) body->alias = std::string(text::trim(*body->alias));

  // b points into `body`, which lives in the coroutine frame across the await.
  auto decide = [s = state.get(), chat = *id, b = &*body] {
    return s->airdock->telegram().decide(chat, b->state, b->alias);
  };
  auto decided = co_await on_pool(decide);
  if (!decided) co_return api::api_error(500, "internal", std::move(decided.error()));
  // A decision the connection refuses becomes 400 invalid_chat, carrying its message.
  if (!*decided) co_return api::api_error(400, "invalid_chat", std::move(decided->error()));
  emit_changed(*state);
  co_return view(*state);
}

}  // namespace zorvelle_engine::airdock_telegram
