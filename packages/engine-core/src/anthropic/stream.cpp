// A Messages API event stream -> chat-completion chunk events.
#include <http/json.hpp>
#include <engine_core/anthropic/anthropic.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

namespace engine_core::anthropic {

using json = nlohmann::json;

namespace {

// Closing line of the output stream, appended after the usage chunk of message_stop and after a
// translated error.
constexpr std::string_view kDone = "data: [DONE]\n\n";

// Compact one-line JSON (indent -1) with non-ASCII left unescaped; invalid UTF-8 in strings is
// replaced instead of making dump throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A non-object or a missing key yields one static null value, so lookups chain as at(at(v, a), b)
// without checks and the returned reference outlives the call.
const json& at(const json& v, std::string_view name) {
  static const json none;
  if (!v.is_object()) return none;
  auto it = v.find(name);
  return it == v.end() ? none : *it;
}

// The view points into v's own string, so it is valid only while v lives unchanged.
std::optional<std::string_view> text_at(const json& v, std::string_view name) {
  const json& m = at(v, name);
  if (m.is_string()) return m.get_ref<const std::string&>();
  return std::nullopt;
}

// A content-block index; anything but a non-negative integer counts as 0.
std::uint64_t block_key(const json& event) {
  const json& i = at(event, "index");
  if (i.is_number_unsigned()) return i.get<std::uint64_t>();
  if (i.is_number_integer() && i.get<std::int64_t>() >= 0) return i.get<std::uint64_t>();
  return 0;
}

// Characters (scalar values) of valid UTF-8.
std::uint64_t char_count(std::string_view s) {
  // Counts every byte that is not a continuation byte (10xxxxxx); "é" is C3 A9, one lead byte, so
  // it counts as 1.
  return static_cast<std::uint64_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The length of the UTF-8 sequence a lead byte starts.
std::size_t sequence_length(unsigned char lead) {
  // Read at lead bytes: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Byte offset after the first `n` characters of valid UTF-8.
std::size_t after_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Steps one whole sequence per character; for "aé" and n = 2, i goes 0, 1, 3.
  for (; i < s.size() && n > 0; --n) i += sequence_length(static_cast<unsigned char>(s[i]));
  // Clamped so a sequence length running past the end still gives an offset inside s.
  return std::min(i, s.size());
}

// Controls, format and private-use characters, surrogates, unassigned code points and every
// separator except the plain space count as not printable, and quoted escapes them.
bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Valid UTF-8 in double quotes, escaped so that one log entry keeps its three lines.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // Clamped so a sequence cut off at the end of the view reads no byte past it.
    auto len = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    // The mask 0x7F >> len strips the lead byte's length marker: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four; each continuation byte then adds six bits.
    char32_t cp =
        len == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i]) & (0x7F >> len);
    // Example: C3 A9 gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp))
          out.append(text.substr(i, len));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Used by finish to treat a remainder of blank bytes as no event.
bool only_ascii_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

}  // namespace

// created_ is whole seconds from a millisecond clock and is reused in every chunk; model_ is a
// default until message_start names a model.
StreamTranslator::StreamTranslator(std::string model) : model_(std::move(model)), created_(now_ms() / 1000) {}

// Appends bytes and translates each complete event, one ending in a blank line written as "\n\n"
// or "\r\n\r\n"; the unfinished tail stays in pending_ for the next call.
std::string StreamTranslator::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  std::size_t start = 0;
  // The next terminator of each kind, found once per feed and reused until passed: the
  // buffer does not change inside the loop, and searching the rest again for the kind a
  // stream never uses would cost the whole remaining buffer per event.
  constexpr auto npos = std::string::npos;
  std::size_t lf = npos, crlf = npos;
  bool lf_known = false, crlf_known = false;
  // Two unconsumed bytes are the least that can hold a terminator.
  while (pending_.size() - start > 1) {
    // scan_from_ skips bytes already searched in earlier feeds, so a slowly growing event is not
    // rescanned from its start.
    auto from = std::max(start, scan_from_);
    // A cached npos stays true because the buffer does not grow inside this loop; a position
    // behind from has been consumed, so the search runs again.
    if (!lf_known || (lf != npos && lf < from)) {
      lf = pending_.find("\n\n", from);
      lf_known = true;
    }
    if (!crlf_known || (crlf != npos && crlf < from)) {
      crlf = pending_.find("\r\n\r\n", from);
      crlf_known = true;
    }
    auto end = npos;
    if (lf != npos) end = lf + 2;
    // The earlier end wins: in "a\n\nb\r\n\r\n" lf is 1 and crlf is 4, so the first event ends at
    // 3; a CRLF stream holds no "\n\n" and relies on crlf alone.
    if (crlf != npos) end = std::min(end, crlf + 4);
    if (end == npos) {
      // A terminator may still begin in the last three bytes.
      scan_from_ = std::max(start, pending_.size() - std::min<std::size_t>(pending_.size(), 3));
      break;
    }
    // The first event completed after an oversized one is that event's tail, so it is skipped once
    // and the flag cleared.
    if (discarding_)
      discarding_ = false;
    else
      out += translate_event(std::string_view(pending_).substr(start, end - start));
    start = end;
    scan_from_ = start;
  }
  // Checked after the loop, so only bytes still waiting for a terminator count against
  // kMaxEventBytes.
  if (pending_.size() - start > kMaxEventBytes) {
    // An event this long is not one a peer means: drop it up to its terminator rather
    // than hold an endless one.
    discarding_ = true;
    // The last three bytes stay so that a terminator split across feeds is still found.
    start = pending_.size() - 3;
    scan_from_ = start;
  }
  pending_.erase(0, start);
  // Rebases scan_from_ onto the shortened buffer, or 0 if it lay in the erased part.
  scan_from_ = scan_from_ >= start ? scan_from_ - start : 0;
  return out;
}

