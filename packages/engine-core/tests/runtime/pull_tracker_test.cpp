/*
 * These tests cover how a model pull is reported and vetted. PullTracker folds each streamed JSON
 * line into a status plus completed and total bytes, summed over layers keyed by digest, and it
 * never lets completed step back. PullLines buffers incoming text into whole lines and turns them
 * into progress, error and success steps, letting progress through at most once per time window
 * while errors and success always pass. The file also checks the text test for model names and
 * read_pull_body, which parses a pull request body to find its model and refuses bodies the
 * runtime could read differently.
 */
#include <engine_core/runtime/pull_tracker.hpp>
#include <engine_core/common/text.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using engine_core::ollama::PullLines;
using engine_core::ollama::PullProgress;
using engine_core::ollama::PullTracker;
using nlohmann::json;
using std::nullopt;

TEST(PullTracker, LayersAddUpWithoutSteppingBack) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    PullProgress last;
  } cases[] = {
      {"status only, no layer yet",
       {json{{"status", "pulling manifest"}}},
       {"pulling manifest", nullopt, nullopt}},
      {"two layers sum",
       {json{{"status", "pulling a"}, {"digest", "a"}, {"completed", 500}, {"total", 1000}},
        json{{"status", "pulling b"}, {"digest", "b"}, {"completed", 0}, {"total", 3000}}},
       {"pulling b", 500, 4000}},
      {"a late smaller count for a layer changes nothing",
       {json{{"digest", "a"}, {"completed", 500}, {"total", 1000}}, json{{"digest", "b"}, {"total", 3000}},
        json{{"status", "pulling a"}, {"digest", "a"}, {"completed", 400}, {"total", 1000}}},
       {"pulling a", 500, 4000}},
      {"a count past its layer's total is clamped",
       {json{{"status", "pulling a"}, {"digest", "a"}, {"completed", 1200}, {"total", 1000}}},
       {"pulling a", 1000, 1000}},
      {"no step back when a layer's total grows its count back",
       {json{{"digest", "a"}, {"completed", 900}, {"total", 1000}},
        json{{"status", "x"}, {"digest", "a"}, {"completed", 100}, {"total", 2000}}},
       {"x", 900, 2000}},
      {"a total that is not an integer makes no layer",
       {json{{"status", "y"}, {"digest", "a"}, {"completed", 5}, {"total", 10.0}},
        json::parse(R"({"status":"y","digest":"b","completed":5,"total":1e3})")},
       {"y", nullopt, nullopt}},
      {"success gives the total as completed",
       {json{{"digest", "a"}, {"completed", 10}, {"total", 1000}}, json{{"status", "success"}}},
       {"success", 1000, 1000}},
      {"success with nothing known", {json{{"status", "success"}}}, {"success", 0, 0}},
      {"not an object", {json::array({1, 2}), json("text")}, {"", nullopt, nullopt}},
  };
  // Worked example: layer a at 500 of 1000 plus layer b at 0 of 3000 gives 500 of 4000. A later
  // 400 for a leaves 500 in place. 1200 of 1000 clamps to 1000. When a's total grows to 2000 with
  // completed 100, completed stays at 900. A non-integer total, whether 10.0 or 1e3, adds no
  // layer. Success reports the known total as completed, or 0 of 0 when no total is known.
  for (const auto& c : cases) {
    PullTracker t;
    PullProgress last;
    for (const auto& l : c.lines) last = t.feed(l);
    // Each case uses a fresh tracker, and only the progress after its last line is compared. A
    // nullopt count means no layer has been seen yet.
    EXPECT_EQ(last, c.last) << c.name;
  }
}

TEST(PullLines, FirstAtOnceThenThrottledSuccessAlways) {
  using namespace std::chrono_literals;
  // t0 is set one hour after the clock's zero point and given to PullLines as its starting time.
  auto t0 = PullLines::Clock::time_point{} + 1h;
  PullLines lines(t0);
  auto progress = [](int i) {
    return json{{"status", "pulling"}, {"digest", "a"}, {"completed", i}, {"total", 100}}.dump() + "\n";
  };
  std::string burst;
  for (int i = 1; i <= 20; ++i) burst += progress(i);
  // Twenty progress lines arrive as one piece at t0. Only the first is emitted, with completed 1,
  // because the rest fall inside the throttle window.
  auto steps = lines.take(burst, t0);
  ASSERT_EQ(steps.size(), 1u) << "a burst gives its first line only";
  EXPECT_EQ(steps[0].progress.completed, 1u);

  // At 249 ms the window is still open and nothing comes out. At 250 ms a progress line is emitted
  // again, so the window is 250 ms long.
  EXPECT_TRUE(lines.take(progress(30), t0 + 249ms).empty());
  // The line that is not JSON yields no step. Success comes out in the same piece, right after the
  // throttled progress, and reports 100 of 100 from the last known total.
  steps = lines.take(progress(40) + "not json\n" +
                         R"({"status":"success"})"
                         "\n",
                     t0 + 250ms);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].kind, PullLines::Step::Kind::progress);
  EXPECT_EQ(steps[0].progress.completed, 40u);
  EXPECT_EQ(steps[1].kind, PullLines::Step::Kind::success);
  EXPECT_EQ(steps[1].progress, (PullProgress{"success", 100, 100}));
}

