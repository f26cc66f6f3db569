#pragma once
// The analytics sender: one long-lived task that delivers the queued events to the
// ingestion service in batches while consent is granted, and keeps the user's analytics
// identity in step with the account (looked up once per signed-in user, forgotten at
// sign-out). It backs off on server-side failures and never drops a batch it could not
// deliver for that reason.
#include "host/app_state.hpp"

#include <engine_core/analytics/analytics.hpp>
#include <http/client.hpp>
#include <http/result.hpp>
#include <platform/clock.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zorvelle_engine::analytics {

namespace sender {

struct Settings {
  std::string base = std::string(engine_core::analytics::kIngestionBase);    // no trailing "/"
  std::string token = std::string(engine_core::analytics::project_token());  // trimmed at use
  std::chrono::milliseconds wait{60'000};              // longest wait between two cycles
  std::chrono::milliseconds first_delay{30'000};       // first retry delay; restored on an outcome
  std::chrono::milliseconds max_delay{1'800'000};      // the retry delay doubles up to this
  std::chrono::milliseconds request_timeout{20'000};   // every request, body included
  std::chrono::milliseconds identity_gate{1'800'000};  // between failed lookups for one user key
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();  // monotonic readings
};

// What one cycle does after its wait; the task loops over it, tests drive it by hand.
class Sender {
 public:
  // Fails when the batch client cannot be built.
  static http::Result<Sender> create(std::shared_ptr<api::AppState> state, Settings settings);

  // `flush`: the wait ended without a wake-up, so fewer than 20 waiting events go too.
  boost::asio::awaitable<void> cycle(bool flush);

 private:
  enum class Outcome { delivered, dropped, retry };
  Sender(std::shared_ptr<api::AppState> state, Settings settings, http::Client client);
  boost::asio::awaitable<Outcome> send(std::vector<engine_core::analytics::Event> batch);

  std::shared_ptr<api::AppState> state_;
  Settings settings_;
  std::string token_;
  http::Client client_;
  std::chrono::milliseconds delay_;
  platform::Clock::Steady not_before_;
};

// The task body; started once at start-up and never ends, unless its client cannot be built.
boost::asio::awaitable<void> run(std::shared_ptr<api::AppState> state, Settings settings = {});

}  // namespace sender

// The identity step of each cycle: forgets the identity after a sign-out (with a new device
// id), otherwise asks the backend for the signed-in user's analytics id once per user key,
// and records "signed_in" when a new one is stored.
boost::asio::awaitable<void> refresh_identity(std::shared_ptr<api::AppState> state,
                                              sender::Settings settings);

}  // namespace zorvelle_engine::analytics
