// Scheduled flights that fell due: one slot per bot and tick, the latest one not after now,
// flown late only when the bot says so.
#include <engine_core/airdock/airdock.hpp>

#include <algorithm>

namespace engine_core::airdock {

namespace {

// A slot this late still counts as on time.
constexpr std::uint64_t kGraceMs = 120'000;
// Cron steps per bot and tick; a longer catch-up goes on at the next tick.
constexpr std::size_t kCatchUpSteps = 100'000;

struct CatchUp {
  std::uint64_t slot = 0;  // the latest slot reached, not after now
  bool complete = true;    // false when the step budget ran out before now
};

// The latest slot in (base, now] of the union of the schedules, or none when the first slot
// after base is later than now. Intervals jump there directly; cron lines step.
std::optional<CatchUp> catch_up(const std::vector<schedule::Schedule>& schedules, std::uint64_t base,
                                std::uint64_t anchor, std::uint64_t now, const date::time_zone* zone) {
  std::optional<CatchUp> out;
  std::size_t budget = kCatchUpSteps;
  for (const schedule::Schedule& s : schedules) {
    auto first = s.next_after(base, anchor, zone);
    if (!first || *first > now) continue;
    CatchUp c{*first, true};
    if (const auto* every = std::get_if<schedule::Every>(&s.rule)) {
      // first >= anchor + interval, so at least one whole interval fits before now.
      const std::uint64_t i = every->seconds * 1000;
      c.slot = anchor + i * ((now - anchor) / i);
    } else {
      for (;;) {
        auto next = s.next_after(c.slot, anchor, zone);
        if (!next || *next > now) break;
        if (budget == 0) {
          c.complete = false;
          break;
        }
        --budget;
        c.slot = *next;
      }
    }
    if (!out) {
      out = c;
    } else {
      out->slot = std::max(out->slot, c.slot);
      out->complete = out->complete && c.complete;
    }
  }
  return out;
}

}  // namespace

std::vector<Due> Airdock::due(std::uint64_t now, const date::time_zone* zone) {
  std::vector<Due> out;
  std::vector<std::pair<std::string, BotState>> to_write;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, bot] : bots_) {
      BotState& s = bot.state;
      if (!s.launched || !s.launched_at) continue;
      const std::uint64_t base = s.last_scheduled_at.value_or(*s.launched_at);
      auto reached = catch_up(bot.plan.schedules(), base, *s.launched_at, now, zone);
      if (!reached) continue;
      // Progress is recorded either way; a catch-up cut short hands out nothing, since its
      // slot is not the latest one and the next tick would fly again.
      s.last_scheduled_at = reached->slot;
      to_write.emplace_back(id, s);
      if (!reached->complete) continue;
      if (now - reached->slot <= kGraceMs)
        out.push_back({id, "schedule", reached->slot});
      else if (bot.plan.missed_flights == plan::MissedFlights::fly_once)
        out.push_back({id, "missed", reached->slot});
    }
    if (!to_write.empty()) ticket = state_ticket_locked();
  }
  // A failed write is left: memory holds the slot, and a restart counts from the file.
  for (const auto& [id, state] : to_write) (void)write_state(id, state, ticket);
  return out;
}

}  // namespace engine_core::airdock