// Flushes an event left without a terminator and resets the buffer state, so the same translator
// can be fed again.
std::string StreamTranslator::finish() {
  std::string rest;
  rest.swap(pending_);
  scan_from_ = 0;
  // The tail of a dropped oversized event, or blank bytes alone, produce no output.
  if (std::exchange(discarding_, false) || only_ascii_space(rest)) return {};
  return translate_event(rest);
}

std::string StreamTranslator::translate_event(std::string_view event) {
  std::string owned;
  // Invalid bytes are replaced before parsing, and owned keeps the replacement alive while event
  // views it.
  if (!text::valid_utf8(event)) {
    owned = text::lossy_utf8(event);
    event = owned;
  }
  std::string out;
  while (!event.empty()) {
    auto nl = event.find('\n');
    auto line = event.substr(0, nl);
    event = nl == std::string_view::npos ? std::string_view() : event.substr(nl + 1);
    // A carriage return is stripped only from a line that ended in a newline, which handles CRLF
    // lines.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Only data lines carry payloads; event names, comments and blank lines add nothing.
    if (!line.starts_with("data:")) continue;
    auto value = http::parse_json(text::trim(line.substr(5)));
    // Unparseable values are skipped, and once message_stop or error set done_, every later value
    // is ignored.
    if (value.is_discarded() || done_) continue;
    translate_value(value, out);
  }
  return out;
}

