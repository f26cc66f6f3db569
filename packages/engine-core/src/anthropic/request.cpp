// OpenAI-style chat body -> Messages API body. Lenient: a mistyped member takes its
// default; the conversation is repaired so that the Messages API accepts it.
#include <http/json.hpp>
#include <engine_core/anthropic/anthropic.hpp>
#include <engine_core/common/text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace engine_core::anthropic {

using json = nlohmann::json;

namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Null for a non-object value or an absent member; callers check the member's type themselves.
const json* member(const json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& v, std::string_view name) {
  const json* m = member(v, name);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Only non-negative integers count; a float, a negative number or a string gives nullopt, so the
// caller's default applies.
std::optional<std::uint64_t> count_member(const json& v, std::string_view name) {
  const json* m = member(v, name);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return m->get<std::uint64_t>();
  return std::nullopt;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool has_type(const json& block, std::string_view type) {
  auto t = string_member(block, "type");
  return t && *t == type;
}

// The arguments string is parsed as JSON, and a missing, unparsable or non-object value becomes an
// empty object. The name defaults to "tool" and the id goes through tool_id.
json tool_use_block(const json& call) {
  auto id = string_member(call, "id").value_or("");
  const json* function = member(call, "function");
  auto name = function ? string_member(*function, "name") : std::nullopt;
  auto arguments = function ? string_member(*function, "arguments") : std::nullopt;
  auto input = http::parse_json(arguments.value_or("{}"));
  if (!input.is_object()) input = json::object();
  return {{"type", "tool_use"},
          {"id", tool_id(id)},
          {"name", name.value_or("tool")},
          {"input", std::move(input)}};
}

// Step 2: one app message onto the output.
void add_message(const json& message, json& system, json& messages, bool& head) {
  // A missing or non-string role counts as user, and roles other than system, developer, assistant
  // and tool are also handled as user.
  auto role = string_member(message, "role").value_or("user");
  static const json null_value;
  const json* content = member(message, "content");
  if (!content) content = &null_value;

  // System and developer texts go to the system array only while head holds, that is, before any
  // other message; later ones become a user turn wrapped in <system> tags. Blank ones are dropped
  // and do not clear head.
  if (role == "system" || role == "developer") {
    auto text = content_text(*content);
    if (blank(text)) return;
    if (head) {
      system.push_back(text_block(text));
    } else {
      push_message(messages, "user", json::array({text_block("<system>\n" + text + "\n</system>")}));
    }
    return;
  }
  head = false;
  if (role == "assistant") {
    auto blocks = json::array();
    auto text = content_text(*content);
    if (!blank(text)) blocks.push_back(text_block(text));
    if (const json* calls = member(message, "tool_calls"); calls && calls->is_array())
      for (const auto& call : *calls) blocks.push_back(tool_use_block(call));
    // An assistant message with blank text and no tool calls yields no blocks, which push_message
    // drops.
    push_message(messages, "assistant", std::move(blocks));
  } else if (role == "tool") {
    auto text = content_text(*content);
    // Blank tool output becomes "(no output)"; the result goes into a user turn, with its id
    // passed through tool_id.
    if (blank(text)) text = "(no output)";
    json result = {{"type", "tool_result"},
                   {"tool_use_id", tool_id(string_member(message, "tool_call_id").value_or(""))},
                   {"content", std::move(text)}};
    push_message(messages, "user", json::array({std::move(result)}));
  } else {
    auto blocks = json::array();
    // Other content types, such as an object or null, give no blocks and hence no message.
    if (content->is_string()) {
      const auto& s = content->get_ref<const std::string&>();
      if (!blank(s)) blocks.push_back(text_block(s));
    } else if (content->is_array()) {
      for (const auto& part : *content)
        if (auto block = content_block(part)) blocks.push_back(std::move(*block));
    }
    push_message(messages, "user", std::move(blocks));
  }
}

// Step 4b: without tools the Messages API refuses tool blocks, so they become text.
void flatten_tools(json& messages) {
  // Every message here comes from push_message, so its content is always an array. Tool results
  // become "Tool result: ..." text blocks and tool calls become "Called tool NAME with INPUT" text
  // blocks.
  for (auto& message : messages)
    for (auto& block : message["content"]) {
      if (has_type(block, "tool_result")) {
        const json* content = member(block, "content");
        block = text_block("Tool result: " + content_text(content ? *content : json()));
      } else if (has_type(block, "tool_use")) {
        const json* input = member(block, "input");
        block =
            text_block(fmt::format("Called tool {} with {}", string_member(block, "name").value_or("tool"),
                                   input ? dump(*input) : "null"));
      }
    }
}

json continue_turn() { return {{"role", "user"}, {"content", json::array({text_block("Continue.")})}}; }

bool role_is(const json& message, std::string_view role) {
  auto r = string_member(message, "role");
  return r && *r == role;
}

// Step 6, the conversation part: the last block of up to two user turns from the end.
void mark_user_turns(json& messages) {
  bool any_assistant =
      std::any_of(messages.begin(), messages.end(), [](const json& m) { return role_is(m, "assistant"); });
  if (!any_assistant) return;
  int marked = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && marked < 2; ++it) {
    if (!role_is(*it, "user")) continue;
    auto& content = (*it)["content"];
    if (!content.is_array() || content.empty()) continue;
    auto& last = content.back();
    if (has_type(last, "text")) {
      auto text = string_member(last, "text");
      if (!text || text->empty()) continue;
    }
    set_cache_control(last);
    ++marked;
  }
}

// "none" gives type none; "auto", "required" or an object with function give auto; any other value
// gives no choice. parallel_tool_calls false adds disable_parallel_tool_use, creating an auto
// choice if none was set, except on type none:
// {"tool_choice":"required","parallel_tool_calls":false} gives
// {"type":"auto","disable_parallel_tool_use":true}.
std::optional<json> tool_choice(const json& body) {
  std::optional<json> choice;
  if (const json* c = member(body, "tool_choice")) {
    if (c->is_string()) {
      const auto& s = c->get_ref<const std::string&>();
      if (s == "none")
        choice = json{{"type", "none"}};
      else if (s == "auto" || s == "required")
        choice = json{{"type", "auto"}};
    } else if (c->is_object() && c->contains("function")) {
      choice = json{{"type", "auto"}};
    }
  }
  const json* parallel = member(body, "parallel_tool_calls");
  if (parallel && parallel->is_boolean() && !parallel->get<bool>()) {
    if (!choice) choice = json{{"type", "auto"}};
    if ((*choice)["type"] != "none") (*choice)["disable_parallel_tool_use"] = true;
  }
  return choice;
}

std::string versioned_base(std::string_view base) {
  std::string b(text::trim(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.ends_with("/v1")) b.resize(b.size() - 3);
  return b;
}

}  // namespace

// A string is returned whole; an array joins the text members of its parts with newlines, skipping
// parts without string text; anything else gives an empty string.
std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& part : content) {
    auto text = string_member(part, "text");
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

json text_block(std::string_view text) { return {{"type", "text"}, {"text", std::string(text)}}; }

// Keeps ASCII letters, digits, _ and -, and every other character becomes one _, because UTF-8
// continuation bytes are skipped: "call.1é" gives "call_1_". An empty id gives "tool".
std::string tool_id(std::string_view id) {
  if (id.empty()) return "tool";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80)  // one "_" per character, not per byte
      out += '_';
  }
  return out;
}

