#pragma once
// Which app run uses which model right now: the table the Hub shows, kept in memory only.
#include <http/message.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine_core::events {
class EventBus;
}
namespace zorvelle_engine::api {
struct AppState;
}

namespace zorvelle_engine::llm_api {

struct LlmSession {
  std::string app;
  std::string run;
  std::optional<std::string> label;
  std::optional<std::string> choice;  // "local:…", "custom:…" or "zorvelle:…"
  std::string model;
  std::string source;  // "local", "custom" or "zorvelle"
  std::optional<std::string> effort;
  std::uint64_t last_seen = 0;  // Unix ms

  nlohmann::json to_json() const;
};

inline constexpr std::uint64_t kSessionMaxAgeMs = 7'200'000;
inline constexpr std::size_t kMaxSessions = 50;

// Keyed by app, U+001F, run.
class SessionTable {
 public:
  // Records one request of a run at `now`; true when the run is new (or expired) or its
  // choice, model or effort changed.
  bool record(LlmSession session, std::uint64_t now);
  // The sessions younger than two hours, newest first.
  std::vector<LlmSession> listed(std::uint64_t now) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, LlmSession> by_key_;
};

// The caller's own id, except "cli" saying `x-engine-app: cli-plus`, which is "cli-plus".
std::string app_header(std::string_view caller, const http::Headers& headers);

// Records the request of `run` (nothing without a run) and emits "llm.session" when its
// choice, model or effort changed. `choice` is the reference in its text form.
void track_session(api::AppState& state, std::string_view app, const std::optional<std::string>& run,
                   const std::optional<std::string>& label, std::optional<std::string> choice,
                   std::string_view model, std::string_view source, const std::optional<std::string>& effort);

// GET /engine/v1/llm/sessions.
boost::asio::awaitable<http::Response> get_sessions(std::shared_ptr<api::AppState> state, http::Request req);

}  // namespace zorvelle_engine::llm_api
