/*
 * Turns the runtime's streamed pull output into progress. PullLines splits incoming bytes into
 * newline-ended JSON lines, reports error lines at once, and feeds the rest to PullTracker. It
 * throttles progress steps to one per interval but always passes "success" through. PullTracker
 * keeps counts per layer digest plus a high-water mark, so reported completion does not go
 * backwards. read_pull_body checks a client's pull request body for nesting depth and for keys
 * repeated after folding, and picks the model name from it.
 */
#include <http/json.hpp>
#include <engine_core/runtime/pull_tracker.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace engine_core::ollama {

using nlohmann::json;

namespace {

// A JSON integer from 0 to 2^64-1; fractions and exponent forms do not count.
std::optional<std::uint64_t> count_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed but non-negative integer is also accepted and converted.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

PullProgress PullTracker::feed(const json& line) {
  PullProgress out;
  if (line.is_object()) {
    if (auto s = line.find("status"); s != line.end() && s->is_string()) out.status = s->get<std::string>();
    auto digest = line.find("digest");
    auto total = count_member(line, "total");
    // Only lines with a string digest and a valid total update a layer; status-only lines just
    // recompute the sums.
    if (digest != line.end() && digest->is_string() && total) {
      // A missing completed counts as 0 and is clamped to total. The max below keeps a layer from
      // going back, while total takes the latest value.
      auto c = std::min(count_member(line, "completed").value_or(0), *total);
      auto& layer = layers_[digest->get<std::string>()];
      layer.completed = std::max(layer.completed, c);
      layer.total = *total;
    }
  }
  // Recomputed over every layer seen so far on each line.
  std::uint64_t sum_total = 0, sum_completed = 0;
  for (const auto& [_, layer] : layers_) {
    sum_total += layer.total;
    sum_completed += layer.completed;
  }
  // On success both values equal max(sum_total, high_). For example, layers summing to 300 with
  // high_ 280 report 300/300; with no layers seen, 0/0.
  if (out.status == "success") {
    auto v = std::max(sum_total, high_);
    out.completed = v;
    out.total = v;
  } else if (sum_total != 0) {
    high_ = std::max(high_, sum_completed);
    out.completed = std::min(sum_total, high_);
    out.total = sum_total;
  }
  // Before any layer total arrives, completed and total stay at their defaults.
  return out;
}

// The last emission is set one interval back, so the first line is published at once.
PullLines::PullLines(Clock::time_point now, std::chrono::milliseconds interval)
    : last_(now - interval), interval_(interval) {}

std::vector<PullLines::Step> PullLines::take(std::string_view bytes, Clock::time_point now) {
  std::vector<Step> steps;
  // A line without its newline stays in buffer_ until a later call completes it.
  buffer_.append(bytes);
  std::size_t start = 0;
  for (auto nl = buffer_.find('\n', start); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    auto line = http::parse_json(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
    // Lines that are not JSON are skipped silently.
    if (line.is_discarded()) continue;
    if (line.is_object())
      if (auto e = line.find("error"); e != line.end() && e->is_string()) {
        auto& step = steps.emplace_back();
        step.kind = Step::Kind::error;
        step.error = e->get<std::string>();
        continue;
      }
    auto progress = tracker_.feed(line);
    bool success = progress.status == "success";
    // Progress within interval_ of the last emission is dropped; success is never dropped and does
    // not move last_.
    if (!success && now - last_ < interval_) continue;
    if (!success) last_ = now;
    auto& step = steps.emplace_back();
    step.kind = success ? Step::Kind::success : Step::Kind::progress;
    step.progress = std::move(progress);
  }
  // Removes only the complete lines consumed; the tail is kept.
  buffer_.erase(0, start);
  return steps;
}

namespace {

// Arrays and objects count toward the same depth.
constexpr std::size_t kPullBodyDepth = 64;

// A key as the runtime's JSON decoder matches it to a field: ASCII case folded, and the
// Kelvin sign and the long s, which it folds to "k" and "s" as well.
std::string folded(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // i moves past the rest of the matched sequence, and the loop's ++i takes its last byte.
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else {
      // Only ASCII letters are folded; every other byte is copied as is.
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::expected<PullBody, std::string> read_pull_body(std::string_view text) {
  // Keys met so far in each open object (arrays hold none), innermost last.
  std::vector<std::vector<std::string>> open;
  std::size_t depth = 0;
  std::optional<std::string> failure;
  auto check = [&](int, json::parse_event_t event, json& parsed) -> bool {
    if (failure) return false;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Once failure is set, every later event also returns false.
        if (++depth > kPullBodyDepth) {
          failure = "The body is nested too deeply.";
          return false;  // the rest of it is skipped, never built
        }
        // Only objects open a key scope, so keys inside arrays are checked against their own
        // enclosing object.
        if (event == json::parse_event_t::object_start) open.emplace_back();
        return true;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        --depth;
        if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        return true;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        auto f = folded(key);
        if (!open.empty()) {
          // Duplicates are judged after folding, so "Model" and "model" in one object fail, while
          // the same key in two different objects is allowed.
          if (std::find(open.back().begin(), open.back().end(), f) != open.back().end()) {
            failure = "The body names \"" + key + "\" more than once.";
            return false;
          }
          open.back().push_back(std::move(f));
        }
        return true;
      }
      case json::parse_event_t::value:
        return true;
    }
    return true;
  };
  // Exceptions are off: malformed text yields a discarded value, which fails the object check
  // below.
  auto value = json::parse(text, check, false);
  if (failure) return std::unexpected(*failure);
  if (!value.is_object()) return std::unexpected(std::string("The body must be a JSON object."));
  PullBody out;
  // "model" is tried before "name". Within each, the first string value whose folded key matches
  // is taken; an empty string counts as not found, so the search moves on to "name".
  for (const char* wanted : {"model", "name"}) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (folded(it.key()) == wanted && it->is_string()) {
        out.model = it->get<std::string>();
        break;
      }
    if (!out.model.empty()) break;
  }
  // Re-serialized compactly, with invalid UTF-8 replaced instead of throwing.
  out.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

}  // namespace engine_core::ollama
