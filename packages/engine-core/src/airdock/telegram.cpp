/*
 * Keeps the connection record for a Telegram account (username, name, connection time, update
 * offset, known chats and last error) in a JSON file, and decides which chats may be used.
 * parse_telegram_state and telegram_state_text convert between the file text and TelegramState,
 * with read_chat checking each chat entry strictly. A Telegram object owns the path and an
 * optional state guarded by mu_; having no state means not connected. Each mutating method changes
 * the in-memory state and then rewrites the file, or deletes the file on disconnect. New chats
 * arrive through note_chat as pending with a generated alias, and decide moves them to allowed or
 * ignored.
 */
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/telegram.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/model_choice/strict_json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace engine_core::airdock::telegram {

namespace fs = std::filesystem;
namespace strict = engine_core::active_model::strict;
using nlohmann::json;
using nlohmann::ordered_json;
using strict::Node;

namespace {

// Indexed by ChatState's underlying value: state_name, parse_state and read_chat cast between the
// enum and a position here, so this order must match the enum's.
constexpr std::array<std::string_view, 3> kStates = {"pending", "allowed", "ignored"};
// Nesting limit handed to strict::parse for the state file.
constexpr std::size_t kFileDepth = 8;
// Longest alias that alias_for builds before adding any -N suffix.
constexpr std::size_t kMaxMadeAlias = 40;

using Fail = std::unexpected<std::string>;
// Every parse failure here carries the same short message, and callers in this file only test for
// success.
Fail fail() { return Fail(std::string("invalid")); }

// Accepts a signed integer as it is, or an unsigned one that fits int64; for example
// 9223372036854775808 (2^63) is rejected rather than wrapped to a negative id or offset.
strict::Status read_i64(std::int64_t& out, const Node& n) {
  if (n.type == Node::Type::sinteger) {
    out = n.i;
    return {};
  }
  if (n.type == Node::Type::uinteger &&
      n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return {};
  }
  return fail();
}

// Fills c from one entry of chats. Every key except firstText is required, so an entry lacking
// seenAt fails, while one lacking firstText leaves first_text as default-constructed.
strict::Status read_chat(TelegramChat& c, const Node& n) {
  if (!n.is_object()) return fail();
  constexpr std::array<std::string_view, 7> keys = {"id",    "alias",     "title", "kind",
                                                    "state", "firstText", "seenAt"};
  std::vector<bool> seen;
  auto r = strict::walk(n, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    std::size_t index = 0;
    switch (k) {
      case 0:
        return read_i64(c.id, v);
      case 1:
        return strict::read_into(c.alias, v);
      case 2:
        return strict::read_into(c.title, v);
      case 3:
        return strict::read_into(c.kind, v);
      case 4:
        // A state word outside kStates fails; otherwise index is the word's position, cast
        // straight to ChatState.
        if (auto s = strict::read_variant(index, v, kStates, "chat state"); !s) return s;
        c.state = static_cast<ChatState>(index);
        return {};
      case 5:
        return strict::read_into(c.first_text, v);
      // Index 6, seenAt.
      default:
        return strict::read_into(c.seen_at, v);
    }
  });
  if (!r) return r;
  return strict::require(keys, seen, {0, 1, 2, 3, 4, 6});
}

// Writes keys in the order read_chat lists them and omits firstText when it is absent, so a saved
// chat parses back to the same fields.
ordered_json chat_members(const TelegramChat& c) {
  ordered_json o = ordered_json::object();
  o["id"] = c.id;
  o["alias"] = c.alias;
  o["title"] = c.title;
  o["kind"] = c.kind;
  o["state"] = state_name(c.state);
  if (c.first_text) o["firstText"] = *c.first_text;
  o["seenAt"] = c.seen_at;
  return o;
}

// Templated so that to_value can build a plain json, whose keys come out sorted, while the file
// text uses ordered_json and keeps this insertion order.
template <class J>
J state_members(const TelegramState& s) {
  J o = J::object();
  o["username"] = s.username;
  o["name"] = s.name;
  o["connectedAt"] = s.connected_at;
  o["offset"] = s.offset;
  J chats = J::array();
  for (const auto& c : s.chats) chats.push_back(J(chat_members(c)));
  o["chats"] = std::move(chats);
  if (s.error) o["error"] = *s.error;
  return o;
}

// The unsaved answer for a chat the state does not keep: treated as ignored.
TelegramChat unsaved(std::int64_t id, const std::string& title, const std::string& kind) {
  // Built fresh on each call, so its seenAt is the moment of the call.
  return TelegramChat{id, "", title, kind, ChatState::ignored, std::nullopt, now_ms()};
}

}  // namespace

