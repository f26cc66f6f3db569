// Flights in process: the real store in a temporary home, the scripted runner as a real
// child, a fake clock for the deadlines, and records read back from disk.
#include "airdock/airdock_api.hpp"
#include "airdock/airdock_telegram.hpp"
#include "airdock/emit_chain.hpp"
#include "airdock/flight_runner.hpp"
#include "airdock/flight_task.hpp"
#include "airdock/runner_protocol.hpp"

#include <io/process.hpp>
#include <io/process_ref.hpp>

#include <engine_core/airdock/trading.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>

#include <airdock_fixture.hpp>
#include <engine_process.hpp>
#include <temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <variant>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ad = engine_core::airdock;
using ad::flights::Flight;
using ad::flights::FlightMode;
using ad::flights::FlightStatus;
using nlohmann::json;
using namespace zorvelle_engine;
using namespace std::chrono_literals;

// The mask that stands in for every secret value found in output, summaries, errors, logs and
// notices.
const std::string kSecretDots = "\u2022\u2022\u2022\u2022";
// A runner line that lands the flight successfully.
const json kLand = {{"type", "land"}, {"status", "landed"}};

// Sets or clears an environment variable for one scope and puts back the earlier value, or clears
// it again, when the scope ends.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so `name` must outlive the object; every use here passes
  // a string literal.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One agent step per script of the fake runner.
json plan_json(const std::string& id, const std::vector<json>& scripts, json limits = json::object()) {
  json steps = json::array();
  for (std::size_t i = 0; i < scripts.size(); ++i)
    steps.push_back({{"id", "s" + std::to_string(i)}, {"type", "agent"}, {"fake", scripts[i]}});
  return {{"id", id}, {"name", "Bot " + id}, {"steps", steps}, {"limits", std::move(limits)}};
}

class Flights : public ::testing::Test {
 protected:
  // Points the engine at the fake runner before the state is built; port 4242 is expected back in
  // the start line and in the runner's environment.
  Flights()
      : runner_(std::make_unique<ScopedEnv>("ZORVELLE_AIRDOCK_RUNNER", FAKE_AIRDOCK_RUNNER_BIN)),
        state_(std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                               lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(),
                                               4242)),
        events_(state_->events.subscribe()) {
    // As the engine: a write to a runner that is gone fails rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The fake clock starts at the real time, and the flight settings read deadlines from it, so
    // tests move time only through `advance`.
    clock_->set_wall(std::chrono::system_clock::now());
    settings_.clock = clock_;
  }
  ~Flights() override { state_->events.close(); }

  // Parses and stores a plan, reporting a parse or store error as a test failure; the returned
  // plan is the stored one.
  ad::plan::FlightPlan save(json plan) {
    auto parsed = ad::plan::FlightPlan::from_value(plan);
    EXPECT_TRUE(parsed) << parsed.error();
    auto saved = state_->airdock->save(*parsed);
    EXPECT_TRUE(saved) << saved.error().message;
    return *saved;
  }
  // Creates the flight record only; unlike `queue_flight`, it puts nothing on the engine's queue
  // and wakes no scheduler.
  Flight queued(const ad::plan::FlightPlan& plan, FlightMode mode = FlightMode::live,
                ad::flights::FlightTrigger trigger = {"manual", nullptr, "hub"}) {
    return state_->airdock->new_flight(plan, mode, std::move(trigger)).value();
  }

  // Runs the flight (through its task when asked) to its end, with `driver` beside it.
  Flight fly(Flight flight, std::function<asio::awaitable<void>()> driver = {}, bool as_task = false) {
    auto [tx, rx] = io::Channel<std::string>::make();
    lines_ = tx;
    std::optional<Flight> out;
    const std::string id = flight.id;
    // A task run stores its own end and returns nothing, so its result is read back from the
    // store; a direct run hands the flight to the completion handler.
    if (as_task) {
      asio::co_spawn(ctx_, airdock_api::flight_task(state_, std::move(flight), std::move(rx), ground_, settings_),
                     [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                     });
    } else {
      asio::co_spawn(ctx_, airdock_api::run_flight(state_, std::move(flight), std::move(rx), ground_, settings_),
                     [&out](std::exception_ptr e, Flight done) {
                       if (e) std::rethrow_exception(e);
                       out = std::move(done);
                     });
    }
    if (driver) asio::co_spawn(ctx_, driver(), asio::detached);
    // Runs until the flight and the driver have both finished; the restart lets the next `fly` run
    // the same context again.
    ctx_.run();
    ctx_.restart();
    // Dropping the sender closes the channel before the next flight opens a new one.
    lines_ = {};
    if (as_task) return state_->airdock->flight(id).value();
    return out.value();
  }

  // Events up to and including the first that `pred` accepts.
  asio::awaitable<json> until(std::function<bool(const engine_core::events::Event&)> pred) {
    for (;;) {
      auto item = co_await events_.recv();
      auto* e = engine_core::events::event_of(item);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) co_return e->data;
    }
  }
  // Matches a flight event by status and by the number of step records it reports.
  asio::awaitable<json> until_flight(const std::string& status, std::uint32_t steps) {
    return until([status, steps](const engine_core::events::Event& e) {
      return e.kind == "airdock.flight" && e.data["status"] == status && e.data["steps"] == steps;
    });
  }
  // The notify makes flights waiting on a deadline look at the clock again; advancing alone would
  // not wake them.
  void move_clock(std::chrono::seconds by) {
    clock_->advance(by);
    settings_.clock_moved->notify_one();
  }
  // Events not yet looked at.
  std::vector<engine_core::events::Event> drain() {
    // Events already looked at by `until` come first, then those still waiting on the receiver.
    std::vector<engine_core::events::Event> out = std::move(seen_);
    seen_.clear();
    while (auto got = events_.try_recv())
      if (auto* e = engine_core::events::event_of(*got)) out.push_back(*e);
    return out;
  }
  std::string log() const {
    const fs::path p = home_.data_root() / "engine" / "logs" / "engine.log";
    // An empty string when nothing has been logged yet, so `find` gives npos rather than the read
    // failing.
    return fs::exists(p) ? test_support::read_file(p) : std::string();
  }
  // Permissions are set after writing, so a script can be written and then left without its
  // execute bit.
  fs::path script(const std::string& name, const std::string& text, fs::perms perms = fs::perms::owner_all) {
    const fs::path p = home_.path() / name;
    test_support::write_file(p, text);
    fs::permissions(p, perms);
    return p;
  }

  // Members are built in this order: the home exists and the runner variable is set before the
  // state is made from them.
  test_support::TempHome home_;
  std::unique_ptr<ScopedEnv> runner_;
  std::shared_ptr<api::AppState> state_;
  engine_core::events::EventBus::Receiver events_;
  std::vector<engine_core::events::Event> seen_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  airdock_api::FlightSettings settings_;
  asio::io_context ctx_;
  io::Channel<std::string>::Sender lines_;
  // Shared with each flight as its grounding notifier; a signal sent before a flight waits on it
  // stays stored.
  std::shared_ptr<io::Notify> ground_ = std::make_shared<io::Notify>();
};

