/*
 * Tests the token ledger: record adds each reply to a row keyed by local day, app and model, folds
 * the four cost kinds into separate columns and remembers display names. Rows older than 731 days
 * drop at load and when a new day's row starts. An unreadable file is set aside under a numbered
 * ".bad" name and the ledger starts empty. flush writes compact JSON that never appears
 * half-written, a failed write is retried by the next flush, and clear writes at once. Ledger
 * gives each test a temporary folder, a fake clock and a log sink.
 */
#include <engine_core/usage/usage.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
namespace usage = engine_core::usage;
namespace chr = std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using usage::Cost;
using usage::Counts;
using usage::Row;
using usage::Usage;

namespace {

// Builds a UTC instant from a civil date plus a time of day.
chr::sys_seconds utc(int y, unsigned m, unsigned d, chr::seconds time_of_day) {
  return chr::sys_days(chr::year(y) / m / d) + time_of_day;
}

// The ledger file sits in a "usage" subfolder that does not exist at first. Each Ledger owns its
// own folder, clock and collected log lines.
struct Ledger {
  fs::path dir = test_support::make_temp_dir("zorvelle-usage-");
  fs::path file = dir / "usage" / "tokens.json";
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  std::vector<std::string> log;

  // zone_ keeps the pointer only, so the zone must be a string that outlives the Ledger, such as a
  // literal.
  Ledger(chr::sys_seconds now, const char* zone = "Etc/UTC") : zone_(zone) { clock->set_wall(now); }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Ledger() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Each call reads the file as it is at that moment, so a second open shows what was actually
  // written; log lines go to the log vector and the calendar uses the fake clock in the chosen
  // zone.
  std::shared_ptr<Usage> open() {
    return Usage::at(
        file, [this](std::string_view line) { log.emplace_back(line); }, usage::Calendar(clock, zone_));
  }
  void seed(const std::string& text) { test_support::write_file(file, text); }
  std::string on_disk() const { return test_support::read_file(file); }

 private:
  const char* zone_;
};

// Only the key fields are set; tests then fill in the counters they expect.
Row row(const char* day, const char* app, const char* model) {
  return Row{.day = day, .app = app, .model = model};
}

}  // namespace

TEST(UsageLedger, RepliesAddUpPerAppAndModelWithTheirCost) {
  Ledger l(utc(2026, 12, 10, 15h));
  auto u = l.open();
  // Every record adds one request, even with empty counts. Micros add to cost_micros, Unpriced
  // counts in unpriced, Free adds no cost and CreditMilli goes to credit_milli, and an estimated
  // reply bumps estimated. m1's input is 10 + 3 = 13. Rows keep the order in which they were first
  // recorded.
  u->record("hub", std::nullopt, "m1",
            {.input = 10, .output = 2, .cache_read = 4, .cache_write = 1, .reasoning = 1},
            Cost{Cost::Micros{5}});
  u->record("hub", std::nullopt, "m1", {.input = 3, .output = 1, .estimated = true}, Cost{Cost::Unpriced{}});
  u->record("hub", std::nullopt, "m2", {.input = 7}, Cost{Cost::Free{}});
  u->record("studio", std::nullopt, "m1", {}, Cost{Cost::CreditMilli{400}});

  auto m1 = row("2026-12-10", "hub", "m1");
  // The comma operator sets several fields in one statement.
  m1.input = 13, m1.output = 3, m1.requests = 2, m1.estimated = 1, m1.cache_read = 4, m1.cache_write = 1;
  m1.reasoning = 1, m1.cost_micros = 5, m1.unpriced = 1;
  auto m2 = row("2026-12-10", "hub", "m2");
  m2.input = 7, m2.requests = 1;
  auto credits = row("2026-12-10", "studio", "m1");
  credits.requests = 1, credits.credit_milli = 400;
  EXPECT_EQ(u->data().rows, (std::vector<Row>{m1, m2, credits}));
}

