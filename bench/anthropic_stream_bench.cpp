// The Messages stream translator on a long answer: text deltas, then a tool call whose
// arguments arrive in many fragments, fed whole, in network-sized pieces and byte by byte.
#include <engine_core/anthropic/anthropic.hpp>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

namespace {

// Wraps one JSON object as a server-sent event. The event line is the same for every event; only
// the data's type field tells them apart.
std::string event(const nlohmann::json& data) { return "event: x\ndata: " + data.dump() + "\n\n"; }

// About 1.2 MB: 4000 text deltas and 4000 argument fragments.
const std::string& long_transcript() {
  // Built once on first use and shared by every iteration and piece size.
  static const std::string text = [] {
    using nlohmann::json;
    std::string out = event(
        {{"type", "message_start"},
         {"message", {{"id", "msg_bench"}, {"model", "claude-bench"}, {"usage", {{"input_tokens", 900}}}}}});
    out += event(
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    // Each delta carries its number and a non-ASCII word, so small pieces can split multibyte
    // UTF-8 characters.
    for (int i = 0; i < 4000; ++i)
      out += event({{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta",
                     {{"type", "text_delta"},
                      {"text", "Some words of the answer, número " + std::to_string(i) + ". "}}}});
    out += event({{"type", "content_block_stop"}, {"index", 0}});
    out += event(
        {{"type", "content_block_start"},
         {"index", 1},
         {"content_block",
          {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write_file"}, {"input", json::object()}}}});
    // 4000 fragments of the tool call's arguments at index 1. Each is a quoted line ending in a
    // comma, so only the joined fragments form the input.
    for (int i = 0; i < 4000; ++i)
      out += event(
          {{"type", "content_block_delta"},
           {"index", 1},
           {"delta",
            {{"type", "input_json_delta"}, {"partial_json", "\"line " + std::to_string(i) + "\\n\","}}}});
    out += event({{"type", "content_block_stop"}, {"index", 1}});
    out += event({{"type", "message_delta"},
                  {"delta", {{"stop_reason", "tool_use"}}},
                  {"usage", {{"output_tokens", 30000}}}});
    out += event({{"type", "message_stop"}});
    return out;
  }();
  return text;
}

void translate(benchmark::State& state) {
  const auto& input = long_transcript();
  // Piece size from the benchmark argument: 1 MiB, 1400, 16 or 1 byte.
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    // A fresh translator per iteration, so no buffered state carries from one run to the next.
    engine_core::anthropic::StreamTranslator t("claude-bench");
    // substr clips the last piece to whatever remains of the input.
    for (std::size_t i = 0; i < input.size(); i += piece)
      out_bytes += t.feed(std::string_view(input).substr(i, piece)).size();
    // finish() returns any output still pending, and it is counted too.
    out_bytes += t.finish().size();
    benchmark::DoNotOptimize(out_bytes);
  }
  // Bytes processed is the input size times the number of iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["input_MB"] = static_cast<double>(input.size()) / 1e6;
}

}  // namespace

// At 1 << 20 the roughly 1.2 MB transcript arrives in two pieces. At 1 it arrives byte by byte.
BENCHMARK(translate)->Arg(1 << 20)->Arg(1400)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
