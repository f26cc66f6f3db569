#pragma once
// The pure pieces of a phone's chat turn: reading the request, the answer's UTF-8 carry,
// the usage chunk and the refusal table.
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace engine_core::phone_link {

// Largest chat body, as compact JSON.
inline constexpr std::size_t kMaxChatBody = 12'582'912;
// Most of a refusal's body read; a longer one is cut and counts as not JSON.
inline constexpr std::size_t kMaxErrorBody = 1024 * 1024;

inline constexpr std::string_view kTooLarge = "The message is too large.";
inline constexpr std::string_view kNoAnswer = "The model did not answer.";
inline constexpr std::string_view kStoppedAnswering = "The model stopped answering.";

// "phone-" and a fresh version-4 UUID as 32 hex digits: 38 characters.
std::string fallback_run_id();

// What one "home.chat" hands the proxy, read from its params.
struct ChatRequest {
  std::string run;   // the conversation when it is 1 to 80 bytes, else a fallback id
  std::string body;  // compact JSON with "stream" true
  http::Headers headers;
};

// Nothing when `body` is not an object or its compact JSON is over kMaxChatBody.
// `label` is the cleaned device name. Headers whose values hold a control character are
// left out.
std::optional<ChatRequest> chat_request(const nlohmann::json& params, std::string_view label);

// Holds back only a character begun at the very end of what came so far; everything else
// goes out at once, an ill-formed sequence as one U+FFFD per maximal subpart.
class Utf8Carry {
 public:
  // The text ready to send after `piece` (possibly empty).
  std::string take(std::string_view piece);
  // What is still held at the body's end, unfinished bytes as U+FFFD (possibly empty).
  std::string finish();

 private:
  std::string held_;
};

// "data: " + {"object":"zorvelle.usage","usage":<usage>} + "\n\n".
std::string usage_chunk(const nlohmann::json& usage);

// The phone's code and message for a proxy refusal whose body is `body`; `cut` when the body
// was longer than what was read.
std::pair<std::string, std::string> refusal(std::string_view body, bool cut);

}  // namespace engine_core::phone_link
