/*
 * Runs one flight to its final record. run_flight loads the plan and secrets on the blocking pool,
 * starts the runner, writes the start line within the time limit, and then starts tasks that read
 * the runner's output, write its input and relay answers, the ground request and clock moves into
 * one Inbox. The loop pops one event at a time and hands it to Loop, which updates the Flight,
 * paces disk writes and enforces the deadlines. end_and_write always finishes the run.
 * stop_all_flights and put_unless_stopping share stop_mu, so no flight task writes a record after
 * the stop flag is set.
 */
#include "airdock/flight_runner.hpp"

#include "airdock/airdock_api.hpp"
#include "airdock/emit_chain.hpp"
#include "airdock/runner_process.hpp"
#include "airdock/runner_protocol.hpp"
#include "host/engine_log.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/process.hpp>
#include <io/blocking.hpp>
#include <io/orphans.hpp>
#include <io/task.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorvelle_engine::airdock_api {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
using ad::flights::Flight;
using ad::flights::FlightStatus;
using nlohmann::json;
using Steady = platform::Clock::Steady;

namespace {

// One deadline shared by all runners in stop_all_flights, not a wait for each runner: with three
// runners, the whole wait is still at most 1.5 s.
constexpr std::chrono::milliseconds kRunnerEndWait{1500};
constexpr const char* kLineTooLong =
    "The Airdock runner sent a line longer than 1 MiB (1,048,576 bytes), so the flight stopped.";
// Caps counted in code points, not bytes; they are applied through first_code_points or
// masked_cut.
constexpr std::size_t kStepIdChars = 64;
constexpr std::size_t kStatusChars = 16;
constexpr std::size_t kErrorChars = 1000;
constexpr std::size_t kSummaryChars = 2000;
constexpr std::size_t kCodeChars = 40;
constexpr std::size_t kTitleChars = 120;
// The wait check_deadlines gives while the time limit is paused, so it still returns a finite
// duration when no other deadline is set.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);

// What the flight loop waits for, gathered in one queue so a wake-up is never lost to a
// race between waits.
struct RunnerLine {
  std::string text;
  // Set when the reader dropped bytes beyond kMaxRunnerLine; `text` then holds only part of the
  // line.
  bool too_long = false;
};
// Pushed once, when the output closes or a line is not UTF-8.
struct RunnerEnd {};
struct Answer {
  // The answer text without its newline; on_answer adds the newline.
  std::string line;
};
struct GroundAsked {};
using Event = std::variant<RunnerLine, RunnerEnd, Answer, GroundAsked>;

// The mutex guards only the deque. wake is notified after the lock is released, and the loop pops
// before it waits, so events pushed while it handles one are seen on its next pass.
struct Inbox {
  std::mutex mu;
  std::deque<Event> events;
  io::Notify wake;

  void push(Event e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    wake.notify_one();
  }
  // Oldest first; nullopt when the queue is empty.
  std::optional<Event> pop() {
    std::lock_guard lock(mu);
    if (events.empty()) return std::nullopt;
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }
};

// One line at a time: the next is read once the loop has taken the last.
asio::awaitable<void> read_runner(io::LineReader out, std::shared_ptr<Inbox> inbox,
                                  std::shared_ptr<io::Notify> taken) {
  for (;;) {
    // A null result means the output has ended, which leads to RunnerEnd.
    auto line = co_await out.next(kMaxRunnerLine);
    if (!line) break;
    RunnerLine got{std::move(line->text), line->dropped > 0};
    if (!got.too_long) {
      // Strips the CR of a CRLF ending. A too-long line skips this and the UTF-8 check and goes
      // straight to the loop, which fails the flight.
      if (!got.text.empty() && got.text.back() == '\r') got.text.pop_back();
      // A line that is not UTF-8 ends the conversation like a closed output.
      if (!engine_core::text::valid_utf8(got.text)) break;
    }
    inbox->push(std::move(got));
    // Back-pressure: the loop signals `taken` after on_line, so the inbox holds at most one
    // RunnerLine at a time.
    co_await taken->wait();
  }
  // Reached both on closed output and on a line that is not UTF-8.
  inbox->push(RunnerEnd{});
}

// Answers and the ground line go out here, so a runner that stops reading never holds
// the loop.
asio::awaitable<void> write_runner(io::PipeWriter in, io::Channel<std::string>::Receiver lines) {
  while (auto line = co_await lines.recv()) (void)co_await in.write(*line);
}

// Each answer becomes an Answer event. The relay ends when the sending side of the channel closes.
asio::awaitable<void> relay_answers(io::Channel<std::string>::Receiver lines, std::shared_ptr<Inbox> inbox) {
  while (auto line = co_await lines.recv()) inbox->push(Answer{std::move(*line)});
}

// One-shot: only the first ground signal becomes a GroundAsked event.
asio::awaitable<void> relay_ground(std::shared_ptr<io::Notify> ground, std::shared_ptr<Inbox> inbox) {
  co_await ground->wait();
  inbox->push(GroundAsked{});
}

// Wakes the loop without an event, so check_deadlines runs again against a clock that has been
// moved.
asio::awaitable<void> relay_clock(std::shared_ptr<io::Notify> moved, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    co_await moved->wait();
    inbox->wake.notify_one();
  }
}

