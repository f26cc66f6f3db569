#pragma once
// The relay protocol's pure pieces: the socket address, how messages are read and written,
// the access rule's device check and the "home.wait" answer.
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::phone_link {

inline constexpr std::string_view kRelayVersion = "0.1.31";

// Deepest nesting read from the relay; a deeper message counts as invalid JSON.
inline constexpr std::size_t kMaxMessageDepth = 128;

// The backend base address with every trailing "/" removed, "https://" (first) turned into
// "wss://", then "http://" (first) into "ws://", and "/ws" appended.
std::string relay_url(std::string_view backend);

// A message from the relay: an object with a string "type", else nothing.
std::optional<nlohmann::json> read_message(std::string_view text);

// Compact JSON, keys in byte order at every depth, invalid UTF-8 replaced.
std::string to_message(const nlohmann::json& value);

// 8 to 64 bytes, each an ASCII letter, digit or hyphen.
bool valid_device_id(std::string_view id);

// {"error":{"code":"E_UNSUPPORTED"},"id":…,"ok":false,"type":"rpc:response"}
nlohmann::json unsupported(std::string_view id);
nlohmann::json response_ok(std::string_view id, nlohmann::json result);
nlohmann::json response_error(std::string_view id, std::string_view code, std::string_view message);

// "home.wait"'s W for `conversation` over the GPU status in its JSON form: null, a loading
// or a waiting object. Members missing or of another type count as absent.
nlohmann::json wait_state(const nlohmann::json& gpu, std::string_view conversation, std::uint64_t now_ms);

// Sets `name` to `value` unless the value holds a byte below 0x20 other than tab, or 0x7F.
void set_header(http::Headers& headers, std::string_view name, std::string_view value);

}  // namespace engine_core::phone_link