TEST(UsageLedger, DaysAreLocalAndANewDayStartsANewRow) {
  // 04:30 UTC is still the evening before in New York.
  Ledger l(utc(2026, 12, 10, 4h + 30min), "America/New_York");
  auto u = l.open();
  EXPECT_EQ(u->view()["today"], "2026-12-09");
  u->record("hub", std::nullopt, "m", {.input = 1}, Cost{Cost::Free{}});
  // 23:30 local plus one hour crosses midnight, so this record starts a 2026-12-10 row and the
  // next adds to it: 2 + 3 = 5.
  l.clock->advance(1h);  // 00:30 local
  u->record("hub", std::nullopt, "m", {.input = 2}, Cost{Cost::Free{}});
  u->record("hub", std::nullopt, "m", {.input = 3}, Cost{Cost::Free{}});

  auto rows = u->data().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].day, "2026-12-09");
  EXPECT_EQ(rows[0].input, 1u);
  EXPECT_EQ(rows[1].day, "2026-12-10");
  EXPECT_EQ(rows[1].input, 5u);
  EXPECT_EQ(u->view()["today"], "2026-12-10");
}

TEST(UsageLedger, RetentionKeeps731DaysAtLoadAndWhenARowStarts) {
  struct Case {
    const char* day;
    const char* cutoff;
  } cutoffs[] = {{"2026-12-10", "2024-12-09"}, {"2028-03-01", "2026-03-01"}, {"2025-01-01", "2023-01-01"}};
  // 731 days are kept, today included: for 2026-12-10 the days 2024-12-10..2026-12-10 stay and the
  // cutoff day 2024-12-09 goes. The 2028 case spans a leap day and still gives exactly 731.
  for (const auto& c : cutoffs) EXPECT_EQ(usage::retention_cutoff(c.day), c.cutoff) << c.day;

  Ledger l(utc(2026, 12, 10, 12h));
  const std::string seeded =
      R"({"rows":[{"day":"2024-12-09","app":"hub","model":"m","input":1,"output":0,"requests":1},)"
      R"({"day":"2024-12-10","app":"hub","model":"m","input":2,"output":0,"requests":1},)"
      R"({"day":"2026-12-10","app":"hub","model":"m","input":3,"output":0,"requests":1}],"names":{}})";
  l.seed(seeded);
  auto u = l.open();
  auto rows = u->data().rows;
  // The 2024-12-09 row is on the cutoff and is dropped at load.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].day, "2024-12-10");

  u->flush();
  EXPECT_EQ(l.on_disk(), seeded) << "a load alone is never written back";

  // Adding to today's row drops nothing; the next day's first row moves the window.
  u->record("hub", std::nullopt, "m", {}, Cost{Cost::Free{}});
  EXPECT_EQ(u->data().rows.size(), 2u);
  // A day later the first record starts a 2026-12-11 row, the cutoff moves to 2024-12-10 and that
  // row goes.
  l.clock->advance(24h);
  u->record("hub", std::nullopt, "m", {}, Cost{Cost::Free{}});
  rows = u->data().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].day, "2026-12-10");
  EXPECT_EQ(rows[1].day, "2026-12-11");
}

TEST(UsageLedger, OptionalMembersDefaultToZero) {
  Ledger l(utc(2026, 12, 10, 12h));
  l.seed(
      R"({"rows":[{"day":"2026-12-10","app":"hub","model":"m","input":4,"output":5,"requests":6,"extra":true}],)"
      R"("names":{"hub":"Hub"},"version":3})");
  // Missing optional counters read as zero; the unknown field "extra" and top-level "version" are
  // ignored without a log line or a ".bad" copy.
  auto u = l.open();
  auto expected = row("2026-12-10", "hub", "m");
  expected.input = 4, expected.output = 5, expected.requests = 6;
  EXPECT_EQ(u->data().rows, std::vector<Row>{expected});
  EXPECT_EQ(u->data().names.at("hub"), "Hub");
  EXPECT_TRUE(l.log.empty());
  EXPECT_FALSE(fs::exists(l.file.string() + ".bad"));
}

