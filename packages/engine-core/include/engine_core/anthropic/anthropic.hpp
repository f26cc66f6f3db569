#pragma once
// Translation between OpenAI-style chat completions and Anthropic's Messages API: the
// request going out, the whole answer and error coming back, and a streamed answer.
// Pure functions of JSON values; no input or output.
#include <http/result.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::anthropic {

// Every translated request also stops here; answers cut at it get it back unless the app
// asked for that stop itself.
inline constexpr std::string_view kToolStop = "</invoke>";
inline constexpr std::string_view kNoMessages = "The request has no messages.";

// --- Request --------------------------------------------------------------------------

// The Messages API body for an OpenAI-style chat body, or kNoMessages.
http::Result<nlohmann::json> to_request(const nlohmann::json& body, std::string_view model,
                                        std::optional<std::string_view> effort);

// Full addresses from an endpoint's saved base address (with or without "/v1").
std::string messages_url(std::string_view base);
std::string models_url(std::string_view base);

// The app's own stop strings: "stop" as one string or an array, blanks dropped.
std::vector<std::string> stop_sequences(const nlohmann::json& body);

// The pieces of the translation.
std::string content_text(const nlohmann::json& content);
nlohmann::json text_block(std::string_view text);
std::string tool_id(std::string_view id);
void push_message(nlohmann::json& messages, std::string_view role, nlohmann::json blocks);
std::optional<nlohmann::json> content_block(const nlohmann::json& part);
std::optional<nlohmann::json> tool_definition(const nlohmann::json& tool);
std::vector<std::string> tool_use_ids(const nlohmann::json& message);
// Every tool use answered in the next turn, every tool result answering the turn before.
void repair_tool_results(nlohmann::json& messages);
// "(no result)" results for the tool uses of `assistant` that `next` does not answer.
nlohmann::json missing_tool_results(const nlohmann::json& assistant, const nlohmann::json& next);
void set_cache_control(nlohmann::json& block);

// --- Whole answers and errors ------------------------------------------------------------

// A "chat.completion" object from a Messages API answer (any JSON value).
nlohmann::json to_completion(const nlohmann::json& answer, std::string_view model, bool restore);
std::string finish_reason(std::optional<std::string_view> stop_reason);
// Chat-completions usage from a Messages usage object (prompt = in + cache read + cache write).
nlohmann::json usage(const nlohmann::json& value);
// True unless the app's own stop strings hold the tool stop.
bool restores_tool_stop(const nlohmann::json& body);
// {"error":{"message","type","code"}} from an endpoint's error answer.
nlohmann::json to_error(std::uint16_t status, std::string_view body);

// --- Streams ----------------------------------------------------------------------------

// Turns a Messages API event stream into chat-completion chunk events, ended by
// "data: [DONE]". Takes bytes in any pieces; never fails on bad input.
class StreamTranslator {
 public:
  explicit StreamTranslator(std::string model);

  // Output for every event the bytes complete (possibly empty).
  std::string feed(std::string_view bytes);
  // Once, after the upstream ended: the output of a last unterminated event.
  std::string finish();
  // One line; with `full` also the head and tail of the text, quoted.
  std::string summary(bool full) const;

  // An unterminated event longer than this is dropped.
  static constexpr std::size_t kMaxEventBytes = 8u << 20;

  // Put the tool stop back into text cut at it; set before the first feed.
  bool restore_tool_stop = true;

 private:
  std::string translate_event(std::string_view event);
  void translate_value(const nlohmann::json& value, std::string& out);
  void merge_usage(const nlohmann::json& value);
  void chunk(std::string& out, nlohmann::json delta, nlohmann::json finish) const;
  void empty_arguments(std::uint64_t key, std::string& out);

  std::string pending_;
  std::size_t scan_from_ = 0;  // no terminator starts before this offset of pending_
  bool discarding_ = false;    // inside an over-long event, skipped to its terminator
  std::string id_ = "msg";
  std::string model_;
  std::string text_;
  std::optional<std::string> stop_reason_;
  std::uint64_t created_;
  std::map<std::uint64_t, std::uint64_t> tool_indexes_;
  std::set<std::uint64_t> tools_without_arguments_;  // block keys still owed an argument text
  std::map<std::string, nlohmann::json> usage_;
  std::map<std::string, std::uint32_t> block_counts_;
  std::uint64_t thinking_ = 0;
  bool done_ = false;
};

}  // namespace engine_core::anthropic
