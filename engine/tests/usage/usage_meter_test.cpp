/*
 * A UsageMeter holds one pending settlement for a single request. It settles on its destruction,
 * on move-assignment over it, or when a metered stream's body ends or fails: it writes one ledger
 * row and publishes "usage.changed", an optional "hosted.usage" and "usage.request" on the bus.
 * metered_stream passes the upstream body through the meter's Tap and yields what the Tap lets
 * through. Bench gives each test a temporary ledger and an event receiver, and read_stream drives
 * a stream on its own io_context. flush_loop keeps writing the ledger file.
 */
#include "usage/usage_api.hpp"

#include <io/task.hpp>
#include <pieces_stream.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace usage = engine_core::usage;
using namespace std::chrono_literals;
using nlohmann::json;
using zorvelle_engine::usage_api::metered_stream;
using zorvelle_engine::usage_api::Pricing;
using zorvelle_engine::usage_api::UsageMeter;

namespace {

// The directory of recorded stream transcripts, given as a macro.
const fs::path kFixtures = ZORVELLE_USAGE_FIXTURES;

struct Emitted {
  std::string kind;
  json data;
};

// Member order matters: dir exists before the ledger is opened inside it, and bus exists before rx
// subscribes. seen keeps drained events, so repeated queries still find earlier ones.
struct Bench {
  fs::path dir = test_support::make_temp_dir("zorvelle-meter-");
  std::shared_ptr<usage::Usage> ledger = usage::Usage::at(dir / "tokens.json");
  engine_core::events::EventBus bus;
  engine_core::events::EventBus::Receiver rx = bus.subscribe();
  std::vector<Emitted> seen;

  ~Bench() {
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  UsageMeter meter(usage::Tap tap, Pricing pricing = {}) {
    return UsageMeter("hub", "the-model", std::move(tap), std::move(pricing), ledger, bus);
  }
  // Drains every queued item into seen, stopping at the first item that is not an event.
  const std::vector<Emitted>& events() {
    while (auto item = rx.try_recv()) {
      auto* e = engine_core::events::event_of(*item);
      if (!e) break;
      seen.push_back({e->kind, e->data});
    }
    return seen;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }
  // Returns the first event of the given kind seen so far, or throws naming the kind.
  const json& event(std::string_view kind) {
    for (const auto& e : events())
      if (e.kind == kind) return e.data;
    throw std::runtime_error("no event " + std::string(kind));
  }
};

// Feeds the whole body at once, so the meter already holds the complete reply when it settles.
usage::Tap plain_tap(const std::string& body, std::uint16_t status = 200, bool hosted = false) {
  usage::Tap tap("application/json", status, false, 0);
  tap.hosted = hosted;
  tap.feed(body);
  return tap;
}

// An upstream body that hands out prepared chunks, then ends or fails.
using FakeUpstream = test_support::PiecesStream;

// Reads up to `limit` chunks (all when 0). The stream object stays alive afterwards, as a
// server's would until it drops the response.
struct Read {
  std::vector<std::string> chunks;
  bool ended = false;
  bool failed = false;
};

// When next() yields nothing the body has ended. A system_error marks a failure. With a limit,
// reading stops early and leaves the stream unfinished.
Read read_stream(http::BodyStream& s, std::size_t limit = 0) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(
      ctx,
      [](http::BodyStream& body, std::size_t max) -> asio::awaitable<Read> {
        Read r;
        try {
          while (max == 0 || r.chunks.size() < max) {
            auto c = co_await body.next();
            if (!c) {
              r.ended = true;
              break;
            }
            r.chunks.push_back(std::move(*c));
          }
        } catch (const boost::system::system_error&) {
          r.failed = true;
        }
        co_return r;
      }(s, limit),
      asio::use_future);
  ctx.run();
  return fut.get();
}

// One stream event whose delta content is the number i.
std::string content_event(int i) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + "\"}}]}\n\n";
}

}  // namespace

