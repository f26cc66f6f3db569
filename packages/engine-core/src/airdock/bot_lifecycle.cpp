// Launching and grounding bots, flight results, the questions asked before a flight starts,
// and the rows and counts the Airdock API shows.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace engine_core::airdock {

using flights::FlightStatus;

namespace {

// Used both when the plan lookup fails and when the bot has gone by the time the lock is taken.
constexpr const char* kNoBot = "There is no bot with this id.";
// Failed live flights in a row after which Zor grounds a launched bot.
constexpr std::uint32_t kFailuresToGround = 3;

// True when any of the plan's triggers is a TelegramTrigger; listens_to_telegram asks this only of
// launched bots.
bool has_telegram_trigger(const plan::FlightPlan& p) {
  return std::any_of(p.triggers.begin(), p.triggers.end(),
                     [](const plan::Trigger& t) { return std::holds_alternative<plan::TelegramTrigger>(t.kind); });
}

// A bot event trigger matches when its event is equal and it names either no sender or exactly
// this sender. A plan with several triggers matches if any one of them does.
bool listens_for(const plan::FlightPlan& p, std::string_view event, std::string_view sender) {
  for (const plan::Trigger& t : p.triggers) {
    const auto* e = std::get_if<plan::BotEventTrigger>(&t.kind);
    if (e && e->event == event && (!e->from || *e->from == sender)) return true;
  }
  return false;
}

}  // namespace

// Optional members are left out rather than written as null: groundedByZor, nextFlightAt and
// lastFlight appear only when set.
nlohmann::json BotRow::to_value() const {
  nlohmann::json o = {{"id", id},
                      {"name", name},
                      {"description", description},
                      {"version", version},
                      {"updatedAt", updated_at},
                      {"state", state},
                      {"launched", launched},
                      {"missingSecrets", missing_secrets}};
  if (grounded_by_zor)
    o["groundedByZor"] = nlohmann::json{{"reason", grounded_by_zor->reason}, {"at", grounded_by_zor->at}};
  if (next_flight_at) o["nextFlightAt"] = *next_flight_at;
  if (last_flight) o["lastFlight"] = last_flight->to_value();
  return o;
}

// Checks run in order: the plan exists, it has at least one step, every secret it references is
// present. The first check that fails gives the message. These run without the lock, so the bot is
// looked up again under it.
plan::Changed<void> Airdock::launch(std::string_view id_view) {
  auto refused = [](std::string message) { return std::unexpected(plan::ChangeError{std::move(message)}); };
  const std::string id(id_view);
  auto p = plan(id);
  if (!p) return refused(kNoBot);
  if (p->steps.empty()) return refused("Add at least one step before launching this bot.");
  if (auto missing = missing_secrets(*p); !missing.empty())
    return refused(fmt::format("Add {} in Connections before launching this bot.", fmt::join(missing, ", ")));
  const std::uint64_t now = now_ms();
  // Written under the lock before it counts: no scan or schedule ever sees a launch the disk
  // did not take (the baseline lists folders under the lock too).
  std::lock_guard lock(mu_);
  auto it = bots_.find(id);
  if (it == bots_.end()) return refused(kNoBot);
  // The changes go to a copy, and memory takes them only after the write succeeds, so a failed
  // write leaves the bot grounded as it was.
  BotState next = it->second.state;
  next.launched = true;
  next.launched_at = now;
  // Scheduling counts from the launch moment, so due never flies slots that came before it.
  next.last_scheduled_at = now;
  next.consecutive_failures = 0;
  next.grounded_by_zor.reset();
  // Seen names are cleared so baseline_folders lists every watched folder afresh. The files there
  // at launch become the baseline, and only later ones count as new.
  next.folder_seen.clear();
  baseline_folders(it->second.plan, next);
  if (auto written = write_state(id, next, state_ticket_locked()); !written)
    return std::unexpected(plan::ChangeError{std::move(written.error()), true});
  it->second.state = std::move(next);
  return {};
}

