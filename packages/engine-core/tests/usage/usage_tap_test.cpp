/*
 * Exercises the usage Tap, which sits between an upstream reply and the app. Each feed() returns
 * the bytes to forward now, finish() releases whatever is still held, and counts() and
 * settlement() then report the token usage and any hosted settlement read along the way. The first
 * test replays fixture transcripts under every way of chunking them, so forwarding, counts and
 * settlement must not depend on where reads fall. Later tests cover estimation, the per-event size
 * cap, a trailing event with no blank line, non-success statuses, plain JSON replies and malformed
 * events. The rest test the free helpers that parse usage, request it, estimate prompts and round.
 */
#include <engine_core/usage/usage.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace usage = engine_core::usage;
using nlohmann::json;
using usage::Counts;
using usage::Tap;

namespace {

// Directory of the transcripts and replies the cases name; fixture() reads one whole.
const fs::path kFixtures = ZORVELLE_USAGE_FIXTURES;

std::string fixture(const std::string& name) { return test_support::read_file(kFixtures / name); }

// What one drive produced: every forwarded byte concatenated, plus the final counts and
// settlement.
struct Run {
  std::string out;
  std::optional<Counts> counts;
  std::optional<json> settlement;
};

// Defaults describe a successful SSE reply with nothing hidden, not hosted and a zero estimate, so
// each case sets only the fields it is about.
struct TapSetup {
  const char* content_type = "text/event-stream";
  std::uint16_t status = 200;
  bool hide_usage = false;
  bool hosted = false;
  std::uint64_t prompt_estimate = 0;
};

Tap make_tap(const TapSetup& s) {
  Tap tap(s.content_type, s.status, s.hide_usage, s.prompt_estimate);
  // hosted is a public member set after construction, not a constructor argument.
  tap.hosted = s.hosted;
  return tap;
}

// Feeds every chunk, then calls finish, and only then reads counts and settlement, so an event
// released at the end is both forwarded and counted.
Run drive(const TapSetup& s, const std::vector<std::string_view>& chunks) {
  auto tap = make_tap(s);
  Run r;
  for (auto c : chunks) r.out += tap.feed(c);
  r.out += tap.finish();
  r.counts = tap.counts();
  r.settlement = tap.settlement();
  return r;
}

// Every way of cutting the transcript in two, and one byte at a time.
std::vector<std::vector<std::string_view>> splits(std::string_view all) {
  std::vector<std::vector<std::string_view>> out;
  out.push_back({all});
  // Every two-piece cut: for a 3-byte "abc" this adds {"a","bc"} and {"ab","c"}, so with the whole
  // and the byte-by-byte split an n-byte input gives n+1 splittings.
  for (std::size_t i = 1; i < all.size(); ++i) out.push_back({all.substr(0, i), all.substr(i)});
  std::vector<std::string_view> bytes;
  // The pieces are views into `all`, which must outlive the result.
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  out.push_back(bytes);
  return out;
}

// Counts flagged as estimated, with only input and output set.
Counts estimate(std::uint64_t input, std::uint64_t output) {
  return Counts{.input = input, .output = output, .estimated = true};
}

}  // namespace