// Saturating add: max−1 plus 5 gives max instead of wrapping.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A non-negative integer member of "tokens", else 0.
std::uint64_t token_count(const json& line, const char* key) {
  auto tokens = line.find("tokens");
  if (tokens == line.end() || !tokens->is_object()) return 0;
  auto it = tokens->find(key);
  if (it == tokens->end() || !it->is_number_integer()) return 0;
  // The unsigned check comes first; a negative count such as -3 gives 0.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
  return it->get<std::uint64_t>();
}

// {"A","B"} gives "A, B"; an empty list gives "".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// plan is empty when the bot is gone; a non-empty `missing` means secrets are absent; an empty
// `command` means no runner was found.
struct Prepared {
  std::optional<ad::plan::FlightPlan> plan;
  std::vector<std::string> missing;
  std::map<std::string, std::string> secrets;
  TelegramBlock telegram;
  std::optional<RunnerCommand> command;
};

// Reads version files, secure storage and the file system: on the blocking pool.
Prepared prepare(const ad::Airdock& store, const std::string& bot_id, std::uint32_t version) {
  Prepared p;
  // The flight's own version first, then the bot's current plan.
  p.plan = store.version(bot_id, version);
  if (!p.plan) p.plan = store.plan(bot_id);
  if (!p.plan) return p;
  auto secrets = store.secrets_for(*p.plan);
  // secrets_for gives either the names still missing or a map from name to value.
  if (auto* missing = std::get_if<std::vector<std::string>>(&secrets)) {
    p.missing = std::move(*missing);
    return p;
  }
  p.secrets = std::get<std::map<std::string, std::string>>(std::move(secrets));
  p.telegram = telegram_block(store, *p.plan);
  p.command = runner_command();
  return p;
}

// The flight's progress: its final record is the one written to the disk for sure.
void save(api::AppState& state, const Flight& flight, bool sync = false) {
  // While the engine is stopping, nothing is written or announced.
  if (!put_unless_stopping(state, flight, sync)) return;
  emit_flight(state, flight);
}

// Holds references to run_flight's locals, so it must not outlive that frame.
struct Loop {
  api::AppState& state;
  Flight& flight;
  const ad::plan::FlightPlan& plan;
  const std::vector<std::string>& secrets;
  const FlightSettings& settings;
  io::Channel<std::string>::Sender& to_runner;

  // The steady-clock time limit; it moves later by each paused stretch.
  Steady timeout_at{};
  // Set while the flight waits in needs_you; the time limit does not run during this.
  std::optional<Steady> pause_start;
  // When an unanswered question fails the flight.
  std::optional<Steady> approval_at;
  // When a ground request not yet honoured ends the flight as grounded.
  std::optional<Steady> grounding_at;
  bool grounding_requested = false;
  // Writes of the record in the current window, oldest first; whether the record on disk
  // is behind, and the status it has there.
  std::deque<Steady> saves;
  // True once a write was skipped; check_deadlines then writes when the window frees up.
  bool behind = false;
  std::optional<FlightStatus> saved_status;
  // Input and output count at their compact JSON size, errors at their string length.
  std::size_t value_bytes = 0;  // of every step's input, output and error

  // Announces the change at once; writes the record now or, while it changes quickly, once
  // the window lets it. Only the file is paced: every step is news to the apps watching.
  void save_progress() {
    // A skipped write is still announced, unless the engine is stopping.
    if (write_progress()) return;
    if (!stopping(state)) emit_flight(state, flight);
  }