TEST(UsageLedger, AnUnreadableFileIsKeptAsBadAndTheLedgerStartsEmpty) {
  // Each content breaks the format in one way: a missing requests field, a negative, a fraction or
  // a null where a count belongs, a number as the day, rows as an object, a non-string name,
  // trailing text, a top-level array or an empty file.
  const char* bad_files[] = {
      R"({"rows":[{"day":"2026-12-10","app":"hub","model":"m","input":1,"output":1}],"names":{}})",  // no
                                                                                                     // requests
      R"({"rows":[{"day":"2026-12-10","app":"hub","model":"m","input":-1,"output":1,"requests":1}]})",
      R"({"rows":[{"day":"2026-12-10","app":"hub","model":"m","input":1,"output":1,"requests":1,"costMicros":1.5}]})",
      R"({"rows":[{"day":"2026-12-10","app":"hub","model":"m","input":1,"output":1,"requests":1,"unpriced":null}]})",
      R"({"rows":[{"day":20261210,"app":"hub","model":"m","input":1,"output":1,"requests":1}]})",
      R"({"rows":{},"names":{}})",
      R"({"rows":[],"names":{"hub":7}})",
      R"({"rows":[],"names":{}} trailing)",
      "[]",
      "",
      "{\"rows\":[],\"names\":{\"hub\":\"\xff\"}}",
  };
  for (const char* content : bad_files) {
    Ledger l(utc(2026, 12, 10, 12h));
    test_support::write_file(l.file.string() + ".bad", "an older one");
    l.seed(content);
    auto u = l.open();
    EXPECT_TRUE(u->data().rows.empty()) << content;
    EXPECT_EQ(test_support::read_file(l.file.string() + ".bad"), "an older one");
    // An existing ".bad" is never overwritten; the rejected content goes to the next numbered
    // name, ".2.bad", and one line is logged.
    EXPECT_EQ(test_support::read_file(l.file.string() + ".2.bad"), content);
    EXPECT_EQ(l.log.size(), 1u) << content;

    u->record("hub", std::nullopt, "m", {}, Cost{Cost::Free{}});
    u->flush();
    EXPECT_EQ(test_support::read_file(l.file.string() + ".2.bad"), content) << "the write keeps it";
  }

  // A missing file is no error: nothing is logged and no ".bad" copy is made.
  Ledger absent(utc(2026, 12, 10, 12h));
  EXPECT_TRUE(absent.open()->data().rows.empty());
  EXPECT_TRUE(absent.log.empty());
  EXPECT_FALSE(fs::exists(absent.file.string() + ".bad"));
}

TEST(UsageLedger, DisplayNamesAreCutTo80CharactersAndBlankOnesIgnored) {
  Ledger l(utc(2026, 12, 10, 12h));
  auto u = l.open();
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xC3\xA9";  // é, two bytes each
  u->record("a", long_name, "m", {}, Cost{Cost::Free{}});
  u->record("b", "Studio", "m", {}, Cost{Cost::Free{}});
  u->record("b", " \t\xE3\x80\x80 ", "m", {}, Cost{Cost::Free{}});  // ASCII and ideographic spaces
  u->record("c", "First", "m", {}, Cost{Cost::Free{}});
  u->record("c", "Second", "m", {}, Cost{Cost::Free{}});

  auto names = u->data().names;
  // 100 two-byte characters are cut to 80 characters, which is 160 bytes.
  EXPECT_EQ(names.at("a"), long_name.substr(0, 160));
  // A blank name does not replace "Studio", while a later non-blank name replaces an earlier one
  // ("Second").
  EXPECT_EQ(names.at("b"), "Studio");
  EXPECT_EQ(names.at("c"), "Second");
}