// `startTo` makes the fake runner copy its start line to a file, so the exact bytes the engine
// sent can be checked.
TEST_F(Flights, TheStartLineCarriesThePlanAndSecretsAndNoTelegramWithoutUse) {
  ASSERT_TRUE(state_->airdock->vault().set("API_KEY", "key-value-1"));
  state_->airdock->telegram().connect("zorbot", "Zor");
  const fs::path copy = home_.path() / "start.json";
  json plan = plan_json("gold", {{{"startTo", copy.string()}, {"lines", {kLand}}}});
  // Only secrets a plan refers to are sent, so this reference is what puts API_KEY into the start
  // line.
  plan["steps"][0]["prompt"] = "Use {{secret.API_KEY}}";
  const auto saved = save(plan);
  const Flight done = fly(queued(saved));
  EXPECT_EQ(done.status, FlightStatus::landed);

  const std::string text = test_support::read_file(copy);
  const json start = json::parse(text);
  EXPECT_EQ(start.dump(), text);  // compact, keys in ascending order
  EXPECT_EQ(start["type"], "start");
  EXPECT_EQ(start["protocol"], 1);
  EXPECT_EQ(start["plan"], saved.to_value());
  EXPECT_EQ(start["secrets"], json({{"API_KEY", "key-value-1"}}));
  // The bot is connected to Telegram, but the plan has no Telegram step, so no Telegram block is
  // sent.
  EXPECT_TRUE(start["telegram"].is_null());
  EXPECT_EQ(start["engine"], json({{"app", "airdock"}, {"port", 4242}}));
  EXPECT_EQ(start["paths"], json({{"airdock", engine_core::paths::airdock_dir().string()},
                                  {"clients", engine_core::paths::clients_dir().string()}}));
  // Checks the count and the last entry of the trading domain list against the engine's own table.
  ASSERT_EQ(start["tradingDomains"].size(), 66u);
  EXPECT_EQ(start["tradingDomains"][65], std::string(ad::trading::DOMAINS[65]));
  EXPECT_EQ(start["flight"], json({{"botId", "gold"},
                                   {"id", done.id},
                                   {"mode", "live"},
                                   {"trigger", {{"by", "hub"}, {"type", "manual"}}},
                                   {"version", 1}}));
}

// Three aliases are granted: "desk" is an allowed chat, "side" is still pending, "gone" names no
// chat, so only desk may be passed on.
TEST_F(Flights, ANestedTelegramSendGetsTheBlockWithOnlyAllowedAliases) {
  auto& tg = state_->airdock->telegram();
  tg.connect("zorbot", "Zor");
  tg.note_chat(-100123, "Desk", "group", "hi");
  ASSERT_TRUE(tg.decide(-100123, ad::telegram::ChatState::allowed, "desk"));
  tg.note_chat(55, "Side", "private", "hello");
  ASSERT_TRUE(tg.decide(55, ad::telegram::ChatState::pending, "side"));
  const fs::path copy = home_.path() / "start.json";
  json plan = plan_json("gold", {{{"startTo", copy.string()}, {"lines", {kLand}}}});
  plan["permissions"] = {{"telegram", {"desk", "side", "gone"}}};
  plan["steps"][0]["steps"] = {{{"id", "t"}, {"type", "telegram_send"}, {"chat", "desk"}, {"text", "Hi"}}};
  const auto saved = save(plan);

  // First flight without a stored bot token: the block is left out even though a step uses
  // Telegram.
  fly(queued(saved));
  EXPECT_TRUE(json::parse(test_support::read_file(copy))["telegram"].is_null()) << "no token stored yet";

  ASSERT_TRUE(state_->airdock->vault().set("TELEGRAM_BOT_TOKEN", "123:tok-secret"));
  fly(queued(saved));
  EXPECT_EQ(json::parse(test_support::read_file(copy))["telegram"],
            json({{"api", airdock_telegram::api_base()},
                  {"chats", {{"desk", -100123}}},
                  {"token", "123:tok-secret"},
                  {"username", "zorbot"}}));
}