  // Writes the record unless the window is full; whether it did. A write at a new status
  // is never put off.
  bool write_progress(bool announce = true) {
    const Steady now = steady();
    while (!saves.empty() && now - saves.front() >= settings.save_window) saves.pop_front();
    // Only a same-status write is put off. With 4 per 1000 ms, a fifth step report within one
    // second is held back, while a change to needs_you is written at once.
    if (saved_status == flight.status && saves.size() >= settings.saves_per_window) {
      behind = true;
      return false;
    }
    saves.push_back(now);
    behind = false;
    saved_status = flight.status;
    // false is used for the catch-up write, whose change was already announced.
    if (announce)
      save(state, flight);
    else
      (void)put_unless_stopping(state, flight, false);
    return true;
  }

  std::uint64_t now_ms() const { return platform::unix_ms(settings.clock->wall_now()); }
  Steady steady() const { return settings.clock->steady_now(); }

  void resume_time_limit() {
    // Example: paused at 10 s and answered at 40 s, so the time limit moves 30 s later.
    if (pause_start) timeout_at += steady() - *pause_start;
    pause_start.reset();
    approval_at.reset();
  }

  // Ends the flight when a deadline has passed; gives the wait until the next one.
  std::optional<Steady::duration> check_deadlines() {
    // Checked in order: grounding, then approval, then the time limit. nullopt tells the loop to
    // stop.
    const Steady now = steady();
    // The file catches up with what was announced already.
    if (behind && now - saves.front() >= settings.save_window) (void)write_progress(false);
    if (grounding_at && now >= *grounding_at) {
      flight.status = FlightStatus::grounded;
      flight.ended_at = now_ms();
      return std::nullopt;
    }
    if (approval_at && now >= *approval_at) {
      fail_flight(flight, "no_answer", "Nobody answered the approval in time, so the flight stopped safely.",
                  now_ms());
      return std::nullopt;
    }
    // A paused flight cannot time out.
    if (!pause_start && now >= timeout_at) {
      fail_flight(flight, "timeout",
                  fmt::format("The flight took longer than {} seconds.", plan.limits.timeout_sec), now_ms());
      return std::nullopt;
    }
    // Gives the wait until the nearest deadline, including the end of the pacing window when a
    // write is pending.
    Steady next = pause_start ? now + kNoDeadline : timeout_at;
    if (approval_at) next = std::min(next, *approval_at);
    if (grounding_at) next = std::min(next, *grounding_at);
    if (behind) next = std::min(next, saves.front() + settings.save_window);
    return next - now;
  }

  // The answer is always forwarded to the runner; only a waiting flight changes status.
  void on_answer(std::string line) {
    if (flight.status == FlightStatus::needs_you) {
      flight.status = FlightStatus::flying;
      flight.question = nullptr;
      resume_time_limit();
      save_progress();
    }
    to_runner.send(std::move(line) + "\n");
  }

  void on_ground() {
    grounding_requested = true;
    to_runner.send(std::string(kGroundLine));
    // The default grace of 10 s runs from now; relay_ground makes this happen at most once.
    grounding_at = steady() + settings.grace;
  }

  // The runner's output ended: grounded if a ground was asked for, else failed.
  void on_end() {
    if (grounding_requested) {
      flight.status = FlightStatus::grounded;
      flight.ended_at = now_ms();
    } else {
      fail_flight(flight, "runner_exit", "The runner stopped before the flight landed.", now_ms());
    }
  }

  // The record of step `id`: its own while the record has room, else the one that sums up
  // the later steps (`folded`).
  ad::flights::StepRecord* step_record(const std::string& id, std::uint64_t now, bool& folded) {
    // A known id reuses its record, even after folding has begun.
    for (auto& s : flight.steps)
      if (s.step_id == id) return &s;
    // Folding starts at kKeptSteps−1 (199) records. The 200th slot becomes "(more steps)", and a
    // full list returns that last slot for every new id.
    folded = flight.steps.size() >= kKeptSteps - 1;
    if (folded && flight.steps.size() == kKeptSteps) return &flight.steps.back();
    ad::flights::StepRecord fresh;
    fresh.step_id = folded ? std::string(kMoreSteps) : id;
    fresh.started_at = now;
    flight.steps.push_back(std::move(fresh));
    return &flight.steps.back();
  }