// Non-array or empty blocks are dropped; blocks for the same role as the last message are appended
// to it, so two consecutive messages pushed here never share a role.
void push_message(json& messages, std::string_view role, json blocks) {
  if (!blocks.is_array() || blocks.empty()) return;
  if (!messages.empty() && role_is(messages.back(), role)) {
    auto& content = messages.back()["content"];
    for (auto& b : blocks) content.push_back(std::move(b));
    return;
  }
  messages.push_back({{"role", std::string(role)}, {"content", std::move(blocks)}});
}

// Text parts must be non-blank. An image_url part takes its url from an object or from the string
// itself. A data URL must end its header in ;base64, so "data:image/png;base64,AAA" gives
// media_type image/png and data AAA. An https URL becomes a url source, and every other part or
// URL is dropped.
std::optional<json> content_block(const json& part) {
  if (!part.is_object()) return std::nullopt;
  auto type = string_member(part, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    auto text = string_member(part, "text");
    if (!text || blank(*text)) return std::nullopt;
    return text_block(*text);
  }
  if (*type != "image_url") return std::nullopt;
  const json* image = member(part, "image_url");
  if (!image) return std::nullopt;
  std::optional<std::string> url = string_member(*image, "url");
  if (!url && image->is_string()) url = image->get<std::string>();
  if (!url) return std::nullopt;

  constexpr std::string_view data_scheme = "data:", base64 = ";base64";
  if (url->starts_with(data_scheme)) {
    auto comma = url->find(',');
    if (comma == std::string::npos) return std::nullopt;
    std::string_view meta = std::string_view(*url).substr(data_scheme.size(), comma - data_scheme.size());
    if (!meta.ends_with(base64)) return std::nullopt;
    meta.remove_suffix(base64.size());
    return json{{"type", "image"},
                {"source",
                 {{"type", "base64"}, {"media_type", std::string(meta)}, {"data", url->substr(comma + 1)}}}};
  }
  if (url->starts_with("https://"))
    return json{{"type", "image"}, {"source", {{"type", "url"}, {"url", *url}}}};
  return std::nullopt;
}