// Unlike launch, memory changes before the write. A write failure is still returned as an error
// even though the bot is already grounded. Clearing grounded_by_zor makes a manual ground show as
// "grounded" rather than "grounded_by_zor".
plan::Changed<void> Airdock::ground(std::string_view id_view) {
  const std::string id(id_view);
  BotState copy;
  std::uint64_t ticket = 0;
  {
    // Grounding stops the bot at once, written or not: a full disk must not keep it flying.
    std::lock_guard lock(mu_);
    auto it = bots_.find(id);
    if (it == bots_.end()) return std::unexpected(plan::ChangeError{kNoBot});
    it->second.state.launched = false;
    it->second.state.grounded_by_zor.reset();
    copy = it->second.state;
    // The ticket is taken under the same lock as the copy; the write itself runs after the lock is
    // released.
    ticket = state_ticket_locked();
  }
  if (auto written = write_state(id, copy, ticket); !written)
    return std::unexpected(plan::ChangeError{std::move(written.error()), true});
  return {};
}

// Returns a reason only on the call that grounds the bot. Every other call returns nullopt,
// including calls for unknown ids.
std::optional<std::string> Airdock::record_result(std::string_view id_view,
                                                  const std::optional<std::string>& error) {
  const std::string id(id_view);
  std::optional<std::string> reason;
  BotState copy;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    auto it = bots_.find(id);
    if (it == bots_.end()) return std::nullopt;
    BotState& s = it->second.state;
    // Every error adds one and every success resets the run. After three failures in a row the
    // count goes 1, 2, 3, and the third grounds a launched bot.
    if (error) {
      ++s.consecutive_failures;
      // For a bot that is not launched, failures keep counting but produce no reason and no new
      // grounding record; launch sets the count back to zero.
      if (s.consecutive_failures >= kFailuresToGround && s.launched) {
        s.launched = false;
        reason = fmt::format("{} flights in a row failed. Last error: {}", kFailuresToGround, *error);
        s.grounded_by_zor = GroundedByZor{*reason, now_ms()};
      }
    } else {
      s.consecutive_failures = 0;
    }
    copy = s;
    ticket = state_ticket_locked();
  }
  (void)write_state(id, copy, ticket);  // what is in memory reaches the disk with the next write
  return reason;
}

bool Airdock::is_launched(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = bots_.find(id);
  return it != bots_.end() && it->second.state.launched;
}

// A sorted set of the ids of every launched bot.
std::set<std::string> Airdock::launched_ids() const {
  std::set<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, bot] : bots_)
    if (bot.state.launched) out.insert(id);
  return out;
}

std::size_t Airdock::launched_count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(bots_.begin(), bots_.end(), [](const auto& entry) { return entry.second.state.launched; }));
}

// Each active_ entry pairs a bot id with a flight status; the answer is true if any active flight
// belongs to this bot.
bool Airdock::is_active(std::string_view id) const {
  std::lock_guard lock(mu_);
  return std::any_of(active_.begin(), active_.end(), [&](const auto& entry) { return entry.second.first == id; });
}

// Names the plan references that the vault lacks, in the order secret_refs gives them; an empty
// result means launch may go ahead.
std::vector<std::string> Airdock::missing_secrets(const plan::FlightPlan& p) const {
  std::vector<std::string> out;
  for (const std::string& name : plan::secret_refs(p))
    if (!vault_->has(name)) out.push_back(name);
  return out;
}

// Returns either every value or the list of missing names, never a partial map.
SecretsFor Airdock::secrets_for(const plan::FlightPlan& p) const {
  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
  for (const std::string& name : plan::secret_refs(p)) {
    if (auto value = vault_->get(name))
      values.emplace(name, std::move(*value));
    else
      missing.push_back(name);
  }
  if (!missing.empty()) return missing;
  return values;
}

// A bot never receives its own events: the sender's id is skipped even when its own plan listens
// to that event. Plans are copied out so callers can use them without the lock.
std::vector<plan::FlightPlan> Airdock::event_targets(std::string_view event, std::string_view sender) const {
  std::vector<plan::FlightPlan> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, bot] : bots_)
    if (bot.state.launched && id != sender && listens_for(bot.plan, event, sender)) out.push_back(bot.plan);
  return out;
}