  static std::size_t bytes_of(const json& v) {
    // Compact dump; invalid UTF-8 is replaced instead of throwing. null costs nothing.
    return v.is_null() ? 0 : v.dump(-1, ' ', false, json::error_handler_t::replace).size();
  }
  // Puts `v` in `slot`, or a stand-in when the record has no room left for it (unless `small`).
  void keep(json& slot, json v, bool small = false) {
    // Removes the old value's share first, never going below zero.
    value_bytes -= std::min(value_bytes, bytes_of(slot));
    const std::size_t size = bytes_of(v);
    // Example: at 1,048,000 bytes used, a 1,000-byte value would pass 1,048,576, so the marker is
    // kept instead.
    if (!small && value_bytes + size > kRecordValueBytes) v = json{{"truncated", true}, {"preview", ""}};
    slot = std::move(v);
    // A small value counts at its real size even past the budget.
    value_bytes += small ? size : bytes_of(slot);
  }

  void on_step(const json& line, std::uint64_t now) {
    auto id_member = line.find("stepId");
    // A report without a string stepId changes nothing.
    if (id_member == line.end() || !id_member->is_string()) return;
    // Cut to 64 code points, so two long ids with the same first 64 share one record.
    const std::string id(engine_core::text::first_code_points(id_member->get_ref<const std::string&>(), kStepIdChars));
    auto status_member = line.find("status");
    const std::string status =
        status_member != line.end() && status_member->is_string()
            ? std::string(engine_core::text::first_code_points(status_member->get_ref<const std::string&>(), kStatusChars))
            : std::string("done");
    const std::uint64_t in = token_count(line, "input"), out = token_count(line, "output");

    bool folded = false;
    ad::flights::StepRecord* step = step_record(id, now, folded);
    step->status = status;
    if (folded) {
      // The sum of the later steps: which reported last, and how many reports came.
      const auto reports = step->output.is_object() ? step->output.value("reports", std::uint64_t{0}) : 0;
      keep(step->output, json{{"lastStepId", id}, {"reports", reports + 1}}, true);
    } else {
      // Values are masked for secrets before they are stored.
      if (auto it = line.find("input"); it != line.end()) keep(step->input, masked_value(*it, secrets));
      if (auto it = line.find("output"); it != line.end()) keep(step->output, masked_value(*it, secrets));
    }
    // Swaps the old error's bytes in the budget for the new one's; a report without an error
    // clears it.
    value_bytes -= std::min(value_bytes, step->error ? step->error->size() : 0);
    if (auto it = line.find("error"); it != line.end() && it->is_string())
      step->error = masked_cut(it->get_ref<const std::string&>(), kErrorChars, secrets);
    else
      step->error.reset();
    value_bytes += step->error ? step->error->size() : 0;
    step->tokens.input = add_capped(step->tokens.input, in);
    step->tokens.output = add_capped(step->tokens.output, out);
    // Only these statuses end a step; other statuses leave ended_at as it was.
    if (status == "done" || status == "failed" || status == "skipped") step->ended_at = now;

    flight.tokens.input = add_capped(flight.tokens.input, in);
    flight.tokens.output = add_capped(flight.tokens.output, out);
    const std::uint64_t used = add_capped(flight.tokens.input, flight.tokens.output);
    // Strictly more than the limit: with a limit of 1000, 1000 tokens go on and 1001 fail.
    if (plan.limits.tokens_per_flight < used) {
      fail_flight(flight, "token_limit",
                  fmt::format("The flight used more than {} tokens.", plan.limits.tokens_per_flight), now);
    } else if (flight.status == FlightStatus::needs_you) {
      flight.status = FlightStatus::flying;
      flight.question = nullptr;
    }
  }

  void on_needs_you(const json& line) {
    flight.status = FlightStatus::needs_you;
    // The whole masked line becomes the question, even when it has no stepId.
    flight.question = masked_value(line, secrets);
    auto id = line.find("stepId");
    if (id == line.end() || !id->is_string()) return;
    // Every step record with that id is marked waiting.
    for (auto& step : flight.steps)
      if (step.step_id == id->get_ref<const std::string&>()) step.status = "waiting";
  }