// Tools without a string function.name are skipped. A non-object parameters value becomes
// {"properties":{}}, type is always forced to object, and an empty description is left out.
std::optional<json> tool_definition(const json& tool) {
  const json* function = member(tool, "function");
  if (!function || !function->is_object()) return std::nullopt;
  auto name = string_member(*function, "name");
  if (!name) return std::nullopt;
  const json* parameters = member(*function, "parameters");
  json schema = parameters && parameters->is_object() ? *parameters : json{{"properties", json::object()}};
  schema["type"] = "object";
  json def = {{"name", *name}, {"input_schema", std::move(schema)}};
  if (auto description = string_member(*function, "description"); description && !description->empty())
    def["description"] = *description;
  return def;
}

std::vector<std::string> tool_use_ids(const json& message) {
  std::vector<std::string> ids;
  const json* content = member(message, "content");
  if (!content || !content->is_array()) return ids;
  for (const auto& block : *content)
    if (has_type(block, "tool_use"))
      if (auto id = string_member(block, "id")) ids.push_back(std::move(*id));
  return ids;
}

// Builds placeholder results, in the assistant's tool_use order, for each id that next does not
// already answer.
json missing_tool_results(const json& assistant, const json& next) {
  std::set<std::string> answered;
  if (const json* content = member(next, "content"); content && content->is_array())
    for (const auto& block : *content)
      if (has_type(block, "tool_result"))
        if (auto id = string_member(block, "tool_use_id")) answered.insert(std::move(*id));
  auto placeholders = json::array();
  for (auto& id : tool_use_ids(assistant))
    if (!answered.contains(id))
      placeholders.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "(no result)"}});
  return placeholders;
}

void repair_tool_results(json& messages) {
  // The list grows while it is walked: size() is read again each round.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // In a user turn, a tool_result whose id is not among the previous message's tool_use ids
    // becomes a text block; then the remaining tool_result blocks are moved ahead of the others,
    // keeping their order.
    if (role_is(messages[i], "user")) {
      std::vector<std::string> allowed;
      if (i > 0) allowed = tool_use_ids(messages[i - 1]);
      auto& content = messages[i]["content"];
      if (!content.is_array()) continue;
      for (auto& block : content) {
        if (!has_type(block, "tool_result")) continue;
        auto id = string_member(block, "tool_use_id");
        if (id && std::find(allowed.begin(), allowed.end(), *id) != allowed.end()) continue;
        const json* inner = member(block, "content");
        block = text_block("Tool result: " + content_text(inner ? *inner : json()));
      }
      std::vector<json> blocks(content.begin(), content.end());
      std::stable_partition(blocks.begin(), blocks.end(),
                            [](const json& b) { return has_type(b, "tool_result"); });
      content = json(std::move(blocks));
    } else if (role_is(messages[i], "assistant") && !tool_use_ids(messages[i]).empty()) {
      // An assistant turn with tool calls always gets a following user turn, inserted empty if
      // needed, whose content starts with placeholders for unanswered ids; the next round then
      // sorts that turn as above.
      if (i + 1 >= messages.size() || !role_is(messages[i + 1], "user"))
        messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        json{{"role", "user"}, {"content", json::array()}});
      auto placeholders = missing_tool_results(messages[i], messages[i + 1]);
      auto& next = messages[i + 1]["content"];
      for (auto& b : next) placeholders.push_back(std::move(b));
      next = std::move(placeholders);
    }
  }
}