TEST(UsageTap, StreamTranscriptsForwardCountAndSettleAlikeHoweverTheyAreCut) {
  // The counts each fixture that carries full usage must yield.
  const Counts openai{.input = 42, .output = 9, .cache_read = 30, .reasoning = 4};
  const json settlement = {
      {"credits", 0.0125}, {"source", "credits"}, {"balance", 41.5}, {"included", false}};
  struct Case {
    const char* name;
    TapSetup setup;
    const char* expected_out;  // fixture the app must receive; null: the input unchanged
    std::optional<Counts> counts;
    std::optional<json> settlement;
  } cases[] = {
      // The engine asked for usage: the usage-only chunk is read but never reaches the app.
      {"openai_usage.sse", {.hide_usage = true}, "openai_no_usage.sse", openai, std::nullopt},
      // The app asked for it itself: it gets it.
      {"openai_usage.sse", {.hide_usage = false}, nullptr, openai, std::nullopt},
      {"openai_no_usage.sse", {.prompt_estimate = 300}, nullptr, estimate(300, 4), std::nullopt},
      // usage:null on content chunks counts them; the final numbers replace the estimate.
      {"null_usage.sse",
       {.hide_usage = true, .prompt_estimate = 99},
       nullptr,
       Counts{.input = 12, .output = 3},
       std::nullopt},
      {"crlf_usage.sse", {.hide_usage = true}, "crlf_usage.hidden.sse", openai, std::nullopt},
      {"crlf_usage.sse", {.hide_usage = false}, nullptr, openai, std::nullopt},
      {"hosted_settlement.sse", {.hosted = true}, "hosted_settlement.forwarded.sse", openai, settlement},
      // A settlement that reports an error is the app's business too.
      {"hosted_settlement_error.sse",
       {.hosted = true, .prompt_estimate = 7},
       nullptr,
       estimate(7, 4),
       json{{"credits", 0}, {"source", "credits"}, {"balance", 0}}},
      // Not hosted: the member is just data, and nothing is held back.
      {"hosted_settlement.sse", {}, nullptr, openai, std::nullopt},
  };
  // ASSERT stops at the first mismatch, whose message names the fixture and the number of chunks.
  for (const auto& c : cases) {
    auto input = fixture(c.name);
    // A null expected_out means the app must receive the input byte for byte.
    auto expected = c.expected_out ? fixture(c.expected_out) : input;
    for (const auto& chunks : splits(input)) {
      auto r = drive(c.setup, chunks);
      ASSERT_EQ(r.out, expected) << c.name << " in " << chunks.size() << " chunks";
      ASSERT_EQ(r.counts, c.counts) << c.name << " in " << chunks.size() << " chunks";
      ASSERT_EQ(r.settlement, c.settlement) << c.name << " in " << chunks.size() << " chunks";
    }
  }
}

TEST(UsageTap, StreamWithoutUsageIsEstimatedFromPromptAndDataEvents) {
  std::string stream;
  // 57 content events and a [DONE]: the estimated output is 57, so [DONE] adds nothing, and the
  // input is the prompt estimate.
  for (int i = 0; i < 57; ++i) stream += "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  stream += "data: [DONE]\n\n";
  auto r = drive({.prompt_estimate = 300}, {stream});
  EXPECT_EQ(r.counts, estimate(300, 57));
}

// A stream that never ends an event must not be held without bound: past the cap the tap
// hands back what it held and passes the rest through unread, and its usage is estimated.
TEST(UsageTap, AnEventPastTheCapPassesThroughUnreadAndIsEstimated) {
  const std::string usage_event = R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})";
  const std::string piece(1024 * 1024, 'x');
  for (bool hide : {false, true}) {
    auto tap = make_tap({.hide_usage = hide, .prompt_estimate = 9});
    std::size_t in = 0, out = 0;
    // A complete usage event first; when hidden it is swallowed, which is what the subtraction at
    // the check below accounts for.
    out += tap.feed(usage_event + "\n\n").size();
    in += usage_event.size() + 2;
    // Opens an event that is never ended.
    out += tap.feed("data: ").size();
    in += 6;
    // Pieces of 1 MiB are fed while the running total is at most kEventCap, so more than the cap
    // goes in.
    for (std::size_t fed = 0; fed <= usage::kEventCap; fed += piece.size()) {
      out += tap.feed(piece).size();
      in += piece.size();
    }
    // Every byte of the oversized event went out; only the hidden first event is missing.
    EXPECT_EQ(out, in - (hide ? usage_event.size() + 2 : 0)) << "nothing is held once past the cap";
    // After the cap even a complete usage event is forwarded unchanged, hidden or not.
    EXPECT_EQ(tap.feed("\n\n" + usage_event + "\n\n"), "\n\n" + usage_event + "\n\n");
    EXPECT_EQ(tap.finish(), "");
    // The 5 and 2 read from the first event are dropped: once past the cap the result is the
    // estimate 9 with output 0.
    EXPECT_EQ(tap.counts(), estimate(9, 0));
  }
}