// Matching is left to the plan's telegram_match; only launched bots are asked.
std::vector<plan::FlightPlan> Airdock::telegram_targets(std::string_view chat, std::string_view text,
                                                        std::string_view bot_username) const {
  std::vector<plan::FlightPlan> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, bot] : bots_)
    if (bot.state.launched && bot.plan.telegram_match(chat, text, bot_username)) out.push_back(bot.plan);
  return out;
}

bool Airdock::listens_to_telegram() const {
  std::lock_guard lock(mu_);
  return std::any_of(bots_.begin(), bots_.end(), [](const auto& entry) {
    return entry.second.state.launched && has_telegram_trigger(entry.second.plan);
  });
}

// get and list call this with mu_ already held, because it reads active_ and flight_index_.
BotRow Airdock::bot_row(const Bot& bot) const {
  const plan::FlightPlan& p = bot.plan;
  const BotState& s = bot.state;
  BotRow row;
  row.id = p.id;
  row.name = p.name;
  row.description = p.description;
  row.version = p.version;
  row.updated_at = p.updated_at;
  row.launched = s.launched;
  row.grounded_by_zor = s.grounded_by_zor;

  bool active = false;
  bool asking = false;
  for (const auto& [flight_id, entry] : active_) {
    if (entry.first != p.id) continue;
    active = true;
    if (entry.second == FlightStatus::needs_you) asking = true;
  }
  // A flight waiting on the user wins over a flight in progress, which wins over launched, then
  // grounded by Zor, then plain grounded. A bot with one flying flight and one needs_you flight
  // shows needs_you.
  if (asking)
    row.state = "needs_you";
  else if (active)
    row.state = "in_flight";
  else if (s.launched)
    row.state = "ready";
  else if (s.grounded_by_zor)
    row.state = "grounded_by_zor";
  else
    row.state = "grounded";

  // The index is walked from the back, and the first live flight of this bot is taken; test
  // flights are never reported as the last flight.
  for (auto it = flight_index_.rbegin(); it != flight_index_.rend(); ++it)
    if (it->second.bot_id == p.id && it->second.mode == flights::FlightMode::live) {
      row.last_flight = it->second;
      break;
    }

  // Each schedule gives its next slot after the last scheduled one, and the earliest of these is
  // shown. An hourly and a daily schedule report whichever slot comes first.
  if (s.launched && s.launched_at) {
    const std::uint64_t start = s.last_scheduled_at.value_or(*s.launched_at);
    for (const schedule::Schedule& sched : p.schedules())
      if (auto next = sched.next_after(start, *s.launched_at))
        if (!row.next_flight_at || *next < *row.next_flight_at) row.next_flight_at = *next;
  }

  row.missing_secrets = missing_secrets(p);
  return row;
}

// Plan and row are taken under one lock, so both describe the same moment.
std::optional<std::pair<plan::FlightPlan, BotRow>> Airdock::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = bots_.find(id);
  if (it == bots_.end()) return std::nullopt;
  return std::make_pair(it->second.plan, bot_row(it->second));
}

std::vector<BotRow> Airdock::list() const {
  std::vector<BotRow> rows;
  std::lock_guard lock(mu_);
  rows.reserve(bots_.size());
  for (const auto& [id, bot] : bots_) rows.push_back(bot_row(bot));
  return rows;
}

// A launched bot is never also counted as grounded by Zor. Each active flight counts once, as
// needsYou when it waits on the user and as flying otherwise.
nlohmann::json Airdock::counts() const {
  std::lock_guard lock(mu_);
  std::size_t launched = 0, zor = 0, flying = 0, asking = 0;
  for (const auto& [id, bot] : bots_) {
    if (bot.state.launched)
      ++launched;
    else if (bot.state.grounded_by_zor)
      ++zor;
  }
  for (const auto& [id, entry] : active_) {
    if (entry.second == FlightStatus::needs_you)
      ++asking;
    else
      ++flying;
  }
  return nlohmann::json{{"bots", bots_.size()},
                        {"launched", launched},
                        {"flying", flying},
                        {"needsYou", asking},
                        {"groundedByZor", zor}};
}

}  // namespace engine_core::airdock