void set_cache_control(json& block) { block["cache_control"] = {{"type", "ephemeral"}}; }

// Accepts one string or an array; non-string and blank entries are dropped.
std::vector<std::string> stop_sequences(const json& body) {
  std::vector<std::string> out;
  auto take = [&out](const json& v) {
    if (v.is_string() && !blank(v.get_ref<const std::string&>())) out.push_back(v.get<std::string>());
  };
  if (const json* stop = member(body, "stop")) {
    if (stop->is_array())
      for (const auto& s : *stop) take(s);
    else
      take(*stop);
  }
  return out;
}

http::Result<json> to_request(const json& body, std::string_view model,
                              std::optional<std::string_view> effort) {
  // Converts each message, collects tools, repairs or flattens tool blocks, makes the conversation
  // start on a user turn and not end on an assistant one, adds cache marks, then builds the body.
  const json* input = member(body, "messages");
  if (!input || !input->is_array()) return std::unexpected(std::string(kNoMessages));

  auto system = json::array();
  auto messages = json::array();
  bool head = true;
  for (const auto& message : *input) add_message(message, system, messages, head);

  auto tools = json::array();
  if (const json* list = member(body, "tools"); list && list->is_array())
    for (const auto& tool : *list)
      if (auto def = tool_definition(tool)) tools.push_back(std::move(*def));
  const bool has_tools = !tools.empty();

  if (has_tools)
    repair_tool_results(messages);
  else
    flatten_tools(messages);

  // With only system texts, they become the single user turn and the system prompt is left empty;
  // with nothing at all the request fails.
  if (messages.empty()) {
    if (system.empty()) return std::unexpected(std::string(kNoMessages));
    messages.push_back({{"role", "user"}, {"content", std::move(system)}});
    system = json::array();
  }
  // The first turn must be user and the last must not be assistant, so a "Continue." user turn is
  // added where needed.
  if (!role_is(messages.front(), "user")) messages.insert(messages.begin(), continue_turn());
  if (role_is(messages.back(), "assistant")) messages.push_back(continue_turn());

  // Cache marks go on the last tool, the last system block and up to two user turns.
  if (has_tools) set_cache_control(tools.back());
  if (!system.empty()) set_cache_control(system.back());
  mark_user_turns(messages);

  const json* stream_member = member(body, "stream");
  const bool stream = stream_member && stream_member->is_boolean() && stream_member->get<bool>();
  // max_completion_tokens wins over max_tokens; without either, streaming gets 32000 and otherwise
  // 16384.
  auto max_tokens = count_member(body, "max_completion_tokens");
  if (!max_tokens) max_tokens = count_member(body, "max_tokens");
  if (!max_tokens) max_tokens = stream ? 32000 : 16384;

  auto stops = stop_sequences(body);
  // kToolStop is always requested, once, even if the caller did not ask for it.
  if (std::find(stops.begin(), stops.end(), kToolStop) == stops.end()) stops.emplace_back(kToolStop);

  json out = {{"model", std::string(model)},
              {"max_tokens", *max_tokens},
              {"messages", std::move(messages)},
              {"stop_sequences", std::move(stops)}};
  if (!system.empty()) out["system"] = std::move(system);
  if (effort) out["output_config"] = {{"effort", std::string(*effort)}};
  // tool_choice and tools are sent only when at least one valid tool definition exists.
  if (has_tools) {
    if (auto choice = tool_choice(body)) out["tool_choice"] = std::move(*choice);
    out["tools"] = std::move(tools);
  }
  if (stream) out["stream"] = true;
  return out;
}

std::string messages_url(std::string_view base) { return versioned_base(base) + "/v1/messages"; }
std::string models_url(std::string_view base) { return versioned_base(base) + "/v1/models"; }

}  // namespace engine_core::anthropic