  void on_land(const json& line, std::uint64_t now) {
    auto summary = line.find("summary");
    if (summary != line.end() && summary->is_string())
      flight.summary = masked_cut(summary->get_ref<const std::string&>(), kSummaryChars, secrets);
    else
      flight.summary.reset();
    // Only "landed" lands; any other status fails the flight.
    if (text_member(line, "status") == "landed") {
      flight.status = FlightStatus::landed;
      flight.ended_at = now;
      return;
    }
    // Defaults used when the error is absent or malformed.
    std::string code = "step_failed";
    std::string message = "The flight failed.";
    if (auto error = line.find("error"); error != line.end()) {
      if (error->is_object()) {
        if (auto c = error->find("code"); c != error->end() && c->is_string())
          code = std::string(engine_core::text::first_code_points(c->get_ref<const std::string&>(), kCodeChars));
        if (auto m = error->find("message"); m != error->end() && m->is_string())
          message = m->get<std::string>();
      } else if (error->is_string()) {
        message = error->get<std::string>();
      }
    }
    // The message is masked and cut here; the code was already cut above.
    fail_flight(flight, std::move(code), masked_cut(message, kErrorChars, secrets), now);
  }

  // Announced only; nothing in the record changes.
  void on_notify(const json& line) {
    json data = {{"botId", flight.bot_id},
                 {"botName", flight.bot_name},
                 {"flightId", flight.id},
                 {"step", masked_cut(text_member(line, "stepId"), kStepIdChars, secrets)},
                 {"text", masked_cut(text_member(line, "text"), kErrorChars, secrets)},
                 {"title", masked_cut(text_member(line, "title"), kTitleChars, secrets)}};
    // A second masking pass over the whole object after each field was cut.
    ad::flights::redact(data, secrets);
    state.events.emit("airdock.notify", std::move(data));
  }

  // One runner line; false when the loop ends at once (the token limit, a line past the bound).
  bool on_line(const RunnerLine& got) {
    if (got.too_long) {
      // Whatever it said (a landing, a question) is lost: the flight cannot go on as if
      // it had not been said.
      fail_flight(flight, "runner_failed", kLineTooLong, now_ms());
      return false;
    }
    auto parsed = parse_runner_line(got.text);
    // A line that does not parse is skipped and the flight goes on.
    if (!parsed) return true;
    const json& line = *parsed;
    // A non-object line has an empty type; like any unknown type it changes nothing but is still
    // saved and announced below.
    const std::string type = line.is_object() ? text_member(line, "type") : std::string();
    const std::uint64_t now = now_ms();
    if (type == "emit") {
      // Emits are acted on only in live flights.
      if (flight.mode == ad::flights::FlightMode::live) handle_emit(state, flight, line, secrets, now);
      return true;
    }
    if (type == "notify") {
      on_notify(line);
      return true;
    }
    const bool was_waiting = flight.status == FlightStatus::needs_you;
    if (type == "step")
      on_step(line, now);
    else if (type == "needs_you")
      on_needs_you(line);
    else if (type == "land")
      on_land(line, now);

    const bool waiting = flight.status == FlightStatus::needs_you;
    if (was_waiting && !waiting) {
      resume_time_limit();
    } else if (!was_waiting && waiting) {
      // Entering needs_you starts the pause and the approval deadline, an hour by default.
      pause_start = steady();
      approval_at = *pause_start + settings.approval;
    }
    // Only the token limit ends the loop here; other failures end it through is_active.
    if (flight.status == FlightStatus::failed && flight.error && flight.error->code == "token_limit") return false;
    save_progress();
    return true;
  }
};

// The runner ends before its pipes close: a runner that saw its input end could exit first
// and leave its children out of the tree the kill finds.
asio::awaitable<void> end_and_write(api::AppState& state, Flight& flight, io::PipedChild& child,
                                    std::vector<io::Task>& tasks, const FlightSettings& settings) {
  // end_runner comes before the tasks are aborted, since aborting the writer would close the
  // runner's input.
  co_await end_runner(child);
  for (auto& task : tasks) task.abort();
  // Keeps an earlier end time, such as one set by fail_flight.
  if (!flight.ended_at) flight.ended_at = platform::unix_ms(settings.clock->wall_now());
  flight.question = nullptr;
  (void)put_unless_stopping(state, flight, true);
}

}  // namespace

