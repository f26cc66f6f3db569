#pragma once
// The Telegram Bot API as the engine uses it: where it lives, the client for it and one
// call, POST "{base}/bot{token}/{method}" with a JSON body. The token is part of the address
// only; no failure text carries it.
#include <http/client.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine_core::airdock::telegram {

inline constexpr std::string_view kPublicApi = "https://api.telegram.org";
inline constexpr std::string_view kApiVariable = "ZORVELLE_TELEGRAM_API";
inline constexpr std::string_view kPurpose = "Airdock Telegram";
inline constexpr std::chrono::seconds kRequestTimeout{40};
// Telegram's answers are a few kilobytes; a bigger one is not an answer of Telegram's.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct TelegramError {
  // 0 when no HTTP answer came; else Telegram's error code or the HTTP status.
  std::uint16_t status = 0;
  std::string message;

  bool operator==(const TelegramError&) const = default;
};

using CallResult = std::expected<nlohmann::json, TelegramError>;

// The variable's value when valid UTF-8 and not blank, less trailing "/"; else the public
// endpoint. `value` may be null.
std::string api_base_from(const char* value);
// Reads ZORVELLE_TELEGRAM_API on every call.
std::string api_base();

// 40 s per request; redirect targets pass the outgoing-host check again.
http::Client telegram_client();

// Whatever the outcome, the token appears in no message. Holds no lock while it waits.
boost::asio::awaitable<CallResult> bot_api(const http::Client& client, std::string token, std::string method,
                                           nlohmann::json body);

}  // namespace engine_core::airdock::telegram
