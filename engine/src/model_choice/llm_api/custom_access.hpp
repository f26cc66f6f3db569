#pragma once
// The account's custom-endpoint access and the copies of endpoints kept in the account,
// both on the maker's backend.
#include "host/app_state.hpp"

#include <engine_core/model_choice/records.hpp>
#include <http/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvelle_engine::llm_api {

inline constexpr std::chrono::seconds kBackendTimeout{20};
// An access answer stored this recently is not asked for again unless forced.
inline constexpr std::chrono::seconds kAccessRefreshEvery{600};

inline constexpr std::string_view kSignInFirst = "Sign in to Zorvelle Hub first.";

struct BackendAnswer {
  unsigned status = 0;
  nlohmann::json body;  // null when the body is empty or not JSON
};

// One authorised request to the maker's backend: `path` begins with "/"; a body is sent
// as JSON. Every status is an answer; fails with "Sign in to Zorvelle Hub first.", the
// account's own message, or "Could not reach Zorvelle: {client's text}".
boost::asio::awaitable<http::Result<BackendAnswer>> backend_call(
    std::shared_ptr<api::AppState> state, std::string method, std::string path,
    std::optional<nlohmann::json> body = std::nullopt);

// Brings the access copy up to date: at most once per 600 s after a stored answer unless
// forced; signed out, forgets it without asking. Reports nothing.
boost::asio::awaitable<void> refresh_custom_access(std::shared_ptr<api::AppState> state, bool forced);

// The inference proxy's step before resolving: refreshes (not forced) only when this app
// and pick may end at a custom endpoint.
boost::asio::awaitable<void> refresh_before_inference(std::shared_ptr<api::AppState> state, std::string app,
                                                      std::optional<engine_core::active_model::Choice> pick);

struct CopyFailure {
  std::string code;
  std::string message;
};

// Stores the endpoint, key included, in the user's account.
boost::asio::awaitable<std::expected<void, CopyFailure>> upload_account_copy(
    std::shared_ptr<api::AppState> state, std::string id);

// Deletes the account copies one after the other; outcomes are dropped (failures go to the
// engine log).
boost::asio::awaitable<void> remove_account_copies(std::shared_ptr<api::AppState> state,
                                                   std::vector<std::string> ids);

// Records now as the time of the last stored access answer.
void mark_access_refreshed(api::AppState& state);

}  // namespace zorvelle_engine::llm_api

namespace zorvelle_engine::api {

// Started detached by GET /engine/v1/llm: refreshes the access (not forced) and publishes
// "llm.changed" when the access status changed.
boost::asio::awaitable<void> access_refresh_task(std::shared_ptr<AppState> state);

}  // namespace zorvelle_engine::api