// Each chunk has one choice with index 0; finish is null except on the closing chunk sent from
// message_delta.
void StreamTranslator::chunk(std::string& out, json delta, json finish) const {
  json c = {
      {"id", id_},
      {"object", "chat.completion.chunk"},
      {"created", created_},
      {"model", model_},
      {"choices",
       json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
  out += "data: ";
  out += dump(c);
  out += "\n\n";
}

void StreamTranslator::merge_usage(const json& value) {
  if (!value.is_object()) return;
  // Numeric fields overwrite by name, so counts in message_delta replace those from message_start;
  // other values are ignored.
  for (const auto& [name, number] : value.items())
    if (number.is_number()) usage_[name] = number;
}

// A tool call whose arguments never came still gets valid JSON, as a whole answer would.
void StreamTranslator::empty_arguments(std::uint64_t key, std::string& out) {
  // erase returns 0 when arguments already arrived or the call was settled, so each tool call gets
  // at most one "{}".
  if (!tools_without_arguments_.erase(key)) return;
  // The key entered both containers together in content_block_start, so at finds it.
  json call = {{"index", tool_indexes_.at(key)}, {"function", {{"arguments", "{}"}}}};
  chunk(out, {{"tool_calls", json::array({std::move(call)})}}, nullptr);
}

// Dispatches on the event type; an event without a string type, or of a type not listed, adds
// nothing.
void StreamTranslator::translate_value(const json& value, std::string& out) {
  auto type = text_at(value, "type");
  if (!type) return;

  if (*type == "message_start") {
    const json& m = at(value, "message");
    if (auto id = text_at(m, "id")) id_ = *id;
    if (auto model = text_at(m, "model")) model_ = *model;
    merge_usage(at(m, "usage"));
    // The role chunk comes before any content or tool call of the message.
    chunk(out, {{"role", "assistant"}, {"content", ""}}, nullptr);
  } else if (*type == "content_block_start") {
    const json& block = at(value, "content_block");
    std::string t(text_at(block, "type").value_or("?"));
    // Every started block is counted by its type for summary, under "?" when it has none.
    ++block_counts_[t];
    if (t == "text") {
      auto text = text_at(block, "text");
      if (text && !text->empty()) chunk(out, {{"content", std::string(*text)}}, nullptr);
    } else if (t == "tool_use") {
      auto key = block_key(value);
      // Tool calls are numbered 0, 1, 2 in the order their blocks start, apart from the endpoint's
      // block index; the first chunk carries id, name and empty arguments.
      auto n = static_cast<std::uint64_t>(tool_indexes_.size());
      tool_indexes_[key] = n;
      tools_without_arguments_.insert(key);
      json call = {{"index", n},
                   {"id", at(block, "id")},
                   {"type", "function"},
                   {"function", {{"name", at(block, "name")}, {"arguments", ""}}}};
      chunk(out, {{"tool_calls", json::array({std::move(call)})}}, nullptr);
    }
  } else if (*type == "content_block_delta") {
    const json& d = at(value, "delta");
    auto kind = text_at(d, "type");
    if (!kind) return;
    if (*kind == "text_delta") {
      if (auto text = text_at(d, "text")) text_ += *text;
      // text_ keeps the whole answer for summary; the chunk carries the delta's text value as it
      // stands.
      chunk(out, {{"content", at(d, "text")}}, nullptr);
    } else if (*kind == "input_json_delta") {
      auto partial = text_at(d, "partial_json").value_or("");
      auto key = block_key(value);
      auto it = tool_indexes_.find(key);
      // Deltas for an unknown block, and empty pieces, are dropped; an empty piece leaves the call
      // waiting for "{}".
      if (it == tool_indexes_.end() || partial.empty()) return;
      tools_without_arguments_.erase(key);
      json call = {{"index", it->second}, {"function", {{"arguments", std::string(partial)}}}};
      chunk(out, {{"tool_calls", json::array({std::move(call)})}}, nullptr);
    } else if (*kind == "thinking_delta") {
      // Thinking is only counted in characters for summary and never reaches the output.
      if (auto thinking = text_at(d, "thinking")) thinking_ += char_count(*thinking);
    }
  } else if (*type == "content_block_stop") {
    empty_arguments(block_key(value), out);
  } else if (*type == "message_delta") {
    merge_usage(at(value, "usage"));
    const json& d = at(value, "delta");
    auto reason = text_at(d, "stop_reason");
    // A delta without stop_reason keeps the reason seen before.
    if (reason) stop_reason_ = std::string(*reason);
    // Tool blocks the endpoint never closed are settled before the finish.
    while (!tools_without_arguments_.empty()) empty_arguments(*tools_without_arguments_.begin(), out);
    // With restore_tool_stop set and kToolStop as the matched stop sequence, the marker is sent as
    // content and added to text_ before the finish chunk.
    if (restore_tool_stop && reason == "stop_sequence" && text_at(d, "stop_sequence") == kToolStop) {
      text_ += kToolStop;
      chunk(out, {{"content", std::string(kToolStop)}}, nullptr);
    }
    // The closing choice chunk has an empty delta and the mapped finish reason.
    chunk(out, json::object(), finish_reason(reason));
  } else if (*type == "message_stop") {
    done_ = true;
    json numbers(usage_);
    json c = {{"id", id_},       {"object", "chat.completion.chunk"}, {"created", created_},
              {"model", model_}, {"choices", json::array()},          {"usage", usage(numbers)}};
    out += "data: ";
    out += dump(c);
    out += "\n\n";
    out += kDone;
  } else if (*type == "error") {
    done_ = true;
    const json& e = at(value, "error");
    std::string kind(text_at(e, "type").value_or("api_error"));
    std::string message(text_at(e, "message").value_or("The endpoint stopped with an error."));
    out += "data: ";
    out += dump(json{{"error", {{"code", kind}, {"message", std::move(message)}, {"type", kind}}}});
    out += "\n\n";
    out += kDone;
  }
}

// One log line of counts; with full, it adds the first 600 characters and the last 300, each
// quoted so the entry stays three lines.
std::string StreamTranslator::summary(bool full) const {
  std::string blocks;
  for (const auto& [type, n] : block_counts_) {
    if (!blocks.empty()) blocks += ',';
    blocks += fmt::format("{}={}", type, n);
  }
  json numbers(usage_);
  auto line = fmt::format("anthropic stream: stop={} blocks[{}] text={} chars thinking={} chars usage={}",
                          stop_reason_.value_or("-"), blocks, char_count(text_), thinking_, dump(numbers));
  if (!full) return line;
  auto chars = char_count(text_);
  std::string_view all(text_);
  auto head = all.substr(0, after_chars(all, 600));
  // For 1000 characters the tail starts after character 700; under 300 the min makes it start at
  // 0, so a short answer appears whole in both.
  auto tail = all.substr(after_chars(all, chars - std::min<std::uint64_t>(chars, 300)));
  return line + "\n  head: " + quoted(head) + "\n  tail: " + quoted(tail);
}

}  // namespace engine_core::anthropic