TEST(UsageTap, LastEventWithoutBlankLineIsReadAtTheEnd) {
  const std::string last = R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})";
  for (bool hide : {false, true}) {
    auto tap = make_tap({.hide_usage = hide});
    auto now = tap.feed(last);
    auto rest = tap.finish();
    // Forwarded as it came when nothing is filtered; otherwise kept until the end, where
    // the trailing bytes go out whatever the event held.
    EXPECT_EQ(now, hide ? "" : last);
    EXPECT_EQ(rest, hide ? last : "");
    // The trailing event is parsed at finish in both modes.
    EXPECT_EQ(tap.counts(), (Counts{.input = 5, .output = 2}));
  }
}

TEST(UsageTap, NonSuccessRepliesPassUntouchedAndCountNothing) {
  const std::string body = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5}}\n\n";
  // 199 and 300 sit just outside the 200s, where the earlier tests do read usage.
  for (std::uint16_t status : {404, 500, 199, 300}) {
    // Hiding and hosting are asked for, yet nothing is held back, counted or settled.
    auto r = drive({.status = status, .hide_usage = true, .hosted = true}, {body});
    EXPECT_EQ(r.out, body) << status;
    EXPECT_EQ(r.counts, std::nullopt) << status;
    EXPECT_EQ(r.settlement, std::nullopt) << status;
  }
}

TEST(UsageTap, PlainRepliesAreReadWholeUpToTheCap) {
  auto anthropic = fixture("anthropic_reply.json");
  auto r = drive({.content_type = "application/json", .hide_usage = true, .prompt_estimate = 3},
                 {std::string_view(anthropic).substr(0, 50), std::string_view(anthropic).substr(50)});
  EXPECT_EQ(r.out, anthropic);
  // Input includes cache reads and writes, as in the Anthropic-shaped row of the counts_from
  // table.
  EXPECT_EQ(r.counts, (Counts{.input = 115, .output = 7, .cache_read = 100, .cache_write = 5}));

  // 9 MiB: every byte goes through, the count falls back to the estimate with output 0.
  std::string big = R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"pad":")";
  // The usage member comes first, but the body is over the cap, so it is not read and the estimate
  // wins.
  big += std::string(9 * 1024 * 1024, 'a') + "\"}";
  auto tap = make_tap({.content_type = "application/json", .prompt_estimate = 11});
  std::size_t sent = 0;
  // Fed in 1 MiB slices, and counts are read without calling finish.
  for (std::size_t i = 0; i < big.size(); i += 1 << 20)
    sent += tap.feed(std::string_view(big).substr(i, 1 << 20)).size();
  EXPECT_EQ(sent, big.size());
  EXPECT_EQ(tap.counts(), estimate(11, 0));

  // A hosted plain reply carries its settlement at the top level.
  auto hosted = drive({.content_type = "Application/JSON", .hosted = true},
                      {R"({"choices":[],"usage":{"prompt_tokens":2},"zorvelle":{"credits":1}})"});
  EXPECT_EQ(hosted.settlement, (json{{"credits", 1}}));
  // Read counts, not an estimate: output stays 0 because completion_tokens is absent.
  EXPECT_EQ(hosted.counts, (Counts{.input = 2}));

  // A body that does not parse falls back to the estimate.
  auto garbage = drive({.content_type = "application/json", .prompt_estimate = 4}, {"not json"});
  EXPECT_EQ(garbage.counts, estimate(4, 0));
}

TEST(UsageTap, MalformedEventsNeverChangeWhatIsForwarded) {
  // Invalid UTF-8 in a content chunk, a data line that is not JSON despite naming usage,
  // usage as a string and as negative numbers, and a content type with parameters.
  std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\xfe\"}}]}\n\n"
      "data: {\"usage\": broken\n\n"
      "data: {\"choices\":[{\"delta\":{}}],\"usage\":\"lots\"}\n\n"
      "data: {\"choices\":[{\"delta\":{}}],\"usage\":{\"prompt_tokens\":-3,\"input_tokens\":-1}}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":8,\"completion_tokens\":\"2\"}, "
      "\"note\":\"\xc3\"}\n\n";
  // Upper case and a charset parameter still select event-stream handling.
  auto r = drive({.content_type = "TEXT/EVENT-STREAM; charset=utf-8", .prompt_estimate = 1}, {stream});
  EXPECT_EQ(r.out, stream);
  // Only the last event counts: negative numbers and usage given as a string are skipped, its
  // string "2" leaves output at 0, and the estimate is not used.
  EXPECT_EQ(r.counts, (Counts{.input = 8}));
}