TEST(PullLines, LinesSplitAcrossPiecesAndErrorLines) {
  auto t0 = PullLines::Clock::time_point{};
  PullLines lines(t0);
  // Text without a newline is held back until the rest of its line arrives.
  EXPECT_TRUE(lines.take(R"({"status":"pulling man)", t0).empty()) << "half a line waits";
  auto steps =
      lines.take("ifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n{\"status\":", t0);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].progress.status, "pulling manifest");
  EXPECT_EQ(steps[1].kind, PullLines::Step::Kind::error);
  EXPECT_EQ(steps[1].error, "pull model manifest: file does not exist");
  // Empty input yields no steps, and the buffered partial line is never parsed.
  EXPECT_TRUE(lines.take("", t0).empty()) << "a last partial line is not looked at";
}

// Plain ASCII and the given multi-byte name pass. Space, tab, DEL, an embedded NUL and each listed
// multi-byte sequence are reported.
TEST(ModelNameText, SpacesAndControls) {
  using engine_core::text::has_space_or_control;
  EXPECT_FALSE(has_space_or_control("qwen3.5:0.8b"));
  EXPECT_FALSE(has_space_or_control("mod\xC3\xA8le"));
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"a b", "a\tb", "a\x7f", "a\xC2\x85", "a\xC2\x9F",
                                               "a\xE3\x80\x80"
                                               "b",
                                               std::string_view("a\0b", 3)})
    EXPECT_TRUE(has_space_or_control(bad)) << bad;
}

}  // namespace

// The model comes from a "model" key matched without regard to case, and falls back to "name" when
// "model" is empty. A "model" that is not a string gives an empty model, but the body is still
// forwarded. A key repeated under case folding in any one object is refused, while equal keys in
// separate objects of an array are allowed. Nesting beyond 64 levels and anything that is not a
// JSON object are refused.
TEST(PullBody, ReadAsTheRuntimeReadsItOrRefused) {
  struct Case {
    std::string text;
    std::string model;  // or the refusal
    std::string body;   // forwarded; empty for a refusal
  } cases[] = {
      {R"({"name":"a:1b","stream":false})", "a:1b", R"({"name":"a:1b","stream":false})"},
      {R"({"model":"a:1b","name":"b:1b"})", "a:1b", R"({"model":"a:1b","name":"b:1b"})"},
      {R"({"MODEL":"a:1b"})", "a:1b", R"({"MODEL":"a:1b"})"},
      {R"({"model":"","name":"b:1b"})", "b:1b", R"({"model":"","name":"b:1b"})"},
      {R"({"model":7})", "", R"({"model":7})"},
      {R"({"model":"a:1b","Model":"b:1b"})", "The body names \"Model\" more than once.", ""},
      {R"({"name":"a:1b","name":"b:1b"})", "The body names \"name\" more than once.", ""},
      // The runtime folds the Kelvin sign and the long s too.
      {"{\"insecure\":true,\"in\xC5\xBF\x65\x63ure\":false}",
       "The body names \"in\xC5\xBF\x65\x63ure\" more than once.", ""},
      {R"({"x":{"a":1,"A":2}})", "The body names \"A\" more than once.", ""},
      {R"({"a":[{"k":1},{"k":2}]})", "", R"({"a":[{"k":1},{"k":2}]})"},
      {std::string(65, '[') + std::string(65, ']'), "The body is nested too deeply.", ""},
      {"[]", "The body must be a JSON object.", ""},
      {"{", "The body must be a JSON object.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = engine_core::ollama::read_pull_body(c.text);
    // An empty expected body marks a refusal case, and c.model then holds the refusal text.
    if (c.body.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.model);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->model, c.model);
      EXPECT_EQ(read->body, c.body);
    }
  }
  // Deep enough to break a writer that recursed through it, and refused without building it.
  EXPECT_FALSE(engine_core::ollama::read_pull_body(std::string(200'000, '[') + std::string(200'000, ']')));
}