// The meter settles at the end of the inner scope. One million prompt tokens at the known custom
// model's price gives 3.0 dollars, which is 3,000,000 micros. Credits of 0.0125 show as 0.013 and
// 13 milli. Negative credits show as 0.0 with nothing billed. A hosted reply with no settlement
// counts as unpriced.
TEST(UsageMeter, SettlesIntoOneRecordingAndThreeEventsInOrder) {
  const std::string usage_1m = R"("usage":{"prompt_tokens":1000000,"completion_tokens":0})";
  struct Case {
    const char* what;
    std::string body;
    bool hosted;
    Pricing pricing;
    std::vector<std::string> kinds;
    json request;  // expected members of "usage.request" beyond the counts
    struct {
      std::uint64_t cost_micros = 0, unpriced = 0, credit_milli = 0;
    } row;
  } cases[] = {
      {"local",
       "{" + usage_1m + "}",
       false,
       {},
       {"usage.changed", "usage.request"},
       {{"source", "local"},
        {"costUsd", nullptr},
        {"unpriced", false},
        {"credits", nullptr},
        {"billed", nullptr}},
       {}},
      {"custom, priced",
       "{" + usage_1m + "}",
       false,
       {Pricing::Custom{"claude-sonnet-4-6", "https://api.anthropic.com"}},
       {"usage.changed", "usage.request"},
       {{"source", "custom"}, {"costUsd", 3.0}, {"unpriced", false}, {"credits", nullptr}},
       {.cost_micros = 3'000'000}},
      {"custom, unknown model",
       "{" + usage_1m + "}",
       false,
       {Pricing::Custom{"no-such-model", "https://api.example.com"}},
       {"usage.changed", "usage.request"},
       {{"source", "custom"}, {"costUsd", nullptr}, {"unpriced", true}, {"credits", nullptr}},
       {.unpriced = 1}},
      {"hosted, fractional credits",
       "{" + usage_1m + R"(,"zorvelle":{"credits":0.0125,"source":"credits","balance":3}})",
       true,
       {Pricing::Hosted{}},
       {"usage.changed", "hosted.usage", "usage.request"},
       {{"source", "zorvelle"},
        {"costUsd", nullptr},
        {"unpriced", false},
        {"credits", 0.013},
        {"billed", "credits"}},
       {.credit_milli = 13}},
      {"hosted, negative credits",
       "{" + usage_1m + R"(,"zorvelle":{"credits":-2}})",
       true,
       {Pricing::Hosted{}},
       {"usage.changed", "hosted.usage", "usage.request"},
       {{"unpriced", false}, {"credits", 0.0}, {"billed", nullptr}},
       {}},
      {"hosted, no settlement",
       "{" + usage_1m + "}",
       true,
       {Pricing::Hosted{}},
       {"usage.changed", "usage.request"},
       {{"source", "zorvelle"}, {"unpriced", true}, {"credits", nullptr}, {"billed", nullptr}},
       {.unpriced = 1}},
  };
  for (auto& c : cases) {
    Bench b;
    {
      // run and name are set before settlement, so they appear in the event, and the name lands in
      // the ledger's names map.
      auto m = b.meter(plain_tap(c.body, 200, c.hosted), c.pricing);
      m.run = "run-1";
      m.name = "Zorvelle Hub";
    }
    EXPECT_EQ(b.kinds(), c.kinds) << c.what;
    EXPECT_EQ(b.event("usage.changed"), (json{{"app", "hub"}})) << c.what;
    const auto& req = b.event("usage.request");
    for (const auto& [k, v] : c.request.items()) EXPECT_EQ(req.at(k), v) << c.what << " " << k;
    EXPECT_EQ(req.at("input"), 1'000'000) << c.what;
    EXPECT_EQ(req.at("estimated"), false) << c.what;
    EXPECT_EQ(req.at("run"), "run-1") << c.what;
    EXPECT_EQ(req.at("label"), nullptr) << c.what;
    EXPECT_EQ(req.at("model"), "the-model") << c.what;

    auto rows = b.ledger->data().rows;
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].model, "the-model");
    EXPECT_EQ(rows[0].requests, 1u);
    EXPECT_EQ(rows[0].input, 1'000'000u);
    EXPECT_EQ(rows[0].cost_micros, c.row.cost_micros) << c.what;
    EXPECT_EQ(rows[0].unpriced, c.row.unpriced) << c.what;
    EXPECT_EQ(rows[0].credit_milli, c.row.credit_milli) << c.what;
    EXPECT_EQ(b.ledger->data().names.at("hub"), "Zorvelle Hub");
  }
}