// Each case is one runner script and the status and error stored in the record when the flight
// ends.
TEST_F(Flights, EndingsFromTheRunnersLines) {
  struct Case {
    json script;
    FlightStatus status;
    std::optional<ad::flights::FlightError> error;
  };
  const std::vector<Case> cases = {
      // Noise first: a blank line, plain text, an array and a step without a text id
      // change nothing; a CR LF line end reads like a LF.
      {{{"lines", {"", "plain", "[1]", R"({"type":"step","stepId":3})", R"({"type":"land","status":"landed"})"
                                                                          "\r"}}},
       FlightStatus::landed,
       std::nullopt},
      {{{"lines", {{{"type", "land"}, {"status", "failed"}, {"error", "Disk full."}}}}},
       FlightStatus::failed,
       ad::flights::FlightError{"step_failed", "Disk full."}},
      {{{"lines", {{{"type", "land"}, {"error", {{"code", "http_error"}, {"message", "Bad gateway."}}}}}}},
       FlightStatus::failed,
       ad::flights::FlightError{"http_error", "Bad gateway."}},
      {{{"lines", {{{"type", "land"}, {"status", "failed"}}}}},
       FlightStatus::failed,
       ad::flights::FlightError{"step_failed", "The flight failed."}},
      {{{"exit", 0}}, FlightStatus::failed,
       ad::flights::FlightError{"runner_exit", "The runner stopped before the flight landed."}},
      // A landing past the line bound is not taken for nothing: the flight ends at once.
      {{{"lines", {{{"type", "land"}, {"status", "landed"}, {"summary", std::string(1'048'576, 's')}}}}},
       FlightStatus::failed,
       ad::flights::FlightError{
           "runner_failed", "The Airdock runner sent a line longer than 1 MiB (1,048,576 bytes), so the flight stopped."}},
  };
  // A separate bot for each case, since one bot's plan id is stored only once.
  int n = 0;
  for (const auto& c : cases) {
    const Flight done = fly(queued(save(plan_json("bot" + std::to_string(n++), {c.script}))));
    const auto record = state_->airdock->flight(done.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, c.status) << c.script;
    EXPECT_EQ(record->error, c.error) << c.script;
    // No case produces a usable step line, so no step records are kept.
    EXPECT_TRUE(record->steps.empty());
    EXPECT_TRUE(record->ended_at && record->started_at);
  }
}