// s must be one of the three states, because its value indexes kStates directly.
std::string_view state_name(ChatState s) { return kStates[static_cast<std::size_t>(s)]; }

// Exact, case-sensitive match: "Allowed" gives nullopt.
std::optional<ChatState> parse_state(std::string_view word) {
  for (std::size_t k = 0; k < kStates.size(); ++k)
    if (kStates[k] == word) return static_cast<ChatState>(k);
  return std::nullopt;
}

json TelegramChat::to_value() const { return json(chat_members(*this)); }

json TelegramState::to_value() const { return state_members<json>(*this); }

std::string telegram_state_text(const TelegramState& state) {
  return pretty(state_members<ordered_json>(state));
}

// Returns nullopt for unparsable text, a non-object root or any field of the wrong type. Unlike
// chat entries, no top-level key is required, so missing ones keep TelegramState's defaults.
std::optional<TelegramState> parse_telegram_state(std::string_view text) {
  auto tree = strict::parse(text, kFileDepth);
  if (!tree || !tree->is_object()) return std::nullopt;
  TelegramState s;
  constexpr std::array<std::string_view, 6> keys = {"username", "name",  "connectedAt",
                                                    "offset",   "chats", "error"};
  std::vector<bool> seen;
  auto r = strict::walk(*tree, keys, seen, [&](std::size_t k, const Node& v) -> strict::Status {
    switch (k) {
      case 0:
        return strict::read_into(s.username, v);
      case 1:
        return strict::read_into(s.name, v);
      case 2:
        return strict::read_into(s.connected_at, v);
      case 3:
        return read_i64(s.offset, v);
      case 4:
        if (v.type != Node::Type::array) return fail();
        // The vector is sized first and each slot is filled in place; the first bad chat rejects
        // the whole file.
        s.chats.assign(v.items.size(), TelegramChat{});
        for (std::size_t c = 0; c < v.items.size(); ++c)
          if (auto chat = read_chat(s.chats[c], v.items[c]); !chat) return chat;
        return {};
      default:
        return strict::read_into(s.error, v);
    }
  });
  if (!r) return std::nullopt;
  return s;
}