// The hosted event copies the settlement as given: credits unrounded at 0.0125, balance absent so
// null, and run null because it was never set.
TEST(UsageMeter, HostedUsageCopiesTheSettlementAsItCame) {
  Bench b;
  {
    auto m =
        b.meter(plain_tap(R"({"zorvelle":{"credits":0.0125,"source":"plan","included":true}})", 200, true),
                {Pricing::Hosted{}});
    m.task = "summarise";
  }
  EXPECT_EQ(b.event("hosted.usage"), (json{{"app", "hub"},
                                           {"run", nullptr},
                                           {"task", "summarise"},
                                           {"model", "the-model"},
                                           {"credits", 0.0125},
                                           {"source", "plan"},
                                           {"balance", nullptr},
                                           {"included", true}}));
}

// A 500 reply passes through unchanged, and settlement records no row and no event.
TEST(UsageMeter, NonSuccessRepliesRecordNothing) {
  Bench b;
  auto upstream = std::make_shared<FakeUpstream>(std::vector<std::string>{"{\"error\":\"boom\"}"}, false);
  auto stream = metered_stream(upstream, b.meter(usage::Tap("application/json", 500, true, 10)));
  auto r = read_stream(*stream);
  EXPECT_EQ(r.chunks, std::vector<std::string>{"{\"error\":\"boom\"}"});
  stream.reset();
  EXPECT_TRUE(b.events().empty());
  EXPECT_TRUE(b.ledger->data().rows.empty());
}

// Nothing was fed, so the row holds the prompt estimate of 123 as input and counts one estimated
// request.
TEST(UsageMeter, AMeterDroppedBeforeAnyByteRecordsThePromptEstimate) {
  Bench b;
  { auto m = b.meter(usage::Tap("text/event-stream", 200, true, 123)); }
  auto rows = b.ledger->data().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, 123u);
  EXPECT_EQ(rows[0].output, 0u);
  EXPECT_EQ(rows[0].estimated, 1u);
}

// Each move hands over the single pending settlement, and the moved-from meters record nothing.
// priced() on the rvalue gives the settlement a price. Assigning onto fourth settles fourth's own
// one-token request at once. At scope end only fourth settles, now holding third's priced million
// tokens. That makes one row with two requests and 3,000,000 micros.
TEST(UsageMeter, MovingHandsOverTheOneSettlement) {
  Bench b;
  {
    auto first = b.meter(plain_tap(R"({"usage":{"prompt_tokens":1000000}})"));
    auto second = std::move(first);
    auto third = std::move(second).priced("claude-sonnet-4-6", "https://api.anthropic.com");
    auto fourth = b.meter(plain_tap(R"({"usage":{"prompt_tokens":1}})"));
    fourth = std::move(third);  // the one it replaces settles now
    EXPECT_EQ(b.ledger->data().rows.at(0).requests, 1u);
  }
  auto rows = b.ledger->data().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].requests, 2u);
  EXPECT_EQ(rows[0].cost_micros, 3'000'000u);
  EXPECT_EQ(b.kinds(),
            (std::vector<std::string>{"usage.changed", "usage.request", "usage.changed", "usage.request"}));
}