// A runner file without execute permission, and a shell script that exits at once without reading
// its input.
TEST_F(Flights, FlightsThatCannotStart) {
  const fs::path not_runnable = script("runner", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path quits = script("quits.sh", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::optional<std::string> runner;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "runner_missing", "The Airdock runner is not installed. Install Zorvelle Airdock from the Hub."},
      {not_runnable.string(), "runner_failed", "Could not start the Airdock runner: "},
      // The start line outgrows the pipe, and the runner is gone before reading it.
      {quits.string(), "runner_failed", "The Airdock runner closed before the flight started."},
  };
  int n = 0;
  // Each case has a 300,000-character prompt in its plan, so the start line cannot be written in
  // one go and the runner's state shows in how the write ends.
  for (const auto& c : cases) {
    ScopedEnv env("ZORVELLE_AIRDOCK_RUNNER", c.runner);
    // An empty script for the single step: the runner gets no lines to send.
    json plan = plan_json("bot" + std::to_string(n++), {json::object()});
    plan["steps"][0]["prompt"] = std::string(300'000, 'p');
    const Flight done = fly(queued(save(plan)));
    const auto record = state_->airdock->flight(done.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, FlightStatus::failed);
    ASSERT_TRUE(record->error);
    EXPECT_EQ(record->error->code, c.code);
    EXPECT_TRUE(record->error->message.starts_with(c.message_start)) << record->error->message;
    EXPECT_TRUE(record->ended_at);
  }

  // Both secrets are missing; the message names them in sorted order, not in the order of the
  // prompt.
  json secretive = plan_json("keys", {json::object()});
  secretive["steps"][0]["prompt"] = "{{secret.B_KEY}} {{secret.A_KEY}}";
  const Flight missing = fly(queued(save(secretive)));
  EXPECT_EQ(state_->airdock->flight(missing.id)->error,
            (ad::flights::FlightError{"secret_missing", "Add A_KEY, B_KEY in Connections."}));

  // The bot is removed after its flight was made, so the flight fails at start and no record file
  // is left for it.
  const Flight orphan = queued(save(plan_json("gone", {json::object()})));
  ASSERT_TRUE(state_->airdock->remove("gone"));
  const Flight deleted = fly(orphan);
  EXPECT_EQ(deleted.error, (ad::flights::FlightError{"bot_missing", "The bot was deleted."}));
  EXPECT_FALSE(fs::exists(ad::flight_record_path(engine_core::paths::airdock_dir(), "gone", orphan.id)));
}

// "abc" is stored as a secret but stays visible in the step output below: only the longer value is
// masked.
TEST_F(Flights, SecretsAreMaskedEverywhereAlsoAcrossACut) {
  ASSERT_TRUE(state_->airdock->vault().set("LONG_ONE", "s3cr3tvalue"));
  ASSERT_TRUE(state_->airdock->vault().set("SHORT", "abc"));
  // 995 x's and the 11-character secret make 1006 characters; the record keeps the x's followed by
  // the mask, with no part of the secret.
  const std::string straddling = std::string(995, 'x') + "s3cr3tvalue";
  json plan = plan_json(
      "gold", {{{"stderr", {"leak s3cr3tvalue here"}},
                {"lines",
                 {{{"type", "step"}, {"stepId", "a"}, {"output", "got s3cr3tvalue and abc"}, {"error", straddling}},
                  {{"type", "notify"}, {"stepId", "a"}, {"title", "T"}, {"text", "the s3cr3tvalue"}},
                  {{"type", "land"}, {"status", "landed"}, {"summary", "s3cr3tvalue done"}}}}}});
  plan["steps"][0]["prompt"] = "{{secret.LONG_ONE}} {{secret.SHORT}}";
  const Flight done = fly(queued(save(plan)));
  const auto record = state_->airdock->flight(done.id).value();
  ASSERT_EQ(record.steps.size(), 1u);
  EXPECT_EQ(record.steps[0].output, "got " + kSecretDots + " and abc");
  EXPECT_EQ(record.steps[0].error, std::string(995, 'x') + kSecretDots);
  EXPECT_EQ(record.summary, kSecretDots + " done");
  // Standard error lines are logged with the flight id and masked; no trace of the secret reaches
  // the log file.
  EXPECT_NE(log().find("airdock runner " + done.id + ": leak " + kSecretDots + " here"), std::string::npos);
  EXPECT_EQ(log().find("s3cr3t"), std::string::npos);
  bool notified = false;
  for (const auto& e : drain())
    if (e.kind == "airdock.notify") {
      notified = true;
      EXPECT_EQ(e.data, json({{"botId", "gold"},
                              {"botName", "Bot gold"},
                              {"flightId", done.id},
                              {"step", "a"},
                              {"text", "the " + kSecretDots},
                              {"title", "T"}}));
    }
  EXPECT_TRUE(notified);
}

// Token counts in step lines; negative or fractional values count as 0, and the plan's limit is
// 1000 per flight.
TEST_F(Flights, StepsTokensAndTheTokenLimit) {
  auto step = [](const std::string& id, json status, json tokens) {
    return json{{"type", "step"}, {"stepId", id}, {"status", std::move(status)}, {"tokens", std::move(tokens)}};
  };
  const json limits = {{"tokensPerFlight", 1000}};
  const json at_limit = {{"lines",
                          {step("a", "twenty-characters-xy", {{"input", -5}, {"output", 2.5}}),
                           step("b", 7, {{"input", 600}, {"output", 400}}), kLand}}};
  // 600 + 400 is exactly the limit, which still lands.
  const Flight ok = fly(queued(save(plan_json("exact", {at_limit}, limits))));
  ASSERT_EQ(ok.status, FlightStatus::landed);
  EXPECT_EQ(ok.tokens, (ad::flights::Tokens{600, 400}));
  ASSERT_EQ(ok.steps.size(), 2u);
  // A step status is kept to its first 16 characters, and a status that is not text becomes
  // "done".
  EXPECT_EQ(ok.steps[0].status, "twenty-character");
  EXPECT_EQ(ok.steps[0].tokens, (ad::flights::Tokens{0, 0}));
  EXPECT_EQ(ok.steps[1].status, "done");

  // 600 + 401 is one token over the limit, so the flight fails even though the runner landed.
  const json over = {{"lines", {step("a", "done", {{"input", 600}, {"output", 401}}), kLand}}};
  const Flight failed = fly(queued(save(plan_json("over", {over}, limits))));
  const auto record = state_->airdock->flight(failed.id).value();
  EXPECT_EQ(record.status, FlightStatus::failed);
  EXPECT_EQ(record.error, (ad::flights::FlightError{"token_limit", "The flight used more than 1000 tokens."}));
}

// The same step reports done in both scripts, 5 seconds apart by the fake clock.
TEST_F(Flights, AStepDoneTwiceKeepsOneRecordWithTheLaterEnd) {
  const json done_line = {{"type", "step"}, {"stepId", "a"}, {"status", "done"}};
  // The first script waits for an answer, so the driver can move the clock between the two
  // reports.
  const auto plan = save(plan_json("gold", {{{"lines", {done_line}}, {"waitAnswer", true}}, {{"lines", {done_line, kLand}}}}));
  const Flight done = fly(queued(plan), [this]() -> asio::awaitable<void> {
    co_await until_flight("flying", 1);
    clock_->advance(5s);
    lines_.send(R"({"type":"answer"})");
  });
  ASSERT_EQ(done.steps.size(), 1u);
  // One record for the step: its start is the flight's start and its end is the second report's,
  // 5000 ms later.
  EXPECT_EQ(done.steps[0].started_at, done.started_at);
  EXPECT_EQ(done.steps[0].ended_at, *done.started_at + 5000);
}

// A runner reporting 250 steps of 15 KB each: the record keeps 200 step records, the last
// summing up the later steps, and at most about a megabyte of step values.
TEST_F(Flights, ARecordKeepsBoundedStepsAndBytes) {
  // The fake runner's bench mode sends the given count of lines, steps, bytes and items.
  const json bench = {{"lines", 250}, {"steps", 250}, {"bytes", 300}, {"items", 50}};
  const Flight done = fly(queued(save(plan_json("gold", {{{"bench", bench}}}))));
  ASSERT_EQ(done.status, FlightStatus::landed);
  EXPECT_EQ(done.tokens, (ad::flights::Tokens{250, 250}));
  const auto file = ad::flight_record_path(state_->airdock->root(), "gold", done.id);
  // The file may go over the value budget only by a margin for the fields outside the step values.
  EXPECT_LT(fs::file_size(file), airdock_api::kRecordValueBytes + 100'000);
  const auto record = state_->airdock->flight(done.id).value();
  // 199 real step records and one summary record; steps 199 to 249 are the 51 reports it sums up,
  // with one token of each kind apiece.
  ASSERT_EQ(record.steps.size(), airdock_api::kKeptSteps);
  EXPECT_EQ(record.steps[0].output.size(), 50u);
  // Once the byte budget is spent, later kept steps hold only an empty preview marked as cut.
  EXPECT_EQ(record.steps[198].output, json({{"truncated", true}, {"preview", ""}}));
  const auto& more = record.steps.back();
  EXPECT_EQ(more.step_id, airdock_api::kMoreSteps);
  EXPECT_EQ(more.output, json({{"lastStepId", "s249"}, {"reports", 51}}));
  EXPECT_EQ(more.tokens, (ad::flights::Tokens{51, 51}));
  EXPECT_EQ(more.status, "done");
}

// Lines that come quickly are each announced at once but written a few times per window; the
// record catches up when the window has passed, and its end is always written.
TEST_F(Flights, AQuicklyChangingRecordIsWrittenAFewTimesAWindowAndEveryLineAnnounced) {
  // 20 step lines and then a notice; the script waits for an answer so the flight stays open while
  // the driver checks what was written.
  json lines = json::array();
  for (int k = 0; k < 20; ++k) lines.push_back({{"type", "step"}, {"stepId", fmt::format("s{}", k)}});
  lines.push_back({{"type", "notify"}, {"title", "all sent"}});
  const auto plan = save(plan_json("gold", {{{"lines", lines}, {"waitAnswer", true}}, {{"lines", {kLand}}}}));
  const Flight flight = queued(plan);
  const Flight done = fly(flight, [this, id = flight.id]() -> asio::awaitable<void> {
    // The notice comes after every step line was handled.
    co_await until([](const engine_core::events::Event& e) { return e.kind == "airdock.notify"; });
    std::vector<std::uint32_t> announced;
    for (const auto& e : drain())
      if (e.kind == "airdock.flight" && e.data["status"] == "flying") announced.push_back(e.data["steps"]);
    // One flying event per handled line, from the first with no steps up to the one with all 20.
    std::vector<std::uint32_t> every(21);
    for (std::uint32_t k = 0; k <= 20; ++k) every[k] = k;
    EXPECT_EQ(announced, every);
    auto written = [&] { return state_->airdock->flight(id).value().steps.size(); };
    // Within one write window only as many saves as the settings allow have reached the store.
    EXPECT_EQ(written(), settings_.saves_per_window);
    // Moving the fake clock a second lets the record catch up; the loop yields to the flight until
    // all 20 steps are written or 10,000 turns have passed.
    move_clock(1s);
    const auto ex = co_await asio::this_coro::executor;
    for (int turn = 0; turn < 10'000 && written() != 20u; ++turn) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(written(), 20u);
    // The answer lets the runner go on to the second script, which lands the flight.
    lines_.send(R"({"type":"answer"})");
  });
  EXPECT_EQ(done.status, FlightStatus::landed);
  EXPECT_EQ(state_->airdock->flight(done.id).value().steps.size(), 20u);
}

TEST_F(Flights, TheTimeLimitPausesWhileWaitingAndTheApprovalWaitEnds) {
  // 60 seconds of flying time; time spent waiting on an approval does not count towards it.
  const json limits = {{"timeoutSec", 60}};
  const auto plan =
      save(plan_json("gold",
                     {{{"lines", {{{"type", "step"}, {"stepId", "a"}, {"status", "running"}}}}, {"waitAnswer", true}},
                      {{"lines", {{{"type", "needs_you"}, {"stepId", "a"}, {"question", "Go?"}}}}, {"waitAnswer", true}},
                      {{"lines", {{{"type", "step"}, {"stepId", "c"}}}}}},
                     limits));
  // 10 s flying, 50 s on the question, then 49 s and 1 s flying: the limit is reached at 60 s
  // flying time, 110 s after the start.
  const Flight timed_out = fly(queued(plan), [this]() -> asio::awaitable<void> {
    co_await until_flight("flying", 1);
    move_clock(10s);
    lines_.send(R"({"type":"answer","stepId":"x"})");
    co_await until_flight("needs_you", 1);
    move_clock(50s);
    // An answer for step "a" from the Hub ends the approval and starts the flying clock again.
    lines_.send(R"({"type":"answer","stepId":"a","answer":true,"by":"hub"})");
    co_await until_flight("flying", 2);
    move_clock(49s);
    move_clock(1s);
  });
  EXPECT_EQ(timed_out.error, (ad::flights::FlightError{"timeout", "The flight took longer than 60 seconds."}));
  EXPECT_EQ(*timed_out.ended_at - *timed_out.started_at, 110'000u);

  // Silver's question is never answered; after 3599 s plus 1 s the approval wait ends on its own.
  const auto asks = save(plan_json("silver", {{{"lines", {{{"type", "needs_you"}, {"question", "Go?"}}}}}}, limits));
  const Flight unanswered = fly(queued(asks), [this]() -> asio::awaitable<void> {
    co_await until_flight("needs_you", 0);
    move_clock(3599s);
    move_clock(1s);
  });
  const auto record = state_->airdock->flight(unanswered.id).value();
  EXPECT_EQ(record.error,
            (ad::flights::FlightError{"no_answer", "Nobody answered the approval in time, so the flight stopped safely."}));
  // The record keeps the error but no longer holds the question.
  EXPECT_TRUE(record.question.is_null());
}

// A grounding signal sent before the flight starts is kept by the notifier and is taken as soon as
// the run waits for it.
TEST_F(Flights, GroundingLandsOrEndsTheTreeAfterTheGrace) {
  // Asked before the run waits for it: the notifier keeps it, and the runner lands.
  ground_->notify_one();
  const Flight landed = fly(queued(save(plan_json("gold", {json::object()}))));
  EXPECT_EQ(landed.status, FlightStatus::landed);
  EXPECT_EQ(landed.summary, "Grounded on request.");

  const fs::path pid_file = home_.path() / "child.pid";
  // This runner ignores the ground line and writes the pid of its own child to a file.
  const auto stubborn = save(plan_json(
      "silver", {{{"ignoreGround", true}, {"childPidTo", pid_file.string()}, {"lines", {{{"type", "step"}, {"stepId", "a"}}}}}}));
  int child_fd = -1;
  const Flight grounded = fly(queued(stubborn), [&]() -> asio::awaitable<void> {
    co_await until_flight("flying", 1);
    const int child = std::stoi(test_support::read_file(pid_file));
    // A pidfd opened while the child is alive turns readable when that child ends, even after its
    // pid is reused.
    child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ground_->notify_one();
    // The runner goes on after the ground line; 10 seconds on the fake clock end the grace, and
    // the tree is ended.
    co_await until_flight("flying", 2);  // the runner saw the ground line and goes on
    move_clock(10s);
  });
  EXPECT_EQ(grounded.status, FlightStatus::grounded);
  EXPECT_FALSE(grounded.error);
  ASSERT_GE(child_fd, 0);
  pollfd gone{child_fd, POLLIN, 0};
  // Up to a minute of real time for the child to end; the runner's child must not outlive the
  // grounding.
  EXPECT_EQ(::poll(&gone, 1, 60'000), 1) << "the runner's child outlived the grounding";
  ::close(child_fd);
}

// The runner writes 60 lines to standard error; only the first 50 are logged, so "noise 50", the
// 51st, is never seen.
TEST_F(Flights, StandardErrorGivesFiftyLines) {
  const Flight done = fly(queued(save(plan_json("gold", {{{"stderrCount", 60}, {"lines", {kLand}}}}))));
  const std::string text = log();
  std::size_t lines = 0;
  for (auto at = text.find("airdock runner " + done.id + ": noise "); at != std::string::npos;
       at = text.find("airdock runner " + done.id + ": noise ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 50u);
  EXPECT_EQ(text.find(": noise 50"), std::string::npos);
}

// The .mjs file is not executable, yet it runs and reports the protocol, NODE_NO_WARNINGS and the
// engine port from its environment.
TEST_F(Flights, NodeAndShellRunnersFly) {
  const fs::path mjs = script("runner.mjs",
                              "import readline from 'node:readline';\n"
                              "const rl = readline.createInterface({input: process.stdin});\n"
                              "rl.once('line', (l) => { const s = JSON.parse(l); console.log(JSON.stringify("
                              "{type: 'land', status: 'landed', summary: `node ${s.protocol} "
                              "${process.env.NODE_NO_WARNINGS} ${process.env.ZORVELLE_ENGINE_PORT}`})); });\n",
                              fs::perms::owner_read | fs::perms::owner_write);
  // After landing, the shell runner keeps reading its input until the engine closes it.
  const fs::path sh = script("runner.sh",
                             "#!/bin/sh\nread line\n"
                             "echo '{\"type\":\"land\",\"status\":\"landed\",\"summary\":\"sh\"}'\nexec cat >/dev/null\n");
  const auto plan = save(plan_json("gold", {json::object()}));
  {
    ScopedEnv env("ZORVELLE_AIRDOCK_RUNNER", mjs.string());
    EXPECT_EQ(fly(queued(plan)).summary, "node 1 1 4242");
  }
  ScopedEnv env("ZORVELLE_AIRDOCK_RUNNER", sh.string());
  EXPECT_EQ(fly(queued(plan)).summary, "sh");
}

// Three launched bots with a bot_event trigger each: "a" listens for gold.back, "b" and "c" for
// gold.drop, "c" with one flight a day.
class Emits : public Flights {
 protected:
  Emits() {
    for (const auto& [id, event, per_day] : std::vector<std::tuple<std::string, std::string, int>>{
             {"a", "gold.back", 96}, {"b", "gold.drop", 96}, {"c", "gold.drop", 1}}) {
      json plan = plan_json(id, {json::object()}, {{"flightsPerDay", per_day}});
      plan["triggers"] = {{{"type", "bot_event"}, {"event", event}}};
      save(plan);
      EXPECT_TRUE(state_->airdock->launch(id));
    }
    // Uses up c's flight for today, so any further gold.drop must stop at c's limit.
    queued(*state_->airdock->plan("c"));  // c's one flight today
    // Discards the events from setting up the bots.
    drain();
  }
  // A flight of the bot; with trigger data it looks as if it was itself started by an event, which
  // sets where a chain stands.
  Flight emitter(const std::string& bot, json trigger_data) {
    Flight f = queued(*state_->airdock->plan(bot));
    if (!trigger_data.is_null()) f.trigger = {"bot_event", std::move(trigger_data), std::nullopt};
    return f;
  }
  // Only flights started by an event, read in full from the store.
  std::vector<Flight> flights_of(const std::string& bot) {
    std::vector<Flight> out;
    for (const auto& brief : state_->airdock->flights(bot, 100))
      if (brief.trigger == "bot_event") out.push_back(*state_->airdock->flight(brief.id));
    return out;
  }
  std::vector<json> kinds(const std::string& kind) {
    std::vector<json> out;
    for (const auto& e : drain())
      if (e.kind == kind) out.push_back(e.data);
    return out;
  }
  // The emitted data holds a secret value; it must reach listeners masked.
  const json line_ = {{"type", "emit"}, {"event", "gold.drop"}, {"data", {{"note", "key s3cr3tvalue"}}}};
};

// The emitting flight was not started by an event, so the chain begins with its bot at depth 1.
TEST_F(Emits, AnEventOutsideAChainStartsTheListenersAtDepthOne) {
  const Flight from = emitter("a", nullptr);
  airdock_api::handle_emit(*state_, from, line_, {"s3cr3tvalue"}, engine_core::now_ms());
  const auto got = flights_of("b");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trigger, (ad::flights::FlightTrigger{"bot_event",
                                                       {{"chain", {"a"}},
                                                        {"data", {{"note", "key " + kSecretDots}}},
                                                        {"depth", 1},
                                                        {"event", "gold.drop"},
                                                        {"flightId", from.id},
                                                        {"from", "a"},
                                                        {"fromName", "Bot a"}},
                                                       std::nullopt}));
  EXPECT_TRUE(flights_of("c").empty());
  // c is at its daily limit: no flight for it, only a limit event.
  EXPECT_EQ(kinds("airdock.limit"), std::vector<json>({{{"botId", "c"}, {"limit", "flightsPerDay"}, {"value", 1}}}));
}

TEST_F(Emits, ChainsStopAtDepthAndLoopsAndBadNamesAreIgnored) {
  // Depth 5 with four bots in the chain already: a's event is not passed on, and the stop names
  // the chain with a added.
  airdock_api::handle_emit(*state_, emitter("a", {{"depth", 5}, {"chain", {"x", "y", "z", "w"}}}), line_, {},
                           engine_core::now_ms());
  EXPECT_TRUE(flights_of("b").empty());
  EXPECT_EQ(kinds("airdock.chain.stopped"),
            std::vector<json>({{{"botId", "a"}, {"chain", {"x", "y", "z", "w", "a"}}, {"event", "gold.drop"}, {"reason", "depth"}}}));
  EXPECT_NE(log().find("airdock: chain stopped at a after 5 bots (event gold.drop)"), std::string::npos);

  // A started B; B's event would start A again.
  const json back = {{"type", "emit"}, {"event", "gold.back"}};
  // The chain entry 7 is not a bot id and is left out; a is already in the chain, so gold.back is
  // not passed back to it.
  airdock_api::handle_emit(*state_, emitter("b", {{"depth", 1}, {"chain", {"a", 7}}}), back, {}, engine_core::now_ms());
  EXPECT_TRUE(flights_of("a").empty());
  EXPECT_EQ(kinds("airdock.chain.stopped"),
            std::vector<json>({{{"botId", "a"}, {"chain", {"a", "b"}}, {"event", "gold.back"}, {"reason", "loop"}}}));
  EXPECT_NE(log().find("airdock: a already flew in this chain, event gold.back was not passed on"), std::string::npos);

  // Without a usable depth the event counts as the second in its chain.
  airdock_api::handle_emit(*state_, emitter("a", {{"depth", "three"}}), line_, {}, engine_core::now_ms());
  ASSERT_EQ(flights_of("b").size(), 1u);
  EXPECT_EQ(flights_of("b")[0].trigger.data["depth"], 2);

  // Upper case, a leading dot and a 65-character name are each refused, and b gets no new flight.
  for (const std::string& name : std::vector<std::string>{"Gold.drop", ".gold", std::string(65, 'g')})
    airdock_api::handle_emit(*state_, emitter("a", nullptr), {{"type", "emit"}, {"event", name}}, {},
                             engine_core::now_ms());
  EXPECT_EQ(flights_of("b").size(), 1u);
}

// A test flight's emit line starts nobody, while its notify line is still sent as an event.
TEST_F(Emits, TestFlightsEmitNothingButStillNotify) {
  const json script = {{"lines", {line_, {{"type", "notify"}, {"title", "Hi"}}, kLand}}};
  json plan = plan_json("a", {script});
  plan["triggers"] = {{{"type", "bot_event"}, {"event", "gold.back"}}};
  fly(queued(save(plan), FlightMode::test, {"test", nullptr, "hub"}));
  EXPECT_TRUE(flights_of("b").empty());
  EXPECT_EQ(kinds("airdock.notify").size(), 1u);
}

// Runs through the task so each end counts towards the bot's failures in a row.
TEST_F(Flights, TheThirdFailureInARowGroundsTheBotInOrder) {
  const auto plan = save(plan_json("gold", {{{"lines", {{{"type", "land"}, {"error", "Disk full."}}}}}}));
  ASSERT_TRUE(state_->airdock->launch("gold"));
  fly(queued(plan), {}, true);
  fly(queued(plan), {}, true);
  {
    ScopedEnv none("ZORVELLE_AIRDOCK_RUNNER", std::nullopt);
    // A missing runner is not counted, so after three failed flights the count is still 2.
    EXPECT_EQ(fly(queued(plan), {}, true).error->code, "runner_missing");
  }
  EXPECT_EQ(state_->airdock->bot("gold")->state.consecutive_failures, 2u);
  // A flight put on the engine's queue, to see that it is grounded with its bot.
  const Flight waiting = airdock_api::queue_flight(*state_, plan, FlightMode::live, {"manual", nullptr, "hub"}).value();
  drain();

  fly(queued(plan), {}, true);
  std::vector<std::string> order;
  for (const auto& e : drain()) {
    if (e.kind == "airdock.flight" && e.data["id"] == waiting.id) order.push_back("queued flight " + e.data["status"].get<std::string>());
    else if (e.kind != "airdock.flight") order.push_back(e.kind);
  }
  // The grounding event comes first, then the queued flight's change, then one bots-changed
  // notice.
  EXPECT_EQ(order, (std::vector<std::string>{"airdock.grounded", "queued flight grounded", "airdock.bots.changed"}));
  const std::string reason = "3 flights in a row failed. Last error: Disk full.";
  // The log names the bot's Telegram display name, the bot and the reason with the last error.
  EXPECT_NE(log().find("airdock: Zor grounded gold: " + reason), std::string::npos);
  EXPECT_FALSE(state_->airdock->is_launched("gold"));
}

// A test flight's end still wakes the scheduler but changes no bot.
TEST_F(Flights, EveryEndWakesTheSchedulerAndAMissingRunnerCountsForNothing) {
  auto plan = save(plan_json("gold", {{{"lines", {kLand}}}}));
  fly(queued(plan, FlightMode::test, {"test", nullptr, "hub"}), {}, true);
  bool woke = false;
  auto look = [&]() -> asio::awaitable<void> {
    // Waits until now, so it returns at once; true means a wake-up was already stored.
    woke = co_await state_->airdock_runs.scheduler.wait_until(asio::steady_timer::clock_type::now());
  };
  asio::co_spawn(ctx_, look(), asio::detached);
  ctx_.run();
  ctx_.restart();
  EXPECT_TRUE(woke);
  for (const auto& e : drain()) EXPECT_NE(e.kind, "airdock.bots.changed");

  ScopedEnv none("ZORVELLE_AIRDOCK_RUNNER", std::nullopt);
  // A live flight that fails only for lack of a runner leaves the failure count at 0.
  fly(queued(plan), {}, true);
  EXPECT_EQ(state_->airdock->bot("gold")->state.consecutive_failures, 0u);
  for (const auto& e : drain()) EXPECT_NE(e.kind, "airdock.bots.changed");
}

// The engine's stop ends a flight waiting on its question and takes its runner off the list.
TEST_F(Flights, TheEnginesStopEndsAWaitingFlightAndItsTaskWritesNothingAfter) {
  const auto plan = save(plan_json("gold", {{{"lines", {{{"type", "needs_you"}, {"question", "Go?"}}}}, {"waitAnswer", true}}}));
  ASSERT_TRUE(state_->airdock->launch("gold"));
  const Flight f = queued(plan);
  const Flight done = fly(f, [this]() -> asio::awaitable<void> {
    co_await until_flight("needs_you", 0);
    airdock_api::stop_all_flights(*state_);
  }, true);
  EXPECT_EQ(done.status, FlightStatus::failed);
  EXPECT_EQ(done.error, (ad::flights::FlightError{"engine_stopped", "The Engine stopped during this flight."}));
  EXPECT_TRUE(done.ended_at);
  EXPECT_TRUE(done.question.is_null());
  // A failure caused by the engine stopping is not counted against the bot.
  EXPECT_EQ(state_->airdock->bot("gold")->state.consecutive_failures, 0u);
  EXPECT_TRUE(state_->airdock_runs.runners.empty());
}

// A runner that has ended and been reaped: its pid and a pidfd still open on it.
struct Reaped {
  pid_t pid = -1;
  int pidfd = -1;
};
// The pidfd is opened before reaping, so it keeps naming the ended process after its pid is freed.
Reaped reaped_runner() {
  io::SpawnOptions quick;
  quick.argv = {"true"};
  auto ended = io::spawn_process(quick);
  if (!ended) return {};
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ended->pid, 0));
  io::wait_process(ended->pid);
  return {ended->pid, pidfd};
}

// A flight's landing is stored before its task takes the runner off the list: a stop in
// between must leave it landed, as it was shown, not turn it into a failure.
TEST_F(Flights, TheEnginesStopLeavesAFlightThatHadEndedAsItEnded) {
  const auto plan = save(plan_json("gold", {{{"lines", {kLand}}}}));
  ASSERT_TRUE(state_->airdock->launch("gold"));
  const Flight done = fly(queued(plan));
  ASSERT_EQ(done.status, FlightStatus::landed);

  const Reaped runner = reaped_runner();
  ASSERT_GE(runner.pidfd, 0);
  state_->airdock_runs.runners.emplace(done.id, io::ProcessRef(runner.pid, runner.pidfd));
  airdock_api::stop_all_flights(*state_);

  EXPECT_EQ(state_->airdock->flight(done.id)->status, FlightStatus::landed);
  EXPECT_FALSE(state_->airdock->flight(done.id)->error);
  // The record on disk also keeps the landing.
  const auto on_disk = ad::read_flight_record(engine_core::paths::airdock_dir() / "flights" / "gold" / (done.id + ".json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->status, FlightStatus::landed);
}

// A runner that ended and was reaped may still be listed when the engine stops, and its pid
// may by then be another process's: the stop signals the runner it took, never that pid.
TEST_F(Flights, TheStopNeverSignalsAPidGivenToAnotherProcess) {
  const Reaped runner = reaped_runner();
  ASSERT_GE(runner.pidfd, 0);

  io::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "3600"};
  auto other = io::spawn_process(sleeper);
  ASSERT_TRUE(other.has_value());
  // The listed pid now names the other process.
  state_->airdock_runs.runners.emplace("gone", io::ProcessRef(other->pid, runner.pidfd));
  airdock_api::stop_all_flights(*state_);

  ::kill(other->pid, SIGTERM);
  // 128 + SIGTERM shows the sleeper was still alive to take this signal, so the stop did not
  // signal it.
  EXPECT_EQ(io::wait_process(other->pid), 128 + SIGTERM);
}

}  // namespace
