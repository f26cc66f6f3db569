/*
 * Lays out airdock files on disk for tests: plans become bots/<id>/plan.json with an optional
 * state.json, and flight records are written at the path that the store reads them from.
 */
#include "airdock_fixture.hpp"
#include "temp_home.hpp"

#include <engine_core/airdock/airdock.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;
namespace ad = engine_core::airdock;

ad::plan::FlightPlan plan_of(const nlohmann::json& value) {
  auto p = ad::plan::FlightPlan::from_value(value);
  // A plan that does not read throws with the reader's error text.
  if (!p) throw std::runtime_error(p.error());
  // The version is forced to 1, whatever the value gave.
  p->version = 1;
  return *p;
}

ad::plan::FlightPlan sample_plan(const std::string& id, const std::string& name) {
  return plan_of(nlohmann::json{{"id", id}, {"name", name}});
}

void lay_out_bot(const fs::path& airdock, const ad::plan::FlightPlan& plan,
                 const std::optional<std::string>& state_text) {
  const fs::path dir = airdock / "bots" / plan.id;
  if (auto r = ad::write_flight_plan(dir / "plan.json", plan); !r) throw std::runtime_error(r.error());
  if (state_text) write_file(dir / "state.json", *state_text);
}

ad::flights::Flight sample_flight(const std::string& bot_id, std::uint64_t queued_at,
                                  ad::flights::FlightStatus status, unsigned n) {
  ad::flights::Flight f;
  // A queued_at of 1700 with n 10 gives "f0000000001700-00000a"; the zero padding makes ids sort
  // as text by queued_at and then by n.
  f.id = fmt::format("f{:013}-{:06x}", queued_at, n);
  f.bot_id = bot_id;
  f.bot_name = "Bot";
  f.version = 1;
  f.trigger.type = "manual";
  f.status = status;
  f.queued_at = queued_at;
  // Only ended statuses get an end time, one after the queue time.
  if (!ad::flights::is_active(status)) f.ended_at = queued_at + 1;
  return f;
}

fs::path lay_out_flight(const fs::path& airdock, const ad::flights::Flight& flight) {
  // Unsynced: fixtures of thousands of records are laid out in moments.
  auto path = ad::flight_record_path(airdock, flight.bot_id, flight.id);
  write_file(path, ad::flight_record_text(flight));
  return path;
}

}  // namespace test_support
