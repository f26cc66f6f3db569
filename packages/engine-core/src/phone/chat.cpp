/*
 * Builds the streamed chat request that a phone sends over the link, and shapes the pieces that
 * come back. chat_request checks the phone's params, forces streaming, picks a run id and sets the
 * routing headers. Utf8Carry holds back bytes between streamed pieces so that each emitted piece
 * is whole UTF-8 text, and finish flushes what is left. usage_chunk frames usage as one
 * server-sent-events data line. refusal turns an error body into an RPC error code and message.
 */
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/phone/chat.hpp>
#include <engine_core/phone/protocol.hpp>

#include <http/json.hpp>

#include <array>

namespace engine_core::phone_link {

using nlohmann::json;

namespace {

// Compact one-line dump; invalid UTF-8 inside strings is replaced rather than thrown on, so
// dumping untrusted bodies cannot fail.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Null when obj is not an object, the key is absent or the value is not a string; the pointer
// lives only as long as obj.
const std::string* string_ptr(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string fallback_run_id() { return "phone-" + random::uuid_v4_hex(); }

std::optional<ChatRequest> chat_request(const json& params, std::string_view label) {
  // A missing or non-object params leaves body on this static null, which fails the object check
  // below and yields nullopt.
  static const json none;
  const json* body = &none;
  if (params.is_object())
    if (auto it = params.find("body"); it != params.end()) body = &*it;
  // Measured as it came, before "stream" is set.
  if (!body->is_object() || compact(*body).size() > kMaxChatBody) return std::nullopt;
  // Edits a copy, and "stream" overrides whatever the phone sent.
  json sent = *body;
  sent["stream"] = true;

  ChatRequest req;
  auto conversation = string_ptr(params, "conversation");
  // Only a conversation of 1 to 80 characters is used; an empty or 81-character one gets a fresh
  // random id instead.
  req.run = conversation && !conversation->empty() && conversation->size() <= 80 ? *conversation
                                                                                 : fallback_run_id();
  req.body = compact(sent);
  // set_header drops a value containing control characters, so such a run id still names the run
  // but sends no header.
  set_header(req.headers, "x-engine-run", req.run);
  set_header(req.headers, "x-engine-label", label);
  if (auto model = string_ptr(params, "model"); model && !model->empty())
    set_header(req.headers, "x-engine-model", *model);
  if (auto effort = string_ptr(params, "effort"); effort && !effort->empty())
    set_header(req.headers, "x-engine-effort", *effort);
  return req;
}

// The trailing bytes counted by text::unfinished_tail stay in held_ for the next call; for a
// 10-byte buffer with a 2-byte tail, 8 bytes are emitted and 2 kept. Valid text is copied as is,
// and anything else is repaired first.
std::string Utf8Carry::take(std::string_view piece) {
  held_.append(piece);
  const auto keep = text::unfinished_tail(held_);
  const std::string_view ready(held_.data(), held_.size() - keep);
  std::string out = text::valid_utf8(ready) ? std::string(ready) : text::lossy_utf8_by_subpart(ready);
  held_.erase(0, held_.size() - keep);
  return out;
}

// Called at stream end, so a stream cut mid-character still ends in repaired text; clearing lets
// the carry be reused.
std::string Utf8Carry::finish() {
  auto out = text::lossy_utf8_by_subpart(held_);
  held_.clear();
  return out;
}

// One event: "data: " plus the JSON and a blank line.
std::string usage_chunk(const json& usage) {
  return "data: " + compact(json{{"object", "zorvelle.usage"}, {"usage", usage}}) + "\n\n";
}

std::pair<std::string, std::string> refusal(std::string_view body, bool cut) {
  static constexpr std::array<std::string_view, 9> kRefusedAsIs = {"custom_endpoint_not_approved",
                                                                   "invalid_model_choice",
                                                                   "invalid_effort",
                                                                   "insufficient_credits",
                                                                   "sign_in_required",
                                                                   "models_not_open",
                                                                   "model_unavailable",
                                                                   "usage_limit",
                                                                   "not_supported"};
  // A cut body is never parsed and falls through to E_IO with kNoAnswer, like any body that yields
  // no object with an "error" member.
  const json parsed = cut ? json() : http::parse_json(body);
  const json* error = nullptr;
  if (parsed.is_object())
    if (auto it = parsed.find("error"); it != parsed.end()) error = &*it;
  const auto* code = error ? string_ptr(*error, "code") : nullptr;
  const auto* message = error ? string_ptr(*error, "message") : nullptr;
  std::string text = message ? *message : std::string(kNoAnswer);
  // These two codes replace the message with "no_model"; codes in kRefusedAsIs keep the relay's
  // message as E_DENIED; every other code, or none, becomes E_IO.
  if (code && (*code == "no_active_model" || *code == "runtime_not_installed"))
    return {"E_DENIED", "no_model"};
  for (auto c : kRefusedAsIs)
    if (code && *code == c) return {"E_DENIED", std::move(text)};
  return {"E_IO", std::move(text)};
}

}  // namespace engine_core::phone_link
