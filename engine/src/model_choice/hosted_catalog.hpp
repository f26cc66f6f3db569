#pragma once
// The list of the maker's hosted models and whether they are open, fetched from the
// backend and kept in memory: fresh for ten minutes after an answer, one minute after a
// failure, so a backend that is down costs a request at most once a minute.
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace zorvelle_engine::hosted_catalog {

inline constexpr std::chrono::seconds kFreshAfterSuccess{600};
inline constexpr std::chrono::seconds kFreshAfterFailure{60};
inline constexpr std::chrono::seconds kFetchBound{3};

// At most one entry; the mutex is held only to read or replace it, never across a request.
struct Cache {
  struct Entry {
    nlohmann::json value;  // {"models": [...], "open": bool}
    platform::Clock::Steady fresh_until;
  };
  std::mutex mu;
  std::optional<Entry> entry;
};

// One element of the backend's "models": the object whole, with "choice" set to
// "zorvelle:<id>"; nothing unless it is an object with a string "id".
std::optional<nlohmann::json> entry(const nlohmann::json& element);

// The catalog value of a backend answer: its usable entries in order, and "open" when it
// is a boolean (false otherwise).
nlohmann::json from_answer(const nlohmann::json& answer);

// The catalog, from the cache while fresh, else from GET <backend>/models/hosted (no
// authorisation, `bound` for the whole exchange). Never fails: a failure answers what the
// cache held, or a closed empty catalog before any success.
boost::asio::awaitable<nlohmann::json> fetch(Cache& cache, const platform::Clock& clock, std::string backend,
                                             std::chrono::milliseconds bound = kFetchBound);

}  // namespace zorvelle_engine::hosted_catalog
