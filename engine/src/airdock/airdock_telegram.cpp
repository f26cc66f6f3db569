/*
 * Long-polls Telegram's "getUpdates" for the connected bot and turns each incoming message into
 * queued flights for the bots whose Telegram trigger matches it. poll_updates loops forever over
 * poll_once and sleeps for the pause that poll_once returns. poll_once reads the token from the
 * vault, calls the Bot API with the stored offset and records any failure in the telegram store.
 * It then hands the whole batch to handle_updates on the blocking pool. handle_updates advances
 * the offset past each update and passes messages to handle_update, which notes the chat, drops
 * unapproved or stale messages and calls dispatch.
 */
#include "airdock/airdock_telegram.hpp"

#include "airdock/airdock_api.hpp"
#include "host/engine_log.hpp"
#include "host/test_seams.hpp"

#include <engine_core/common/text.hpp>
#include <io/blocking.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace zorvelle_engine::airdock_telegram {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
namespace text = engine_core::text;
using nlohmann::json;

namespace {

// Used to saturate message ages and to keep update_id + 1 from overflowing.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> as_i64(const json* v) {
  if (!v) return std::nullopt;
  // An unsigned value above kMax, such as 2^63, gives nullopt instead of wrapping to a negative
  // number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Floats, strings and every other type fall through to nullopt.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Gives null when obj is not an object or lacks the key; the pointer refers into obj and lives
// only as long as obj does.
const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* text_member(const json& obj, const char* name) {
  const json* v = member(obj, name);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A present member is copied whatever its type; only a missing member becomes JSON null.
json copy_or_null(const json& obj, const char* name) {
  const json* v = member(obj, name);
  return v ? *v : json(nullptr);
}

// Telegram's words go into one log line: no line break or other control character there.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080-U+009F, NEL among them
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Fallback order: title, then the trimmed "first last", then username, then "chat". For example,
// first_name "Ann" with no last_name gives "Ann " and is trimmed to "Ann".
std::string chat_title(const json& chat) {
  if (const auto* title = text_member(chat, "title")) return *title;
  const auto* first = text_member(chat, "first_name");
  const auto* last = text_member(chat, "last_name");
  std::string joined = (first ? *first : std::string()) + " " + (last ? *last : std::string());
  std::string_view trimmed = text::trim(joined);
  if (!trimmed.empty()) return std::string(trimmed);
  if (const auto* username = text_member(chat, "username")) return *username;
  return "chat";
}

std::int64_t now_secs(const PollSettings& settings) {
  return static_cast<std::int64_t>(platform::unix_ms(settings.clock->wall_now()) / 1000);
}

// How many seconds ago `date` was, saturated at the ends of the range.
std::int64_t age_secs(std::int64_t now, std::int64_t date) {
  std::int64_t age = 0;
  // Overflow needs opposite signs: a negative date makes the age too large and saturates to kMax,
  // so the message counts as old; otherwise it saturates to kMin and the message is never too old.
  if (__builtin_sub_overflow(now, date, &age)) return date < 0 ? kMax : kMin;
  return age;
}

// Starts the flights of the launched bots that listen to this message.
void dispatch(api::AppState& state, const ad::telegram::TelegramChat& chat, const json& message,
              const std::string& message_text, const PollSettings& settings) {
  auto connected = state.airdock->telegram().get();
  const std::string username = connected ? connected->username : std::string();
  const json* from = member(message, "from");
  // Both sender fields stay null unless "from" is an object.
  json sender = {{"name", nullptr}, {"username", nullptr}};
  if (from && from->is_object()) sender = {{"name", copy_or_null(*from, "first_name")},
                                           {"username", copy_or_null(*from, "username")}};
  const json data = {{"chat", chat.alias},
                     {"chatId", chat.id},
                     {"chatTitle", chat.title},
                     {"text", std::string(text::first_code_points(message_text, kTriggerTextChars))},
                     {"messageId", copy_or_null(message, "message_id")},
                     {"date", copy_or_null(message, "date")},
                     {"from", std::move(sender)}};
  // A single millisecond timestamp serves every per-day count for this message.
  const std::uint64_t now = platform::unix_ms(settings.clock->wall_now());

  for (const auto& plan : state.airdock->telegram_targets(chat.alias, message_text, username)) {
    // A bot that is still flying skips this message; the message is not queued for it later.
    if (state.airdock->is_active(plan.id)) {
      entry::engine_log(fmt::format("airdock: {} is still flying, a Telegram message was not handled", plan.id));
      continue;
    }
    const std::uint32_t limit = plan.limits.flights_per_day;
    // A limit of 0 blocks every flight and emits "airdock.limit" each time.
    if (state.airdock->flights_today(plan.id, now) >= limit) {
      state.events.emit("airdock.limit", {{"botId", plan.id}, {"limit", "flightsPerDay"}, {"value", limit}});
      continue;
    }
    auto queued = airdock_api::queue_flight(state, plan, ad::flights::FlightMode::live,
                                            {"telegram", data, std::nullopt});
    // A failed queue is only logged, and the other targets still run.
    if (!queued)
      entry::engine_log(
          fmt::format("airdock: could not queue a Telegram flight for {}: {}", plan.id, queued.error()));
  }
}

void handle_update(api::AppState& state, const json& update, const PollSettings& settings) {
  const json* message = member(update, "message");
  // Updates that are not message objects are ignored, but handle_updates has already moved the
  // offset past them.
  if (!message || !message->is_object()) return;
  const json* chat = member(*message, "chat");
  if (!chat || !chat->is_object()) return;
  const auto chat_id = as_i64(member(*chat, "id"));
  if (!chat_id) return;
  const auto* type = text_member(*chat, "type");
  // A chat with no string "type" is recorded as "private".
  const std::string kind = type ? *type : "private";
  const std::string title = chat_title(*chat);
  const auto* body = text_member(*message, "text");
  // A message without "text" falls back to its caption; with neither, the text is empty.
  if (!body) body = text_member(*message, "caption");
  const std::string message_text = body ? *body : std::string();

  auto noted = state.airdock->telegram().note_chat(*chat_id, title, kind, message_text);
  // The first message from a new chat only registers the chat and starts nothing, even if a
  // trigger would match it.
  if (noted.is_new) {
    entry::engine_log(fmt::format("airdock: new Telegram chat {} waits for approval", noted.chat.alias));
    state.events.emit("airdock.telegram.chat", noted.chat.to_value());
    emit_changed(state);
    return;
  }
  if (noted.chat.state != ad::telegram::ChatState::allowed) return;
  // A missing or non-integer date becomes 0, which makes the age equal to the current Unix time,
  // far above 600, so the message is dropped.
  const std::int64_t date = as_i64(member(*message, "date")).value_or(0);
  if (age_secs(now_secs(settings), date) > kMaxMessageAgeSecs) return;
  dispatch(state, noted.chat, *message, message_text, settings);
}

// The stored error text for a failed poll.
std::string poll_error(const TelegramError& e) {
  // Both 401 and 404 map to the token being refused, and 409 to another reader; any other status
  // keeps Telegram's own text.
  if (e.status == 401 || e.status == 404) return kTokenRefused;
  if (e.status == 409) return kTakenElsewhere;
  return e.message;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error swallows timer errors such as cancellation, so pause returns normally.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

PollSettings poll_settings() {
  PollSettings settings;
  // Every pause is replaced with the seam's value; the clock keeps its default.
  if (auto shorter = test_seams::get().telegram_pause)
    settings.idle = settings.token_missing = settings.no_answer = settings.refused = settings.empty_floor =
        *shorter;
  return settings;
}

json connections_view(const api::AppState& state) {
  auto current = state.airdock->telegram().get();
  return {{"telegram", current ? current->to_value() : json(nullptr)}};
}

void emit_changed(const api::AppState& state) { state.events.emit("airdock.telegram.changed", connections_view(state)); }

std::int64_t handle_updates(api::AppState& state, const json& updates, std::int64_t offset,
                            const PollSettings& settings) {
  // Anything other than an array leaves the offset unchanged.
  if (!updates.is_array()) return offset;
  for (const json& update : updates) {
    // First, so updates skipped below are confirmed too.
    if (auto id = as_i64(member(update, "update_id"))) offset = std::max(offset, *id == kMax ? kMax : *id + 1);
    handle_update(state, update, settings);
  }
  return offset;
}

asio::awaitable<std::chrono::milliseconds> poll_once(std::shared_ptr<api::AppState> state,
                                                     const http::Client& client, const PollSettings& settings) {
  auto& telegram = state->airdock->telegram();
  if (!telegram.connected()) co_return settings.idle;
  // Even with a bot connected, nothing is polled when no launched bot listens and the "airdock"
  // app is not connected.
  if (!state->airdock->listens_to_telegram() && !api::is_app_connected(*state, "airdock"))
    co_return settings.idle;

  auto read_token = [vault = &state->airdock->vault()] { return vault->get(kTokenName); };
  std::optional<std::string> token;
  try {
    token = co_await io::blocking(read_token);
  } catch (const std::exception&) {
    // A vault exception is treated the same as a missing token.
    token.reset();
  }
  if (!token) {
    auto note = [s = state.get()] {
      // The change is broadcast only when set_error returns true.
      if (s->airdock->telegram().set_error(std::string(kTokenMissing))) emit_changed(*s);
    };
    co_await io::blocking(note);
    co_return settings.token_missing;
  }

  auto current = telegram.get();
  // With no stored connection, polling starts from offset 0.
  const std::int64_t offset = current ? current->offset : 0;
  const auto started = settings.clock->steady_now();
  // The Bot API timeout is 25 seconds and allowed_updates requests messages only.
  json body = {{"offset", offset}, {"timeout", 25}, {"allowed_updates", json::array({"message"})}};
  auto calling = bot_api(client, std::move(*token), "getUpdates", std::move(body));
  auto answer = co_await std::move(calling);
  if (!answer) {
    auto note = [s = state.get(), problem = poll_error(answer.error())] {
      if (!s->airdock->telegram().set_error(problem)) return;
      entry::engine_log("airdock: Telegram: " + one_line(problem));
      emit_changed(*s);
    };
    co_await io::blocking(note);
    // Status 0 means no HTTP answer and waits no_answer (10 s); any HTTP refusal, including 401
    // and 409, waits refused (30 s).
    co_return answer.error().status == 0 ? settings.no_answer : settings.refused;
  }

  // The state file is written here: the whole batch runs on the blocking pool.
  auto handle = [s = state.get(), updates = &*answer, offset, settings_ = &settings] {
    // A successful answer clears any stored error.
    if (s->airdock->telegram().set_error(std::nullopt)) emit_changed(*s);
    // Stored after the whole batch: a batch cut short by the end of the process comes again.
    s->airdock->telegram().set_offset(handle_updates(*s, *updates, offset, *settings_));
  };
  co_await io::blocking(handle);
  // A non-empty batch is followed at once by the next poll, which drains a backlog without
  // pausing.
  if (answer->is_array() && !answer->empty()) co_return std::chrono::milliseconds(0);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(settings.clock->steady_now() - started);
  // Example: with empty_floor 1000 ms and a call that took 300 ms, the pause is 700 ms; a 25 s
  // long poll gives 0.
  co_return std::max(settings.empty_floor - spent, std::chrono::milliseconds(0));
}

asio::awaitable<void> poll_updates(std::shared_ptr<api::AppState> state, PollSettings settings) {
  const http::Client client = telegram_client();
  for (;;) {
    // Stays refused when poll_once throws.
    std::chrono::milliseconds wait = settings.refused;
    try {
      wait = co_await poll_once(state, client, settings);
    } catch (const std::exception& e) {
      // The poller outlives any one pass; the next one starts after a pause.
      entry::engine_log("airdock: Telegram: " + one_line(e.what()));
    }
    // A zero wait skips the timer.
    if (wait.count() > 0) co_await pause(wait);
  }
}

}  // namespace zorvelle_engine::airdock_telegram
