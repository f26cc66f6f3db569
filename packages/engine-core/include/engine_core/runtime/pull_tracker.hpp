#pragma once
// A model pull's progress as one steady figure. The runtime reports each layer of a
// model on its own; the tracker sums the layers so the overall count never steps back
// and never passes the known total.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::ollama {

struct PullProgress {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  bool operator==(const PullProgress&) const = default;
};

class PullTracker {
 public:
  // One parsed progress line of the runtime (any JSON value).
  PullProgress feed(const nlohmann::json& line);

 private:
  struct Layer {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
  };
  std::map<std::string, Layer, std::less<>> layers_;
  std::uint64_t high_ = 0;
};

// Cuts a pull's streamed answer into lines and decides which become progress events:
// the first at once, then at most one per interval; "success" always.
class PullLines {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    enum class Kind { progress, success, error };
    Kind kind = Kind::progress;
    PullProgress progress;  // progress and success
    std::string error;      // error: the line's "error" text
  };

  explicit PullLines(Clock::time_point now,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(250));

  // The steps for the complete lines among `bytes` (with what was left before), in order.
  // Lines that are not JSON are skipped; throttled progress yields no step.
  std::vector<Step> take(std::string_view bytes, Clock::time_point now);

 private:
  std::string buffer_;  // only the bytes after the last line break
  PullTracker tracker_;
  Clock::time_point last_;
  std::chrono::milliseconds interval_;
};

// A pull request body read as the runtime reads it, so what is checked is what it pulls:
// a JSON object (nesting at most 64 deep) in which no key appears twice at any level,
// keys compared the way the runtime matches them (ignoring case); `model` is the text of
// "model", else of "name" (under any case), empty when neither is text. `body` is what to
// forward, written anew from what was parsed.
struct PullBody {
  std::string body;
  std::string model;
};
std::expected<PullBody, std::string> read_pull_body(std::string_view text);

}  // namespace engine_core::ollama
