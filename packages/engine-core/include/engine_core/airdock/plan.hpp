#pragma once
// A bot's flight plan: the record, its file, request and value forms, and its rules.
#include <engine_core/airdock/schedule.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engine_core::airdock::plan {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// A change refused for the caller to fix, or (`unsaved`) one the disk did not take, when
// nothing changed.
struct ChangeError {
  std::string message;
  bool unsaved = false;
};
template <class T>
using Changed = std::expected<T, ChangeError>;

// Deepest nesting of arrays and objects a plan may have (a chain of 100 nested steps needs
// about 205 levels); deeper plans are refused before anything walks them.
inline constexpr std::size_t kMaxDepth = 512;

struct ScheduleTrigger {
  std::optional<std::string> every;
  std::optional<std::string> cron;
};
struct TelegramTrigger {
  std::string chat;
  std::optional<std::string> command;
};
struct FolderTrigger {
  std::string path;
  std::optional<std::string> pattern;
};
struct BotEventTrigger {
  std::string event;
  std::optional<std::string> from;
};

struct Trigger {
  std::variant<ScheduleTrigger, TelegramTrigger, FolderTrigger, BotEventTrigger> kind;
};

struct Step {
  std::string id;
  std::string type;
  nlohmann::json settings = nlohmann::json::object();  // every other member, keys sorted
};

struct Permissions {
  std::vector<std::string> hosts;
  std::vector<std::string> telegram;
  std::vector<std::string> mcp_tools;
};

struct Limits {
  std::uint32_t flights_per_day = 96;
  std::uint32_t tokens_per_flight = 20000;
  std::uint32_t timeout_sec = 300;
};

enum class MissedFlights { skip, fly_once };

struct FlightPlan {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t version = 0;
  std::vector<Trigger> triggers;
  std::vector<Step> steps;
  Permissions permissions;
  Limits limits;
  MissedFlights missed_flights = MissedFlights::skip;
  std::uint64_t updated_at = 0;

  // A request body already parsed; the error text names the first problem.
  static Result<FlightPlan> from_value(const nlohmann::json& value);
  // Every object's keys in ascending order.
  nlohmann::json to_value() const;
  // The record in declaration order, compact (the file's text without its layout).
  std::string to_direct_text() const;

  // Checks every rule in order and normalises fields in place; the first failure's sentence.
  Status validate();

  // (path, pattern) of each folder trigger; "*" when it has no pattern.
  std::vector<std::pair<std::string, std::string>> folders() const;
  bool telegram_match(std::string_view chat, std::string_view text, std::string_view bot_username) const;
  // Schedule triggers that parse, in trigger order.
  std::vector<schedule::Schedule> schedules() const;
};

Status check_steps(const FlightPlan& plan, const std::vector<Step>& steps, std::set<std::string>& seen,
                   std::size_t& count);
std::vector<Step> nested_steps(const Step& step);
std::optional<Step> find_step(const Step& step, std::string_view id);
std::set<std::string> secret_refs(const FlightPlan& plan);
// 1 to 64 bytes of a-z, 0-9, "-" and "_": bot ids, step ids, chat names.
bool valid_id(std::string_view s);
bool valid_secret_name(std::string_view name);
bool valid_event(std::string_view name);
// The refusal of a folder no bot may watch.
inline constexpr std::string_view kNotWatched =
    "Airdock does not watch system folders, app data or key folders. Pick a folder of your own files.";
Status folder_allowed(std::string_view path);
bool name_matches(std::string_view pattern, std::string_view name);
bool step_uses_telegram_send(const Step& step);

}  // namespace engine_core::airdock::plan

namespace engine_core::airdock {

// The file form, whole through a temporary file; "Could not save: ..." on failure.
plan::Status write_flight_plan(const std::filesystem::path& path, const plan::FlightPlan& plan);
// Nothing when the file is missing, unreadable or not a plan.
std::optional<plan::FlightPlan> read_flight_plan(const std::filesystem::path& path);
// The plan of a file's bytes; nothing when they are not one.
std::optional<plan::FlightPlan> parse_flight_plan(std::string_view text);

}  // namespace engine_core::airdock
