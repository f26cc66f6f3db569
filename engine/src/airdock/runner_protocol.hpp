#pragma once
// The runner protocol: one compact JSON object per line each way over the runner's standard
// streams. The engine sends "start", "answer" and "ground"; the runner sends "step",
// "needs_you", "notify", "emit" and "land". Everything the engine keeps from a runner line
// is masked with the flight's secret values.
#include <engine_core/airdock/airdock.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvelle_engine::airdock_api {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kGroundLine = "{\"type\":\"ground\"}\n";
// A runner line longer than this is dropped unread, like one that does not parse.
inline constexpr std::size_t kMaxRunnerLine = 1'048'576;

// The text with every secret value longer than 3 bytes masked, then cut to its first `n`
// characters: masking first, so no part of a secret survives a cut.
std::string masked_cut(std::string_view text, std::size_t n, const std::vector<std::string>& secrets);
// A kept JSON value: masked, then shortened.
nlohmann::json masked_value(nlohmann::json value, const std::vector<std::string>& secrets);

// Whether the plan has a Telegram trigger or a `telegram_send` step at any depth.
bool plan_uses_telegram(const engine_core::airdock::plan::FlightPlan& plan);

// Alias -> chat id for each alias of permissions.telegram that names an allowed chat.
nlohmann::json runner_telegram_chats(const engine_core::airdock::plan::FlightPlan& plan,
                                     const engine_core::airdock::telegram::Telegram& telegram);

// The "telegram" member of the start line with the token it carries, or null and nothing:
// only for a plan that uses Telegram, with a bot connected and its token in the vault.
// Reads the vault: blocking.
struct TelegramBlock {
  nlohmann::json value;  // null: none
  std::optional<std::string> token;
};
TelegramBlock telegram_block(const engine_core::airdock::Airdock& store,
                             const engine_core::airdock::plan::FlightPlan& plan);

struct StartLine {
  const engine_core::airdock::flights::Flight* flight = nullptr;
  const engine_core::airdock::plan::FlightPlan* plan = nullptr;
  const std::map<std::string, std::string>* secrets = nullptr;
  nlohmann::json telegram;
  std::uint16_t port = 0;
};
// The start line's text, keys sorted, ended by "\n".
std::string start_line_text(const StartLine& start);

// The JSON value of a runner line, or nothing when it does not parse (nesting deeper than a
// plan may be counts as not parsing).
std::optional<nlohmann::json> parse_runner_line(std::string_view line);

// A member as text: its value when it is a string, else the empty text.
std::string text_member(const nlohmann::json& line, std::string_view key);

}  // namespace zorvelle_engine::airdock_api
