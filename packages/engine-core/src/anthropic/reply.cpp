// Messages API answers and errors -> OpenAI-style completions and error objects.
#include <http/json.hpp>
#include <engine_core/anthropic/anthropic.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace engine_core::anthropic {

using json = nlohmann::json;

namespace {

// Only a non-negative integer counts; a missing member, a negative number, a float or a non-object
// usage gives 0.
std::uint64_t count(const json& usage, std::string_view name) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(name);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// Sums that cannot wrap: endpoints report what they like.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  // Saturates at the maximum: max-1 plus 5 gives max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

const json* string_at(const json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}

// The first `n` characters of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character and are not counted; the loop stops at the
  // lead byte of character n+1. For "héllo" and n = 2, h and the lead byte of é are counted, é's
  // second byte is skipped, and l stops the loop at byte 3, giving "hé".
  std::size_t i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
  return s.substr(0, i);
}

}  // namespace

// Absent or unknown stop reasons, including end_turn and stop_sequence, map to "stop".
std::string finish_reason(std::optional<std::string_view> stop_reason) {
  if (!stop_reason) return "stop";
  if (*stop_reason == "refusal") return "content_filter";
  if (*stop_reason == "tool_use") return "tool_calls";
  if (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded") return "length";
  return "stop";
}

json usage(const json& value) {
  auto in = count(value, "input_tokens");
  auto out = count(value, "output_tokens");
  auto read = count(value, "cache_read_input_tokens");
  auto write = count(value, "cache_creation_input_tokens");
  // Prompt tokens add cache reads and writes to input_tokens: input 10, read 100, write 5 and
  // output 20 give prompt 115, total 135 and cached_tokens 100.
  auto prompt = add(add(in, read), write);
  return {{"prompt_tokens", prompt},          {"completion_tokens", out},
          {"total_tokens", add(out, prompt)}, {"prompt_tokens_details", {{"cached_tokens", read}}},
          {"cache_read_input_tokens", read},  {"cache_creation_input_tokens", write}};
}

// True when the caller's own stop sequences lack kToolStop; to_request adds kToolStop to every
// request regardless.
bool restores_tool_stop(const json& body) {
  auto stops = stop_sequences(body);
  return std::find(stops.begin(), stops.end(), kToolStop) == stops.end();
}

json to_completion(const json& answer, std::string_view model, bool restore) {
  std::string text;
  auto calls = json::array();
  if (answer.is_object())
    if (auto it = answer.find("content"); it != answer.end() && it->is_array())
      for (const auto& block : *it) {
        const json* type = string_at(block, "type");
        if (!type) continue;
        if (*type == "text") {
          if (const json* t = string_at(block, "text")) text += t->get_ref<const std::string&>();
        } else if (*type == "tool_use") {
          auto input = block.find("input");
          std::string arguments = input == block.end() || input->is_null()
                                      ? "{}"
                                      : input->dump(-1, ' ', false, json::error_handler_t::replace);
          calls.push_back(
              {{"id", block.value("id", json())},
               {"type", "function"},
               {"function", {{"name", block.value("name", json())}, {"arguments", std::move(arguments)}}}});
        }
      }

  const json* stop_reason = string_at(answer, "stop_reason");
  const json* stop_sequence = string_at(answer, "stop_sequence");
  // When restore is set and the answer stopped on kToolStop, the sequence is appended back onto
  // the text.
  if (restore && stop_reason && *stop_reason == "stop_sequence" && stop_sequence &&
      *stop_sequence == kToolStop)
    text += kToolStop;

  json message = {{"role", "assistant"}};
  // Content is the text when there is any, null when there are only tool calls, and an empty
  // string when there is neither.
  if (!text.empty())
    message["content"] = std::move(text);
  else
    message["content"] = calls.empty() ? json("") : json();
  if (!calls.empty()) message["tool_calls"] = std::move(calls);

  const json* id = string_at(answer, "id");
  const json* answer_model = string_at(answer, "model");
  std::optional<std::string_view> reason;
  if (stop_reason) reason = stop_reason->get_ref<const std::string&>();
  static const json none;
  const json& usage_value = answer.is_object() ? answer.value("usage", none) : none;
  // A missing id falls back to "msg" and a missing model to the requested one; created is in whole
  // seconds.
  return {{"id", id ? *id : json("msg")},
          {"object", "chat.completion"},
          {"created", now_ms() / 1000},
          {"model", answer_model ? *answer_model : json(std::string(model))},
          {"choices",
           json::array(
               {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_reason(reason)}}})},
          {"usage", usage(usage_value)}};
}

json to_error(std::uint16_t status, std::string_view body) {
  // Invalid UTF-8 is replaced first, so the parse and the returned message work on valid text.
  std::string owned;
  if (!text::valid_utf8(body)) {
    owned = text::lossy_utf8(body);
    body = owned;
  }
  auto parsed = http::parse_json(body);
  // parsed is non-const, so operator[] inserts a null error when it is absent; the next line then
  // discards it.
  const json* error = parsed.is_object() ? &parsed["error"] : nullptr;
  if (error && !error->is_object()) error = nullptr;

  // The message is looked for in error.message, then message, then Message; failing those, it is
  // the first 500 characters of a non-blank body, else a line naming the status.
  const json* found = error ? string_at(*error, "message") : nullptr;
  if (!found) found = string_at(parsed, "message");
  if (!found) found = string_at(parsed, "Message");
  std::string message;
  if (found)
    message = found->get<std::string>();
  else if (!text::trim(body).empty())
    message = first_chars(body, 500);
  else
    message = fmt::format("The endpoint answered HTTP {}.", status);

  const json* type = error ? string_at(*error, "type") : nullptr;
  // The error's type, or api_error, fills both type and code.
  std::string kind = type ? type->get<std::string>() : "api_error";
  return {{"error", {{"message", std::move(message)}, {"type", kind}, {"code", kind}}}};
}

}  // namespace engine_core::anthropic
