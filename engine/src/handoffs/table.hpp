#pragma once
// Handoffs: one desktop app passes library items and a piece of work to another. The
// records live in memory only; a restart forgets them. Every open record owns one job of
// the idle tracker, so the engine does not stop while a receiver has yet to answer.
#include "host/lifecycle.hpp"

#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvelle_engine::handoffs {

struct Handoff {
  std::string id;  // 32 lower-case hex digits
  std::string source;
  std::string target;
  std::string action;
  std::vector<std::string> items;
  nlohmann::json context;  // the sender's, never read
  std::string status;      // "pending", "accepted", "rejected", "done", "cancelled", "expired"
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> message;
  nlohmann::json result;  // the receiver's; only its links are read
};

inline constexpr std::uint64_t kAnswerWindowMs = 600'000;
inline constexpr std::uint64_t kKeepFinishedMs = 3'600'000;

bool is_open(std::string_view status);

// Members in record order, as the routes answer.
nlohmann::ordered_json handoff_json(const Handoff& h);
// Members sorted by name, as the event and the list carry them.
nlohmann::json handoff_to_value(const Handoff& h);

struct Settings {
  std::chrono::milliseconds sweep_period{30'000};
  // Stamps records and tells the sweep the time; tests move it by hand.
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
};

struct Entry {
  Handoff record;
  lifecycle::ActivityGuard hold;  // while open
  std::uint64_t seq = 0;          // insertion order, for ties
};

struct HandoffTable {
  std::mutex mu;
  std::unordered_map<std::string, Entry> by_id;
  std::uint64_t next_seq = 0;
  Settings settings;

  std::uint64_t now_ms() const { return platform::unix_ms(settings.clock->wall_now()); }
};

// One sweep at `now` under one lock: open records strictly past their expiry become
// "expired" and give back their hold; finished ones an hour past it leave the table.
// Returns the expired records, in the order met, for their events.
std::vector<Handoff> sweep(HandoffTable& table, std::uint64_t now);

// The receiving apps: {id, app name, program name, display name}.
struct TargetApp {
  std::string_view id;
  std::string_view app_name;
  std::string_view program;
  std::string_view display_name;
};
std::span<const TargetApp> target_apps();
const TargetApp* target_app(std::string_view id);

// The display name of a receiving app; any other id stands for itself.
std::string display_name(std::string_view app);

struct Offer {
  std::string_view app;
  std::string_view action;
  std::string_view label;
};
// The offers for an item id's kind, in order; none for an id of no known kind.
std::span<const Offer> offers_for_item(std::string_view item_id);
// Whether the item may go to `app` to be done `action` with (byte-wise).
bool offerable(std::string_view item_id, std::string_view app, std::string_view action);

// Where a receiving app's program is looked for.
struct ProgramSearch {
  std::vector<std::filesystem::path> roots;       // app bundle folders
  std::optional<std::filesystem::path> own_folder;  // the engine's own folder
};
// The bundle roots of the system and the folder of the running executable.
ProgramSearch default_program_search();
// The app's program: its installed bundle's executable, else a regular file named like
// its program beside the engine; none for an id outside the receiving apps.
std::optional<std::filesystem::path> find_target_program(std::string_view app, const ProgramSearch& search);
std::optional<std::filesystem::path> find_target_program(std::string_view app);

}  // namespace zorvelle_engine::handoffs