// The first end time stays: a later failure does not move ended_at.
void fail_flight(Flight& flight, std::string code, std::string message, std::uint64_t at) {
  flight.status = FlightStatus::failed;
  flight.error = ad::flights::FlightError{std::move(code), std::move(message)};
  if (!flight.ended_at) flight.ended_at = at;
  flight.question = nullptr;
}

bool stopping(api::AppState& state) {
  std::lock_guard lock(state.airdock_runs.stop_mu);
  return state.airdock_runs.stopping;
}

// The write happens under stop_mu, so one that started before the stop flag finishes before
// stop_all_flights goes on.
bool put_unless_stopping(api::AppState& state, const Flight& flight, bool sync) {
  std::optional<std::string> failed;
  {
    std::lock_guard lock(state.airdock_runs.stop_mu);
    if (state.airdock_runs.stopping) return false;
    if (auto saved = state.airdock->put_flight(flight, sync); !saved) failed = saved.error();
  }
  // Logged outside the lock. true means a write was tried, even if it failed.
  if (failed) entry::engine_log(fmt::format("airdock: could not save flight {}: {}", flight.id, *failed));
  return true;
}

asio::awaitable<Flight> run_flight(std::shared_ptr<api::AppState> state, Flight flight,
                                   io::Channel<std::string>::Receiver lines, std::shared_ptr<io::Notify> ground,
                                   FlightSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto now_ms = [&] { return platform::unix_ms(settings.clock->wall_now()); };

  Prepared prep;
  try {
    // The lambda copies the store pointer and ids, so the job reads nothing from this frame.
    auto job = [store = state->airdock, bot = flight.bot_id, version = flight.version] {
      return prepare(*store, bot, version);
    };
    prep = co_await io::blocking(job);
  } catch (const std::exception& e) {
    fail_flight(flight, "runner_failed", fmt::format("Could not start the Airdock runner: {}", e.what()), now_ms());
    save(*state, flight, true);
    co_return flight;
  }
  if (!prep.plan) {
    // Not saved, unlike the other early failures.
    fail_flight(flight, "bot_missing", "The bot was deleted.", now_ms());
    co_return flight;
  }
  if (!prep.missing.empty()) {
    fail_flight(flight, "secret_missing", fmt::format("Add {} in Connections.", join_names(prep.missing)),
                now_ms());
    save(*state, flight, true);
    co_return flight;
  }
  const ad::plan::FlightPlan& plan = *prep.plan;
  std::vector<std::string> secrets;
  // The secret values and the Telegram token are the strings masked in everything stored or
  // announced.
  for (const auto& [name, value] : prep.secrets) secrets.push_back(value);
  if (prep.telegram.token) secrets.push_back(*prep.telegram.token);
  if (!prep.command) {
    fail_flight(flight, "runner_missing",
                "The Airdock runner is not installed. Install Zorvelle Airdock from the Hub.", now_ms());
    save(*state, flight, true);
    co_return flight;
  }

  auto ex = co_await asio::this_coro::executor;
  auto launched = launch_runner(*state, *prep.command, flight.id, ex);
  if (!launched) {
    fail_flight(flight, "runner_failed", fmt::format("Could not start the Airdock runner: {}", launched.error()),
                now_ms());
    save(*state, flight, true);
    co_return flight;
  }
  io::PipedProcess runner = std::move(*launched);
  // The stderr task is not in `tasks`, so end_and_write does not abort it.
  io::spawn(ex, log_runner_stderr(std::move(runner.err), secrets, flight.id), "airdock runner stderr");

  flight.status = FlightStatus::flying;
  flight.started_at = now_ms();
  // The flying status is on disk and announced before the runner gets its start line.
  save(*state, flight);

  // The start line's write is bounded by the flight's own time limit: a runner that never
  // reads cannot hold the flight for longer.
  const auto limit = settings.second * plan.limits.timeout_sec;
  {
    const std::string start = start_line_text({&flight, &plan, &prep.secrets, prep.telegram.value, state->port});
    asio::steady_timer bound(ex);
    bound.expires_after(limit);
    auto timed_out = [&bound]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      co_await bound.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    // Whichever ends first wins: index 1 means the timer won. A set result from the write means it
    // failed.
    auto written = co_await (runner.in.write(start) || timed_out());
    if (written.index() == 1) {
      fail_flight(flight, "timeout",
                  fmt::format("The flight took longer than {} seconds.", plan.limits.timeout_sec), now_ms());
    } else if (std::get<0>(written)) {
      fail_flight(flight, "runner_failed", "The Airdock runner closed before the flight started.", now_ms());
    }
  }

  // Both outlive the loop: the runner's input stays open until it has been ended.
  std::vector<io::Task> tasks;
  // Made even when the start failed, since Loop needs the sender and the input task the receiver.
  auto [to_runner, writer_lines] = io::Channel<std::string>::make();
  // Any failure so far skips the loop and goes straight to end_and_write.
  if (flight.status == FlightStatus::flying) {
    auto inbox = std::make_shared<Inbox>();
    auto taken = std::make_shared<io::Notify>();
    tasks.push_back(io::spawn(ex, read_runner(std::move(runner.out), inbox, taken), "airdock runner output"));
    tasks.push_back(io::spawn(ex, write_runner(std::move(runner.in), std::move(writer_lines)), "airdock runner input"));
    tasks.push_back(io::spawn(ex, relay_answers(std::move(lines), inbox), "airdock answers"));
    tasks.push_back(io::spawn(ex, relay_ground(ground, inbox), "airdock ground"));
    tasks.push_back(io::spawn(ex, relay_clock(settings.clock_moved, inbox), "airdock clock"));

    // Aggregate order: timeout_at, pause_start, approval_at, grounding_at, grounding_requested,
    // saves, behind, saved_status, value_bytes.
    Loop loop{*state, flight, plan, secrets, settings, to_runner, settings.clock->steady_now() + limit,
              std::nullopt, std::nullopt, std::nullopt, false, {}, false, std::nullopt, 0};
    while (ad::flights::is_active(flight.status)) {
      auto wait = loop.check_deadlines();
      // A deadline ended the flight.
      if (!wait) break;
      auto event = inbox->pop();
      if (!event) {
        (void)co_await inbox->wake.wait_until(asio::steady_timer::clock_type::now() + *wait);
        continue;
      }
      if (auto* line = std::get_if<RunnerLine>(&*event)) {
        const bool go_on = loop.on_line(*line);
        // Signalled after the line is handled, so the reader reads the next one only then.
        taken->notify_one();
        if (!go_on) break;
      } else if (std::holds_alternative<RunnerEnd>(*event)) {
        // No break: the status is no longer active, so the loop's condition ends it.
        loop.on_end();
      } else if (auto* answer = std::get_if<Answer>(&*event)) {
        loop.on_answer(std::move(answer->line));
      } else {
        loop.on_ground();
      }
    }
  }

  // Runs after every launch, whatever ended the loop.
  co_await end_and_write(*state, flight, *runner.child, tasks, settings);
  co_return flight;
}