// Anthropic rows add cache writes and reads to input (10 + 5 + 100 = 115); OpenAI rows cap cache
// reads at input (80 becomes 50) and reasoning at output (9 becomes 3). A non-integer field is
// ignored, and without a valid input count there are no counts.
TEST(UsageTap, CountsFromBothUsageShapes) {
  struct Case {
    const char* usage;
    std::optional<Counts> counts;
  } cases[] = {
      {R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7})",
       Counts{.input = 115, .output = 7, .cache_read = 100, .cache_write = 5}},
      {R"({"prompt_tokens":50,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":80}})",
       Counts{.input = 50, .output = 1, .cache_read = 50}},
      {R"({"prompt_tokens":5,"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":9}})",
       Counts{.input = 5, .output = 3, .reasoning = 3}},
      // "prompt_tokens" already includes cached tokens; cache writes are capped at input.
      {R"({"prompt_tokens":4,"cache_read_input_tokens":2,"cache_creation_input_tokens":9})",
       Counts{.input = 4, .cache_read = 2, .cache_write = 4}},
      {R"({"prompt_tokens":"5","input_tokens":6})", Counts{.input = 6}},
      {R"({"prompt_tokens":-5,"input_tokens":1.5})", std::nullopt},
      {R"({"completion_tokens":3})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::counts_from(json::parse(c.usage)), c.counts) << c.usage;
}

// Only "stream" set to boolean true is changed. include_usage is forced true, a non-object
// stream_options is replaced, other keys are kept, and true is returned only when something
// changed.
TEST(UsageHelpers, AskForUsageOnlyOnStreamsThatDidNotAsk) {
  struct Case {
    const char* body;
    bool asked;
    const char* after;
  } cases[] = {
      {R"({"stream":true})", true, R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":false,"x":1}})", true,
       R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream":true,"stream_options":"no"})", true,
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"include_usage":true}})", false,
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":false})", false, R"({"stream":false})"},
      {R"({"stream":1})", false, R"({"stream":1})"},
      {R"({})", false, R"({})"},
      {R"([true])", false, R"([true])"},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body);
    EXPECT_EQ(usage::ask_for_usage(body), c.asked) << c.body;
    EXPECT_EQ(body, json::parse(c.after)) << c.body;
  }
}

TEST(UsageHelpers, PromptEstimateAndStreamOptionsComplaints) {
  struct Case {
    const char* body;
    std::uint64_t estimate;
  } cases[] = {
      {R"({"messages":[]})", 0},
      {R"({"messages":[{"role":"user","content":"hi"}]})", 8},  // 32 bytes
      {R"({"prompt":"abcdef"})", 2},                            // "abcdef" with quotes: 8 bytes
      {R"({"prompt":"a\"b","tools":[1,2],"other":"x"})", 2},    // 6 + 5 bytes
      {R"({"messages":null,"prompt":null})", 0},
      {R"("messages")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::prompt_estimate(json::parse(c.body)), c.estimate) << c.body;

  // Matched without regard to case on stream_options or include_usage; "stream options" with a
  // space does not match.
  EXPECT_TRUE(usage::rejects_stream_options("Unknown parameter: 'Stream_Options'"));
  EXPECT_TRUE(usage::rejects_stream_options("INCLUDE_USAGE is not supported"));
  EXPECT_FALSE(usage::rejects_stream_options("stream options are fine"));
}

TEST(UsageHelpers, RoundingClampsWhatDoesNotFit) {
  struct Case {
    double v;
    std::uint64_t r;
  } cases[] = {{12.5, 13},
               {0.5, 1},
               {0.49999, 0},
               {-3, 0},
               {std::nan(""), 0},
               {1e30, UINT64_MAX},
               {18446744073709551616.0, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(usage::round_clamped(c.v), c.r) << c.v;
}
