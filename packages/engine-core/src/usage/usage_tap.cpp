// The usage tap and the helpers the forwarding code uses before a request goes out.
#include <http/json.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/usage/usage.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "saturating.hpp"

namespace engine_core::usage {

using nlohmann::json;

namespace {

using detail::sat_add;

// Only non-negative integers count as numbers.
std::optional<std::uint64_t> number(const json& obj, const char* key) {
  // Accepts JSON unsigned values and non-negative signed integers; floats, negatives and strings
  // read as missing.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Returns a shared null for a missing key or a non-object, so lookups can be chained without
// checks. A found value is a reference into `obj` and lives only as long as it does.
const json& member(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

bool empty_choices(const json& payload) {
  const auto& c = member(payload, "choices");
  return c.is_array() && c.empty();
}

// The text as the parser may take it: itself when valid UTF-8 (not copied), else a
// lossy copy kept in `lossy`.
std::string_view readable(const std::string& text, std::string& lossy) {
  // The returned view points into either `text` or `lossy`, so the caller must keep both alive
  // while using it.
  if (text::valid_utf8(text)) return text;
  lossy = text::lossy_utf8(text);
  return lossy;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Handles two usage shapes. With prompt_tokens, the total already includes cached tokens. With
// input_tokens, cache writes and reads are added: 100 input, 20 written and 30 read give input
// 150, cache_write 20, cache_read 30. Cache figures are clamped to input and reasoning to output.
std::optional<Counts> counts_from(const json& u) {
  if (!u.is_object()) return std::nullopt;
  // The nested cached_tokens value takes precedence over cache_read_input_tokens.
  auto cache_read = number(member(u, "prompt_tokens_details"), "cached_tokens");
  if (!cache_read) cache_read = number(u, "cache_read_input_tokens");
  auto cache_write = number(u, "cache_creation_input_tokens").value_or(0);

  std::uint64_t input;
  if (auto prompt = number(u, "prompt_tokens")) {
    input = *prompt;  // this shape already includes cached tokens
  } else if (auto in = number(u, "input_tokens")) {
    input = sat_add(sat_add(*in, cache_write), number(u, "cache_read_input_tokens").value_or(0));
  } else {
    // Without either input count the object is not treated as usage at all.
    return std::nullopt;
  }

  auto output = number(u, "completion_tokens");
  if (!output) output = number(u, "output_tokens");
  Counts c;
  c.input = input;
  c.output = output.value_or(0);
  c.cache_read = std::min(cache_read.value_or(0), input);
  c.cache_write = std::min(cache_write, input);
  c.reasoning =
      std::min(number(member(u, "completion_tokens_details"), "reasoning_tokens").value_or(0), c.output);
  return c;
}

// The content type is lower-cased and matched by prefix, so charset parameters and any letter case
// still count as a stream. Only 2xx statuses are read.
Tap::Tap(std::string_view content_type, std::uint16_t status, bool hide_usage, std::uint64_t prompt_estimate)
    : prompt_estimate_(prompt_estimate),
      sse_(ascii_lower(content_type).starts_with("text/event-stream")),
      ok_(status >= 200 && status <= 299),
      hide_usage_(hide_usage) {}

std::string Tap::feed(std::string_view chunk) {
  // Error replies pass through untouched and are never buffered.
  if (!ok_) return std::string(chunk);
  if (!sse_) {
    if (!overflow_) {
      // A plain body is buffered only up to kPlainBodyCap. Once exceeded, the buffer is freed and
      // the body is still passed on, but counts() falls back to the estimate.
      if (buf_.size() + chunk.size() > kPlainBodyCap) {
        overflow_ = true;
        std::string().swap(buf_);
      } else {
        buf_.append(chunk);
      }
    }
    return std::string(chunk);
  }

  if (unparsed_) return std::string(chunk);
  // When filtering, the caller receives only whole events that read_event approved. Partial events
  // wait in buf_. Without filtering, every chunk is returned unchanged as it arrives.
  const bool filter = hide_usage_ || hosted;
  std::string out;
  buf_.append(chunk);
  std::size_t start = 0;
  // Fewer than two bytes cannot hold a separator. An event ends at the earlier of "\n\n" and
  // "\r\n\r\n".
  while (buf_.size() - start >= 2) {
    // scan_from_ skips bytes already searched in earlier calls. For a chunk "data: a\n\ndata: b",
    // the first event is 9 bytes, and the 7-byte tail is kept with scan_from_ 4.
    auto from = std::max(start, scan_from_);
    auto lf = buf_.find("\n\n", from);
    auto crlf = buf_.find("\r\n\r\n", from);
    auto end = std::string::npos;
    if (lf != std::string::npos) end = lf + 2;
    if (crlf != std::string::npos) end = std::min(end, crlf + 4);
    if (end == std::string::npos) {
      // A separator may still begin in the last three bytes.
      scan_from_ = std::max(start, buf_.size() - std::min<std::size_t>(buf_.size(), 3));
      break;
    }
    std::string_view event(buf_.data() + start, end - start);
    if (read_event(event) && filter) out.append(event);
    start = end;
    scan_from_ = start;
  }
  buf_.erase(0, start);
  // Shifts scan_from_ to match the bytes just erased from the front.
  scan_from_ = scan_from_ >= start ? scan_from_ - start : 0;
  // In unparsed mode every later chunk passes through unread, and counts() ignores any usage seen
  // earlier.
  if (buf_.size() > kEventCap) {
    // No event boundary in sight: stop holding bytes back and stop reading them.
    unparsed_ = true;
    if (filter) out.append(buf_);
    std::string().swap(buf_);
    scan_from_ = 0;
  }
  return filter ? out : std::string(chunk);
}

std::string Tap::finish() {
  if (!ok_ || !sse_) return {};
  std::string rest;
  rest.swap(buf_);
  scan_from_ = 0;
  if (rest.empty()) return {};
  // Only the bytes held back are left here. Without filtering they were already passed through, so
  // nothing is returned.
  read_event(rest);  // the last event without its blank line still counts
  return hide_usage_ || hosted ? rest : std::string();
}

bool Tap::read_event(std::string_view raw) {
  std::string owned;
  std::string_view rest = raw;
  // Invalid UTF-8 is repaired only for reading. The raw event bytes are still what gets forwarded.
  if (!text::valid_utf8(raw)) {
    owned = text::lossy_utf8(raw);
    rest = owned;
  }
  bool forward = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    auto payload = text::trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    // One rejected payload withholds the whole event, even if its other data lines would be kept.
    if (!read_payload(payload)) forward = false;
  }
  return forward;
}

bool Tap::read_payload(std::string_view payload) {
  std::optional<json> parsed;
  // Parses lazily, at most once, and only after a cheap substring test shows it could matter.
  auto parse = [&]() -> const json& {
    if (!parsed) parsed = http::parse_json(payload);
    return *parsed;
  };

  // The settlement object is stored whenever it is present. The chunk is withheld only when it
  // carries nothing else: an empty choices array and no usage or error.
  if (hosted && payload.find("\"zorvelle\"") != std::string_view::npos) {
    const auto& j = parse();
    if (j.is_object()) {
      auto it = j.find("zorvelle");
      if (it != j.end() && it->is_object()) {
        settlement_ = *it;
        // A settlement-only chunk is the engine's business, unless it reports an error.
        if (empty_choices(j) && !j.contains("usage") && !j.contains("error")) return false;
        return true;
      }
    }
  }

  // Each data line without usage text counts as one chunk, which becomes the output estimate when
  // no usage arrives.
  if (payload.find("\"usage\"") == std::string_view::npos) {
    ++chunks_;
    return true;
  }
  const auto& j = parse();
  // Unparsable payloads are forwarded and not counted.
  if (j.is_discarded()) return true;
  bool empty = empty_choices(j);
  if (auto c = counts_from(member(j, "usage"))) {
    counts_ = c;
    // A usage-only chunk, one with empty choices, is withheld when usage is hidden. A later usage
    // object replaces an earlier one.
    if (empty && hide_usage_) return false;
  } else if (!empty) {
    ++chunks_;
  }
  return true;
}

// The source is chosen in order: usage read from the stream, then usage in a buffered plain body,
// then an estimate. The estimate uses the prompt size for input and one output token per content
// chunk.
std::optional<Counts> Tap::counts() const {
  if (!ok_) return std::nullopt;
  if (counts_ && !unparsed_) return counts_;
  if (!sse_ && !overflow_) {
    std::string lossy;
    // Only the usage is wanted: the answer's text is read past, not built.
    auto usage = http::json_member(readable(buf_, lossy), "usage");
    if (auto c = counts_from(usage)) return c;
  }
  Counts estimate;
  estimate.input = prompt_estimate_;
  estimate.output = chunks_;
  estimate.estimated = true;
  return estimate;
}

std::optional<json> Tap::settlement() const {
  if (!ok_ || !hosted) return std::nullopt;
  // As with counts: the value captured from the stream wins, then a complete buffered plain body.
  if (settlement_) return settlement_;
  if (!sse_ && !overflow_) {
    std::string lossy;
    auto z = http::json_member(readable(buf_, lossy), "zorvelle");
    if (z.is_object()) return z;
  }
  return std::nullopt;
}

// Only acts on bodies with "stream" exactly true. A non-object stream_options is replaced, and a
// false include_usage is turned to true. Returns true only when the body changed.
bool ask_for_usage(json& body) {
  if (!body.is_object()) return false;
  auto stream = body.find("stream");
  if (stream == body.end() || *stream != true) return false;
  auto opts = body.find("stream_options");
  if (opts != body.end() && opts->is_object()) {
    auto inc = opts->find("include_usage");
    if (inc != opts->end() && *inc == true) return false;  // the client asked itself
    (*opts)["include_usage"] = true;
    return true;
  }
  body["stream_options"] = json{{"include_usage", true}};
  return true;
}

// Case-insensitive search of an error text for either option name.
bool rejects_stream_options(std::string_view text) {
  auto lower = ascii_lower(text);
  return lower.find("stream_options") != std::string::npos ||
         lower.find("include_usage") != std::string::npos;
}

// Uses about four bytes of serialised JSON per token: 1000 bytes of messages, prompt and tools
// give 250. The replace handler keeps invalid UTF-8 from throwing.
std::uint64_t prompt_estimate(const json& body) {
  if (!body.is_object()) return 0;
  std::uint64_t bytes = 0;
  for (const char* key : {"messages", "prompt", "tools"}) {
    const auto& m = member(body, key);
    if (!m.is_null()) bytes += m.dump(-1, ' ', false, json::error_handler_t::replace).size();
  }
  return bytes / 4;
}

std::uint64_t round_clamped(double v) {
  // NaN and non-positive values give 0; std::round rounds halves away from zero, so 2.5 gives 3.
  if (std::isnan(v) || v <= 0) return 0;
  double r = std::round(v);
  // 2^64: the first double that no longer fits.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace engine_core::usage
