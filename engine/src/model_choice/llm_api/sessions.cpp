/*
 * Keeps an in-memory table of which app run last used which model, and serves it to readers.
 * track_session builds one LlmSession per request of a run and passes it to SessionTable::record.
 * record works under the table's mutex and says whether the choice, model or effort changed.
 * "llm.session" is emitted only on such a change and only when someone subscribes. record also
 * drops entries two hours old or more and caps the table at kMaxSessions by evicting the oldest
 * last_seen. listed copies the unexpired entries newest first for get_sessions. app_header lets
 * the "cli" caller present itself as "cli-plus".
 */
#include "model_choice/llm_api/sessions.hpp"

#include "host/app_state.hpp"

#include <engine_core/common/time.hpp>
#include <http/extract.hpp>

#include <algorithm>
#include <optional>

namespace zorvelle_engine::llm_api {

namespace {

// Age in milliseconds; for example, last_seen 1000 and now 4000 give 3000.
std::uint64_t age(const LlmSession& s, std::uint64_t now) {
  // A clock that stepped back leaves `lastSeen` in the future: that run was just seen.
  return s.last_seen > now ? 0 : now - s.last_seen;
}

// Accepts only tab and bytes 0x20 to 0x7e; an empty value passes.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// An absent value becomes JSON null rather than a missing key, so every session object carries all
// eight keys.
nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nullptr; }

}  // namespace

nlohmann::json LlmSession::to_json() const {
  return {{"app", app},
          {"run", run},
          {"label", optional_text(label)},
          {"choice", optional_text(choice)},
          {"model", model},
          {"source", source},
          {"effort", optional_text(effort)},
          {"lastSeen", last_seen}};
}

bool SessionTable::record(LlmSession session, std::uint64_t now) {
  // The 0x1f separator keeps app "a" with run "bc" apart from app "ab" with run "c".
  std::string key = session.app + '\x1f' + session.run;
  std::lock_guard g(mu_);
  // Entries are purged only here, on record. An expired run therefore comes back as a new key, and
  // the call reports a change.
  std::erase_if(by_key_, [now](const auto& kv) { return age(kv.second, now) >= kSessionMaxAgeMs; });
  auto it = by_key_.find(key);
  // A change of label or last_seen alone does not count, yet the entry is still replaced, so
  // last_seen always moves to `now`.
  bool changed = it == by_key_.end() || it->second.choice != session.choice ||
                 it->second.model != session.model || it->second.effort != session.effort;
  by_key_[key] = std::move(session);
  // Each call adds at most one key, so only one entry is erased: the one with the smallest
  // last_seen, with ties broken by key order.
  if (by_key_.size() > kMaxSessions) {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    order.reserve(by_key_.size());
    for (const auto& [k, s] : by_key_) order.emplace_back(s.last_seen, k);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; by_key_.size() > kMaxSessions; ++i) by_key_.erase(order[i].second);
  }
  return changed;
}

// Copies under the lock and sorts outside it. Expired entries are skipped here but stay in the map
// until the next record.
std::vector<LlmSession> SessionTable::listed(std::uint64_t now) const {
  std::vector<LlmSession> out;
  {
    std::lock_guard g(mu_);
    for (const auto& [k, s] : by_key_)
      if (age(s, now) < kSessionMaxAgeMs) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.last_seen > b.last_seen; });
  return out;
}

std::string app_header(std::string_view caller, const http::Headers& headers) {
  // Only the exact value "cli-plus" from caller "cli" changes the result; any other caller or
  // header value returns the caller id unchanged.
  if (caller == "cli") {
    auto v = headers.get("x-engine-app");
    if (v && visible_ascii(*v) && *v == "cli-plus") return "cli-plus";
  }
  return std::string(caller);
}

void track_session(api::AppState& state, std::string_view app, const std::optional<std::string>& run,
                   const std::optional<std::string>& label, std::optional<std::string> choice,
                   std::string_view model, std::string_view source,
                   const std::optional<std::string>& effort) {
  // A request without a run id is neither recorded nor announced.
  if (!run) return;
  auto now = engine_core::now_ms();
  LlmSession s{std::string(app),    *run,   label, std::move(choice), std::string(model),
               std::string(source), effort, now};
  // Every chat of a run passes here: its event is built only for someone who receives it.
  std::optional<nlohmann::json> data;
  // The JSON is built before record because `s` is moved into it, and only when the event has a
  // receiver.
  if (state.events.wants("llm.session")) data = s.to_json();
  if (state.llm_sessions.record(std::move(s), now) && data)
    state.events.emit("llm.session", std::move(*data));
}

boost::asio::awaitable<http::Response> get_sessions(std::shared_ptr<api::AppState> state, http::Request req) {
  auto list = nlohmann::json::array();
  // The current time is passed so that entries past two hours that have not yet been purged stay
  // hidden.
  for (const auto& s : state->llm_sessions.listed(engine_core::now_ms())) list.push_back(s.to_json());
  co_return http::json_response(200, {{"sessions", std::move(list)}});
}

}  // namespace zorvelle_engine::llm_api
