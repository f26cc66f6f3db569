// The store's flight side: queued records, saves that keep the index and the active map in
// step with what reached the disk, reads, lists and the day count.
#include <engine_core/airdock/airdock.hpp>
#include <engine_core/common/local_zone.hpp>
#include <engine_core/common/time.hpp>

#include <fmt/format.h>

#include <exception>

namespace engine_core::airdock {

using flights::Flight;
using flights::FlightBrief;
using flights::FlightMode;

// Builds a queued flight from the plan and saves it before returning it, so no flight is handed
// out that the disk lacks. The id comes from the current time; if making it throws, the error
// becomes a "Could not save" message.
plan::Result<Flight> Airdock::new_flight(const plan::FlightPlan& p, FlightMode mode,
                                         flights::FlightTrigger trigger) {
  const std::uint64_t now = now_ms();
  Flight f;
  try {
    f.id = flights::new_flight_id(now);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Could not save: {}", e.what()));
  }
  f.bot_id = p.id;
  f.bot_name = p.name;
  f.version = p.version;
  f.mode = mode;
  f.trigger = std::move(trigger);
  f.status = flights::FlightStatus::queued;
  f.queued_at = now;
  if (auto saved = put_flight(f); !saved) return std::unexpected(std::move(saved.error()));
  return f;
}

// The file is written first, and the index and active map change only when the write succeeds. An
// active status puts the flight in active_; any other status removes it.
plan::Status Airdock::put_flight(const Flight& f, bool sync) {
  if (auto written = write_flight_record(flight_record_path(root_, f.bot_id, f.id), f, sync); !written)
    return written;
  std::lock_guard lock(mu_);
  flight_index_.insert_or_assign(f.id, f.brief());
  if (flights::is_active(f.status))
    active_.insert_or_assign(f.id, std::make_pair(f.bot_id, f.status));
  else
    active_.erase(f.id);
  return {};
}

std::optional<Flight> Airdock::flight(std::string_view id) const {
  // Malformed ids are refused before any lookup, since the id becomes part of a file path.
  if (!flights::valid_flight_id(id)) return std::nullopt;
  std::string bot_id;
  {
    std::lock_guard lock(mu_);
    auto it = flight_index_.find(id);
    if (it == flight_index_.end()) return std::nullopt;
    bot_id = it->second.bot_id;
  }
  // A record laid out by hand may name any bot: only a bot id becomes part of a path.
  if (!plan::valid_id(bot_id)) return std::nullopt;
  return read_flight_record(flight_record_path(root_, bot_id, id));
}

std::vector<FlightBrief> Airdock::flights(std::optional<std::string_view> bot_id, std::size_t limit) const {
  std::vector<FlightBrief> out;
  // A zero limit returns at once without taking the lock.
  if (limit == 0) return out;
  std::lock_guard lock(mu_);
  // Briefs are taken from the back of the index and stop at limit; with no bot_id, flights of
  // every bot are included.
  for (auto it = flight_index_.rbegin(); it != flight_index_.rend() && out.size() < limit; ++it)
    if (!bot_id || it->second.bot_id == *bot_id) out.push_back(it->second);
  return out;
}

std::size_t Airdock::flights_today(std::string_view bot_id, std::uint64_t now) const {
  // The day start is computed before locking; only live flights queued at or after it are counted.
  const std::uint64_t start = flights::local_day_start(now, local_zone());
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, b] : flight_index_)
    if (b.bot_id == bot_id && b.mode == FlightMode::live && b.queued_at >= start) ++n;
  return n;
}

}  // namespace engine_core::airdock