TEST(MeteredStream, YieldsOnlyWhatTheTapLetsThroughAndSettlesAtTheEnd) {
  Bench b;
  auto transcript = test_support::read_file(kFixtures / "openai_usage.sse");
  // Cut at odd places, and drop the final blank line so the end of the upstream matters.
  transcript.resize(transcript.size() - 1);
  std::vector<std::string> chunks;
  // The transcript is cut into 37-byte pieces, so event boundaries fall inside chunks.
  for (std::size_t i = 0; i < transcript.size(); i += 37) chunks.push_back(transcript.substr(i, 37));
  auto stream = metered_stream(std::make_shared<FakeUpstream>(chunks, false),
                               b.meter(usage::Tap("text/event-stream", 200, true, 5)));
  auto r = read_stream(*stream);
  ASSERT_TRUE(r.ended);
  std::string got;
  for (const auto& c : r.chunks) {
    EXPECT_FALSE(c.empty());
    got += c;
  }
  auto expected = test_support::read_file(kFixtures / "openai_no_usage.sse");
  // The output equals the transcript with its usage removed, with no empty chunks. The input of 42
  // comes from the usage event the reader never saw.
  EXPECT_EQ(got, expected.substr(0, expected.size() - 1));
  // Settled when the body ended, not when the server lets go of the stream.
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"usage.changed", "usage.request"}));
  EXPECT_EQ(b.event("usage.request").at("input"), 42);
  EXPECT_EQ(b.event("usage.request").at("estimated"), false);
}

TEST(MeteredStream, AnAppThatLeavesEarlyIsChargedForWhatItSaw) {
  Bench b;
  std::vector<std::string> chunks;
  // Twenty content events are followed by one usage event. Reading stops after ten, before the
  // usage.
  for (int i = 0; i < 20; ++i) chunks.push_back(content_event(i));
  chunks.push_back("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":20}}\n\n");
  auto stream = metered_stream(std::make_shared<FakeUpstream>(chunks, false),
                               b.meter(usage::Tap("text/event-stream", 200, true, 77)));
  auto r = read_stream(*stream, 10);
  EXPECT_EQ(r.chunks.size(), 10u);
  EXPECT_TRUE(b.events().empty());
  stream.reset();  // the app went away

  auto rows = b.ledger->data().rows;
  ASSERT_EQ(rows.size(), 1u);
  // With no usage seen, the row takes the prompt estimate of 77 as input and one output per
  // content event read, and is marked estimated.
  EXPECT_EQ(rows[0].input, 77u);
  EXPECT_EQ(rows[0].output, 10u);
  EXPECT_EQ(rows[0].estimated, 1u);
  EXPECT_EQ(b.event("usage.request").at("estimated"), true);
  EXPECT_EQ(b.kinds().size(), 2u);
}

// The upstream fails after one content event. The reader sees a failure, and the meter still
// records that one output.
TEST(MeteredStream, AnUpstreamFailureEndsTheBodyAndSettles) {
  Bench b;
  auto stream =
      metered_stream(std::make_shared<FakeUpstream>(std::vector<std::string>{content_event(1)}, true),
                     b.meter(usage::Tap("text/event-stream", 200, false, 4)));
  auto r = read_stream(*stream);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.chunks, std::vector<std::string>{content_event(1)});
  auto rows = b.ledger->data().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].output, 1u);
}

TEST(FlushLoop, WritesTheLedgerAfterAChange) {
  Bench b;
  b.ledger->record("hub", std::nullopt, "m", {.input = 1}, usage::Cost{usage::Cost::Free{}});
  asio::io_context ctx;
  auto task = io::spawn(ctx.get_executor(), zorvelle_engine::usage_api::flush_loop(b.ledger, 1ms));
  // Runs the 1 ms loop in steps until the file appears, giving up after 10,000 tries.
  for (int i = 0; i < 10'000 && !fs::exists(b.dir / "tokens.json"); ++i) ctx.run_one_for(10ms);
  // Stop the loop and let a write still on the blocking pool come back before the context goes.
  task.abort();
  ctx.run();
  EXPECT_TRUE(task.finished());
  // Reopening the written file gives the same rows as the ledger in memory.
  EXPECT_EQ(usage::Usage::at(b.dir / "tokens.json")->data().rows, b.ledger->data().rows);
}
