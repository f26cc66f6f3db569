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
    if (digest != line.end() && digest->is_string() && total) {
      auto c = std::min(count_member(line, "completed").value_or(0), *total);
      auto& layer = layers_[digest->get<std::string>()];
      layer.completed = std::max(layer.completed, c);
      layer.total = *total;
    }
  }
  std::uint64_t sum_total = 0, sum_completed = 0;
  for (const auto& [_, layer] : layers_) {
    sum_total += layer.total;
    sum_completed += layer.completed;
  }
  if (out.status == "success") {
    auto v = std::max(sum_total, high_);
    out.completed = v;
    out.total = v;
  } else if (sum_total != 0) {
    high_ = std::max(high_, sum_completed);
    out.completed = std::min(sum_total, high_);
    out.total = sum_total;
  }
  return out;
}

// The last emission is set one interval back, so the first line is published at once.
PullLines::PullLines(Clock::time_point now, std::chrono::milliseconds interval)
    : last_(now - interval), interval_(interval) {}

std::vector<PullLines::Step> PullLines::take(std::string_view bytes, Clock::time_point now) {
  std::vector<Step> steps;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (auto nl = buffer_.find('\n', start); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    auto line = http::parse_json(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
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
    if (!success && now - last_ < interval_) continue;
    if (!success) last_ = now;
    auto& step = steps.emplace_back();
    step.kind = success ? Step::Kind::success : Step::Kind::progress;
    step.progress = std::move(progress);
  }
  buffer_.erase(0, start);
  return steps;
}

}  // namespace engine_core::ollama