TEST(UsageLedger, FileIsCompactRowsThenSortedNames) {
  Ledger l(utc(2026, 12, 10, 12h));
  auto u = l.open();
  u->record("studio", "Studio", "m",
            {.input = 1, .output = 2, .cache_read = 1, .reasoning = 1, .estimated = true},
            Cost{Cost::Micros{9}});
  u->record("hub", "Hub", "m", {}, Cost{Cost::Free{}});
  u->flush();
  // Rows keep their recorded order (studio first) with every counter written out in a fixed key
  // order, while names are sorted by key.
  EXPECT_EQ(
      l.on_disk(),
      R"({"rows":[{"day":"2026-12-10","app":"studio","model":"m","input":1,"output":2,"requests":1,)"
      R"("estimated":1,"cacheRead":1,"cacheWrite":0,"reasoning":1,"costMicros":9,"unpriced":0,"creditMilli":0},)"
      R"({"day":"2026-12-10","app":"hub","model":"m","input":0,"output":0,"requests":1,"estimated":0,)"
      R"("cacheRead":0,"cacheWrite":0,"reasoning":0,"costMicros":0,"unpriced":0,"creditMilli":0}],)"
      R"("names":{"hub":"Hub","studio":"Studio"}})");
  // No ".tmp" file is left behind after a flush.
  EXPECT_FALSE(fs::exists(l.file.string() + ".tmp"));
  // What was written reads back the same.
  EXPECT_EQ(l.open()->data().rows, u->data().rows);
}

TEST(UsageLedger, ClearWritesTheEmptyLedgerAtOnce) {
  Ledger l(utc(2026, 12, 10, 12h));
  auto u = l.open();
  u->record("hub", "Hub", "m", {.input = 1}, Cost{Cost::Free{}});
  u->flush();
  // clear writes the empty ledger with no flush; the view adds today and keepDays 731 to it.
  u->clear();
  EXPECT_EQ(l.on_disk(), R"({"rows":[],"names":{}})");
  EXPECT_EQ(u->view().dump(), R"({"today":"2026-12-10","keepDays":731,"rows":[],"names":{}})");
}

TEST(UsageLedger, AFailedWriteIsRetriedByTheNextFlush) {
  Ledger l(utc(2026, 12, 10, 12h));
  // A file named "usage" blocks the folder, so this flush fails without throwing; once it is
  // removed, the next flush writes the rows still held in memory.
  test_support::write_file(l.dir / "usage", "a file where the folder should be");
  auto u = l.open();
  u->record("hub", std::nullopt, "m", {.input = 1}, Cost{Cost::Free{}});
  u->flush();
  fs::remove(l.dir / "usage");
  u->flush();
  ASSERT_TRUE(fs::exists(l.file));
  EXPECT_EQ(l.open()->data().rows, u->data().rows);
}

TEST(UsageLedger, OverlappingFlushesNeverLeaveATornOrOlderFile) {
  Ledger l(utc(2026, 12, 10, 12h));
  auto u = l.open();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    // Six writers record 50 times each into one row, so the final requests count must be 6 × 50 =
    // 300.
    writers.emplace_back([&u] {
      for (int i = 0; i < 50; ++i) {
        u->record("hub", std::nullopt, "m", {.input = 1}, Cost{Cost::Free{}});
        u->flush();
      }
    });
  }
  // Requests only grow, so every file the reader sees must parse and never go back.
  std::uint64_t seen = 0;
  bool torn = false, older = false;
  std::thread reader([&] {
    while (!done) {
      auto text = test_support::read_file(l.file);
      // An empty read means the file does not exist yet, which is no failure.
      if (text.empty()) continue;
      // With exceptions off, a torn write shows up as a discarded document instead of a throw.
      auto doc = json::parse(text, nullptr, false);
      if (doc.is_discarded()) {
        torn = true;
        continue;
      }
      auto requests = doc["rows"][0]["requests"].get<std::uint64_t>();
      if (requests < seen) older = true;
      seen = std::max(seen, requests);
    }
  });
  for (auto& w : writers) w.join();
  // seen, torn and older are touched only by the reader thread until it is joined; done is atomic
  // because both threads use it.
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(older);
  EXPECT_EQ(json::parse(l.on_disk())["rows"][0]["requests"], 300);
}
