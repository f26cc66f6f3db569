#pragma once
// The connected Telegram bot: who it is, where its update stream stands, the chats that wrote
// to it with the user's decision on each, and the connection's last problem. Kept in
// connections/telegram.json; the bot token lives in the vault.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::airdock::telegram {

inline constexpr std::size_t kMaxChats = 200;
inline constexpr std::size_t kFirstTextChars = 200;

enum class ChatState : std::uint8_t { pending, allowed, ignored };

std::string_view state_name(ChatState s);
std::optional<ChatState> parse_state(std::string_view word);

struct TelegramChat {
  std::int64_t id = 0;
  std::string alias;
  std::string title;
  std::string kind;
  ChatState state = ChatState::pending;
  std::optional<std::string> first_text;
  std::uint64_t seen_at = 0;

  // Keys sorted; "firstText" only when set.
  nlohmann::json to_value() const;
  bool operator==(const TelegramChat&) const = default;
};

struct TelegramState {
  std::string username;
  std::string name;
  std::uint64_t connected_at = 0;
  std::int64_t offset = 0;
  std::vector<TelegramChat> chats;  // oldest first
  std::optional<std::string> error;

  // Keys sorted; "error" only when set.
  nlohmann::json to_value() const;
  bool operator==(const TelegramState&) const = default;
};

struct NotedChat {
  TelegramChat chat;
  bool is_new = false;
};

// The file's text, members in declaration order.
std::string telegram_state_text(const TelegramState& state);
// Nothing when any rule of the file is broken.
std::optional<TelegramState> parse_telegram_state(std::string_view text);

// A made-up alias for a chat title that none of `in_use` equals.
std::string alias_for(std::string_view title, const std::vector<std::string>& in_use);

// Every method holds the lock for its whole run and writes the file before it returns when
// it changed anything; write failures are ignored (memory keeps the change).
class Telegram {
 public:
  // A file that exists but does not read is set aside as telegram.json.bad: not connected.
  static std::unique_ptr<Telegram> at(std::filesystem::path path);

  bool connected() const;
  std::optional<TelegramState> get() const;
  // Nothing changes when the file cannot be written.
  std::expected<void, std::string> connect(const std::string& username, const std::string& name);
  void disconnect();
  void set_offset(std::int64_t offset);
  NotedChat note_chat(std::int64_t id, const std::string& title, const std::string& kind,
                      const std::optional<std::string>& text);
  std::expected<TelegramChat, std::string> decide(std::int64_t id, ChatState state,
                                                  const std::optional<std::string>& alias);
  std::optional<TelegramChat> allowed(std::string_view alias) const;
  // True when the stored problem changed.
  bool set_error(std::optional<std::string> problem);

 private:
  Telegram(std::filesystem::path path, std::optional<TelegramState> state);
  void write_locked() const;

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::optional<TelegramState> state_;
};

}  // namespace engine_core::airdock::telegram