void stop_all_flights(api::AppState& state) {
  auto& runs = state.airdock_runs;
  {
    std::lock_guard lock(runs.stop_mu);
    // Set first, so no flight task writes after this point.
    runs.stopping = true;
  }
  std::unordered_map<std::string, io::ProcessRef> taken;
  {
    std::lock_guard lock(runs.runners_mu);
    // Takes every runner at once; a task that ends later finds nothing to remove.
    taken.swap(runs.runners);
  }
  const std::uint64_t now = engine_core::now_ms();
  // Every tree is killed before the wait, so they end together.
  for (const auto& [id, runner] : taken) runner.kill_tree();
  // Ended before the engine's last look for orphans, which their trees may have left.
  const auto until = std::chrono::steady_clock::now() + kRunnerEndWait;
  for (const auto& [id, runner] : taken) {
    // Rounded up and clamped at zero, so a runner checked after the deadline gets a zero wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)runner.exited_within(std::max(left, std::chrono::milliseconds(0)));
  }
  for (const auto& [id, runner] : taken) {
    // A flight stores its end before its task takes the runner off the list: one that has
    // ended keeps the end it was shown with (no flight task writes once `stopping` is set).
    auto record = state.airdock->flight(id);
    // A flight that already stored its end keeps it.
    if (!record || !ad::flights::is_active(record->status)) continue;
    // Written straight to the store, since put_unless_stopping would now refuse.
    fail_flight(*record, "engine_stopped", kEngineStopped, now);
    (void)state.airdock->put_flight(*record);
  }
}

}  // namespace zorvelle_engine::airdock_api