// Lowercases title, turns every character other than a-z and 0-9 into a dash, joins the non-empty
// runs with single dashes, cuts to kMaxMadeAlias bytes and falls back to "chat". For example,
// "Café Team!" gives "caf--team-", then "caf-team"; if that is in in_use, the first free one of
// "caf-team-2", "caf-team-3" and so on is returned.
std::string alias_for(std::string_view title, const std::vector<std::string>& in_use) {
  std::string dashed;
  for (char32_t cp : text::code_points(text::lower(title))) {
    bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9');
    dashed.push_back(keep ? static_cast<char>(cp) : '-');
  }
  std::string base;
  std::size_t start = 0;
  // Uses <= so that the last run, which ends at the string's end with no dash after it, is still
  // visited; start then passes size and the loop stops.
  while (start <= dashed.size()) {
    auto end = dashed.find('-', start);
    if (end == std::string::npos) end = dashed.size();
    if (end > start) {
      if (!base.empty()) base.push_back('-');
      base.append(dashed, start, end - start);
    }
    start = end + 1;
  }
  // The cut can leave a trailing dash when the byte at the limit was a separator.
  if (base.size() > kMaxMadeAlias) base.resize(kMaxMadeAlias);
  if (base.empty()) base = "chat";
  auto taken = [&](const std::string& a) {
    return std::find(in_use.begin(), in_use.end(), a) != in_use.end();
  };
  if (!taken(base)) return base;
  // No upper bound is needed: in_use is finite, so some suffix is always free.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

std::unique_ptr<Telegram> Telegram::at(fs::path path) {
  // Whatever read_or_set_aside returns becomes the state; an empty one means not connected.
  auto state = read_or_set_aside(path, [](std::string_view text) { return parse_telegram_state(text); });
  return std::unique_ptr<Telegram>(new Telegram(std::move(path), std::move(state)));
}

Telegram::Telegram(fs::path path, std::optional<TelegramState> state)
    : path_(std::move(path)), state_(std::move(state)) {}

// Caller must hold mu_. With no state, the file is deleted rather than written empty.
void Telegram::write_locked() const {
  if (state_)
    (void)write_json_file(path_, telegram_state_text(*state_));
  else
    (void)std::remove(path_.c_str());
}

bool Telegram::connected() const {
  std::lock_guard lock(mu_);
  return state_.has_value();
}

std::optional<TelegramState> Telegram::get() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Reconnecting as the same username keeps chats, offset and connectedAt, refreshing only name and
// clearing error. Any other username starts over with offset 0 and no chats.
std::expected<void, std::string> Telegram::connect(const std::string& username, const std::string& name) {
  std::lock_guard lock(mu_);
  auto next = state_;
  if (next && next->username == username) {
    next->name = name;
    next->error.reset();
  } else {
    next = TelegramState{username, name, now_ms(), 0, {}, std::nullopt};
  }
  // Connected only once the file says so.
  if (auto written = write_json_file(path_, telegram_state_text(*next)); !written) return written;
  // Reached only after a successful write, so a failed write leaves the previous state untouched.
  state_ = std::move(next);
  return {};
}

void Telegram::disconnect() {
  std::lock_guard lock(mu_);
  state_.reset();
  write_locked();
}

// Ignored while disconnected; an unchanged offset skips the file write.
void Telegram::set_offset(std::int64_t offset) {
  std::lock_guard lock(mu_);
  if (!state_ || state_->offset == offset) return;
  state_->offset = offset;
  write_locked();
}

// The bool in the result is true only when this call added the chat.
NotedChat Telegram::note_chat(std::int64_t id, const std::string& title, const std::string& kind,
                              const std::optional<std::string>& text) {
  std::lock_guard lock(mu_);
  // Disconnected: nothing is kept, and the chat is reported as ignored.
  if (!state_) return {unsaved(id, title, kind), false};
  auto& chats = state_->chats;
  auto known = std::find_if(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == id; });
  if (known != chats.end()) {
    known->seen_at = now_ms();
    // An empty title never overwrites the stored one.
    if (!title.empty() && title != known->title) known->title = title;
    TelegramChat copy = *known;
    write_locked();
    return {std::move(copy), false};
  }
  // At the limit, the first ignored chat is evicted to make room; if every chat is pending or
  // allowed, the newcomer is not stored.
  if (chats.size() >= kMaxChats) {
    auto ignored = std::find_if(chats.begin(), chats.end(),
                                [](const TelegramChat& c) { return c.state == ChatState::ignored; });
    if (ignored == chats.end()) return {unsaved(id, title, kind), false};
    chats.erase(ignored);
  }
  // Aliases are collected after any eviction, so the evicted chat's alias may be reused.
  std::vector<std::string> aliases;
  aliases.reserve(chats.size());
  for (const auto& c : chats) aliases.push_back(c.alias);
  TelegramChat chat{id, alias_for(title, aliases), title, kind, ChatState::pending, std::nullopt, now_ms()};
  // Only the first kFirstTextChars code points of the message are kept.
  if (text) chat.first_text = std::string(text::first_code_points(*text, kFirstTextChars));
  chats.push_back(chat);
  write_locked();
  return {std::move(chat), true};
}

// Checks the alias before looking up the chat, so a bad alias is reported even for an unknown id.
// The chat's own current alias does not count as taken, so sending it again is accepted.
std::expected<TelegramChat, std::string> Telegram::decide(std::int64_t id, ChatState state,
                                                          const std::optional<std::string>& alias) {
  std::lock_guard lock(mu_);
  if (!state_) return std::unexpected("Telegram is not connected.");
  auto& chats = state_->chats;
  if (alias) {
    if (!plan::valid_id(*alias))
      return std::unexpected("The chat name may only use lowercase letters, digits, - and _.");
    for (const auto& c : chats)
      if (c.id != id && c.alias == *alias) return std::unexpected("Another chat already uses this name.");
  }
  auto chat = std::find_if(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == id; });
  if (chat == chats.end()) return std::unexpected("There is no such chat.");
  chat->state = state;
  if (alias) chat->alias = *alias;
  TelegramChat copy = *chat;
  write_locked();
  return copy;
}

// Returns the first chat with this alias that is in the allowed state; pending or ignored chats
// with it give nullopt.
std::optional<TelegramChat> Telegram::allowed(std::string_view alias) const {
  std::lock_guard lock(mu_);
  if (!state_) return std::nullopt;
  for (const auto& c : state_->chats)
    if (c.alias == alias && c.state == ChatState::allowed) return c;
  return std::nullopt;
}

// Returns true only when the stored error changed and the file was rewritten; passing nullopt
// clears the error.
bool Telegram::set_error(std::optional<std::string> problem) {
  std::lock_guard lock(mu_);
  if (!state_ || state_->error == problem) return false;
  state_->error = std::move(problem);
  write_locked();
  return true;
}

}  // namespace engine_core::airdock::telegram
