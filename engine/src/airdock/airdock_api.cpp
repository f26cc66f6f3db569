/*
 * Implements the Airdock routes that fly, test, launch and ground bots, and the helpers behind
 * them that queue flights, ground bots and announce changes as events. Each route checks the
 * caller, looks the bot up, then runs the blocking store work on a pool through run_job, so that a
 * thrown exception becomes a 500 answer instead of escaping the coroutine. Queued flight ids go
 * onto state.airdock_runs.queue under queue_mu, and the scheduler is notified afterwards.
 * Grounding takes the bot's ids off that queue, marks their records grounded, and then signals the
 * bot's running flights. Launch and ground hold the bot's lifecycle lock until their answer is
 * built.
 */
#include "airdock/airdock_api.hpp"

#include "airdock/route_support.hpp"
#include "host/engine_log.hpp"
#include "host/errors.hpp"
#include "host/gate.hpp"

#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <io/blocking.hpp>

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace zorvelle_engine::airdock_api {

namespace asio = boost::asio;
namespace ad = engine_core::airdock;
using ad::flights::Flight;
using ad::flights::FlightMode;
using ad::flights::FlightStatus;

namespace {

// A pool job's outcome: its value, or the description of why the job itself broke.
template <class R>
struct Outcome {
  // Empty exactly when the job threw; broke then holds the exception's what().
  std::optional<R> value;
  std::string broke;
};

// Runs the job through io::blocking, off the coroutine. Only std::exception-derived throws are
// caught. The job is taken by reference, which works because every caller keeps it as a local of
// its own coroutine frame.
template <class Job>
asio::awaitable<Outcome<std::invoke_result_t<Job&>>> run_job(Job& job) {
  Outcome<std::invoke_result_t<Job&>> out;
  try {
    auto value = co_await io::blocking(job);
    out.value.emplace(std::move(value));
  } catch (const std::exception& e) {
    out.broke = e.what();
  }
  co_return out;
}

// A launch or ground the bot refused (400), or one the disk did not take (500; a ground
// still took effect until the engine restarts).
std::optional<http::Response> change_refused(const ad::plan::Changed<void>& changed) {
  // A success needs no answer, so nullopt tells the route to carry on.
  if (changed) return std::nullopt;
  if (changed.error().unsaved) return api::unsaved("airdock", changed.error().message);
  return api::api_error_str(400, "invalid_bot", changed.error().message);
}

asio::awaitable<http::Response> queue_manual_flight(std::shared_ptr<api::AppState> state, std::string caller,
                                                    std::string bot_id, bool test) {
  // The checks run in a fixed order: caller refused, unknown bot (404), no steps (400), already
  // flying (409), and for live flights only the daily limit (429). For example, with a limit of 3
  // and 3 flights today, a live request gets 429 while a test still queues.
  if (auto refused = refuse_caller(caller)) co_return std::move(*refused);
  auto plan = state->airdock->plan(bot_id);
  if (!plan) co_return no_bot();
  if (plan->steps.empty()) co_return api::api_error_str(400, "invalid_bot", "Add at least one step first.");
  if (state->airdock->is_active(bot_id))
    co_return api::api_error_str(409, "in_flight", "This bot is already flying. Wait for it to land.");
  if (!test) {
    const std::uint32_t limit = plan->limits.flights_per_day;
    if (state->airdock->flights_today(bot_id, engine_core::now_ms()) >= limit)
      co_return api::api_error(429, "flights_per_day",
                               fmt::format("This bot reached its limit of {} flights today.", limit));
  }
  // The trigger records "test" or "manual" and the calling app.
  ad::flights::FlightTrigger trigger{test ? "test" : "manual", nullptr, std::move(caller)};
  const FlightMode mode = test ? FlightMode::test : FlightMode::live;
  // The plan is moved into the job, and the state is shared through its pointer, so the pool job
  // holds everything it reads.
  auto job = [state, plan = std::move(*plan), mode, trigger = std::move(trigger)] {
    return queue_flight(*state, plan, mode, trigger);
  };
  auto outcome = co_await run_job(job);
  // There are two failure layers: the job itself threw (broke), or queue_flight returned the
  // store's error.
  if (!outcome.value) co_return api::api_error(500, "internal", std::move(outcome.broke));
  if (!*outcome.value) co_return api::api_error(500, "internal", std::move(outcome.value->error()));
  // The answer is 202 because the flight is only queued; the scheduler starts it later.
  co_return http::Response::json(202, (*outcome.value)->brief().to_direct_text());
}

}  // namespace

ad::plan::Result<Flight> queue_flight(api::AppState& state, const ad::plan::FlightPlan& plan, FlightMode mode,
                                      ad::flights::FlightTrigger trigger) {
  auto flight = state.airdock->new_flight(plan, mode, std::move(trigger));
  if (!flight) return flight;
  // The scheduler learns the id only from the queue, so it cannot start this flight before its
  // queued state has been announced.
  emit_flight(state, *flight);
  {
    std::lock_guard lock(state.airdock_runs.queue_mu);
    state.airdock_runs.queue.push_back(flight->id);
  }
  // Notified after the queue lock is released. Several notifications while the scheduler is busy
  // count as one.
  state.airdock_runs.scheduler.notify_one();
  return flight;
}

void stop_bot_flights(api::AppState& state, std::string_view bot_id) {
  auto& runs = state.airdock_runs;
  std::vector<std::string> grounded;
  {
    // The store is read under the queue's lock: no id is started while it is sorted out.
    std::lock_guard lock(runs.queue_mu);
    // The queue is rebuilt in order. An id whose record cannot be read stays queued.
    std::deque<std::string> keep;
    for (std::string& id : runs.queue) {
      auto record = state.airdock->flight(id);
      if (record && record->bot_id == bot_id)
        grounded.push_back(std::move(id));
      else
        keep.push_back(std::move(id));
    }
    runs.queue = std::move(keep);
  }
  // Records are read again outside the lock, and one that has vanished is skipped. A failed
  // put_flight is ignored, and the grounded record is announced anyway.
  for (const std::string& id : grounded) {
    auto record = state.airdock->flight(id);
    if (!record) continue;
    record->status = FlightStatus::grounded;
    record->ended_at = engine_core::now_ms();
    (void)state.airdock->put_flight(*record);
    emit_flight(state, *record);
  }
  // The running table's lock is taken only after the queue's lock is released. A running flight
  // that is busy receives the signal once it next waits.
  std::lock_guard lock(runs.running_mu);
  for (auto& [id, running] : runs.running)
    if (running.bot_id == bot_id) running.ground->notify_one();
}

ad::plan::Changed<void> ground_bot(api::AppState& state, std::string_view bot_id, std::string_view actor) {
  // Any refusal other than unsaved returns without touching flights. An unsaved ground still stops
  // the flights, logs and announces, and its error goes back to the caller.
  auto done = state.airdock->ground(bot_id);
  if (!done && !done.error().unsaved) return done;
  // Grounded in memory even when its state was not written.
  stop_bot_flights(state, bot_id);
  entry::engine_log(fmt::format("airdock: {} grounded by {}", bot_id, actor));
  emit_bots_changed(state, bot_id);
  return done;
}

std::size_t ground_all(api::AppState& state, std::string_view actor) {
  std::size_t count = 0;
  // Grounds that were saved and unsaved grounds both count. A bot refused for another reason is
  // neither counted nor logged on its own. For example, with 3 launched bots, one unsaved and one
  // refused, the count is 2 and one unsaved line is logged.
  for (const std::string& id : state.airdock->launched_ids()) {
    auto grounded = ground_bot(state, id, actor);
    if (grounded || grounded.error().unsaved) ++count;
    if (!grounded && grounded.error().unsaved)
      entry::engine_log(fmt::format("airdock: {} grounded but not saved: {}", id, grounded.error().message));
  }
  entry::engine_log(fmt::format("airdock: {} bots grounded by {}", count, actor));
  return count;
}

void save_flight(api::AppState& state, const Flight& flight) {
  if (auto saved = state.airdock->put_flight(flight); !saved)
    entry::engine_log(fmt::format("airdock: could not save flight {}: {}", flight.id, saved.error()));
  emit_flight(state, flight);
}

void emit_flight(const api::AppState& state, const Flight& flight) {
  state.events.emit("airdock.flight", flight.brief().to_value());
}

void emit_bots_changed(const api::AppState& state, std::string_view bot_id) {
  // The payload carries the bot id and the store's current counts.
  state.events.emit("airdock.bots.changed",
                    {{"id", std::string(bot_id)}, {"counts", state.airdock->counts()}});
}

http::Response bot_answer(const api::AppState& state, std::string_view bot_id) {
  auto found = state.airdock->get(bot_id);
  if (!found) return no_bot();
  // first is the bot's plan and second its status.
  nlohmann::json body = {{"plan", found->first.to_value()}, {"status", found->second.to_value()}};
  // The replace handler swaps invalid UTF-8 in the plan or status for replacement characters,
  // where the default would throw while dumping.
  return http::Response::json(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<http::Response> post_fly(std::shared_ptr<api::AppState> state, http::Request req) {
  // Named first: g++ 12 may destroy temporaries made inside a co_await expression twice.
  const std::string caller = caller_app(req);
  const std::string bot_id(req.param("id"));
  auto answer = co_await queue_manual_flight(state, caller, bot_id, false);
  co_return answer;
}

// Same as post_fly, but in test mode, so the daily flight limit is not checked.
asio::awaitable<http::Response> post_test(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string caller = caller_app(req);
  const std::string bot_id(req.param("id"));
  auto answer = co_await queue_manual_flight(state, caller, bot_id, true);
  co_return answer;
}

asio::awaitable<http::Response> post_launch(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string caller = caller_app(req);
  if (auto refused = refuse_caller(caller)) co_return std::move(*refused);
  const std::string bot_id(req.param("id"));
  // Existence is checked before the lock; the launch itself decides whether the bot can launch.
  if (!state->airdock->plan(bot_id)) co_return no_bot();
  // turn lives until the coroutine returns, so it also covers bot_answer.
  auto turn = co_await state->airdock_runs.lifecycle.lock(bot_id);
  // Writes the state file and lists watched folders.
  auto job = [store = state->airdock, bot_id] { return store->launch(bot_id); };
  auto outcome = co_await run_job(job);
  if (!outcome.value) co_return api::api_error(500, "internal", std::move(outcome.broke));
  if (auto refused = change_refused(*outcome.value)) co_return std::move(*refused);
  entry::engine_log(fmt::format("airdock: {} launched by {}", bot_id, caller));
  emit_bots_changed(*state, bot_id);
  co_return bot_answer(*state, bot_id);
}

asio::awaitable<http::Response> post_ground(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string caller = caller_app(req);
  if (auto refused = refuse_caller(caller)) co_return std::move(*refused);
  const std::string bot_id(req.param("id"));
  // Uses exists rather than plan, unlike launch.
  if (!state->airdock->exists(bot_id)) co_return no_bot();
  auto turn = co_await state->airdock_runs.lifecycle.lock(bot_id);
  // ground_bot runs on the pool because it writes the store and takes the runs' mutexes.
  auto job = [state, bot_id, caller] { return ground_bot(*state, bot_id, caller); };
  auto outcome = co_await run_job(job);
  if (!outcome.value) co_return api::api_error(500, "internal", std::move(outcome.broke));
  if (auto refused = change_refused(*outcome.value)) co_return std::move(*refused);
  co_return bot_answer(*state, bot_id);
}

asio::awaitable<http::Response> post_ground_all(std::shared_ptr<api::AppState> state, http::Request req) {
  const std::string caller = caller_app(req);
  if (auto refused = refuse_caller(caller)) co_return std::move(*refused);
  // Takes no per-bot lifecycle lock. The answer holds the number grounded and the store's counts
  // afterwards.
  auto job = [state, caller] { return ground_all(*state, caller); };
  auto outcome = co_await run_job(job);
  if (!outcome.value) co_return api::api_error(500, "internal", std::move(outcome.broke));
  nlohmann::json body = {{"grounded", *outcome.value}, {"counts", state->airdock->counts()}};
  co_return http::Response::json(200, body.dump());
}

std::string clip_chars(std::string_view text, std::size_t n) {
  auto head = engine_core::text::first_code_points(text, n);
  // Equal byte sizes mean the code-point prefix is the whole text. For example, "héllo" with n=3
  // gives "hél…", and with n=5 it comes back unchanged. With n=0, any non-empty text becomes just
  // "…".
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

}  // namespace zorvelle_engine::airdock_api
