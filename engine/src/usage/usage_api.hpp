#pragma once
// Metering of model replies: every reply becomes one ledger recording and its events,
// exactly once, however it ends.
#include "host/app_state.hpp"

#include <engine_core/host/events.hpp>
#include <engine_core/usage/usage.hpp>
#include <http/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvelle_engine::usage_api {

// How a reply is charged.
struct Pricing {
  struct Local {};  // nothing to charge
  struct Custom {   // the price table, by the model name the endpoint was asked for
    std::string model;
    std::string base_url;
  };
  struct Hosted {};  // credits from the settlement the backend attaches
  std::variant<Local, Custom, Hosted> value;

  // The "source" of the reply's events: "local", "custom" or "zorvelle".
  std::string_view source() const;
};

// Owns one reply's tap. Destroying it settles: the reply's counts and cost go to the
// ledger, then "usage.changed", "hosted.usage" (with a settlement) and "usage.request"
// are emitted. A non-2xx reply settles to nothing. Moving hands the duty over.
class UsageMeter {
 public:
  UsageMeter(std::string app, std::string model, engine_core::usage::Tap tap, Pricing pricing,
             std::shared_ptr<engine_core::usage::Usage> usage, engine_core::events::EventBus events);
  UsageMeter(UsageMeter&& o) noexcept;
  UsageMeter& operator=(UsageMeter&& o) noexcept;
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;
  ~UsageMeter();

  // The same meter, priced from the table for `model` on the endpoint at `base_url`.
  UsageMeter priced(std::string_view model, std::string_view base_url) &&;

  std::string app;    // the ledger's "app"
  std::string model;  // recorded and reported; the price lookup uses Pricing::Custom's name
  engine_core::usage::Tap tap;
  std::optional<std::string> name;   // the app's display name
  std::optional<std::string> run;    // "x-engine-run"
  std::optional<std::string> label;  // "x-engine-label"
  std::optional<std::string> task;   // "x-engine-task"
  Pricing pricing;
  std::shared_ptr<engine_core::usage::Usage> usage;
  engine_core::events::EventBus events;

 private:
  void settle() noexcept;
  bool armed_ = true;
};

// The app's side of a metered reply: every upstream chunk goes through the tap and only
// what the tap hands back is yielded. The meter settles when the upstream ends, or with
// whatever was seen when the app goes away (the stream is dropped) or the upstream fails.
std::shared_ptr<http::BodyStream> metered_stream(std::shared_ptr<http::BodyStream> upstream,
                                                 UsageMeter meter);

// The published price table: {"asOf","bedrockRegional","prices"}.
nlohmann::json price_list();

// GET /engine/v1/usage: the ledger view.
boost::asio::awaitable<http::Response> get_usage(std::shared_ptr<api::AppState> state, http::Request req);
// DELETE /engine/v1/usage (the Hub only): empties the ledger, saved at once.
boost::asio::awaitable<http::Response> clear_usage(std::shared_ptr<api::AppState> state, http::Request req);
// GET /engine/v1/prices: the built-in price table.
boost::asio::awaitable<http::Response> get_prices(std::shared_ptr<api::AppState> state, http::Request req);

// Writes the ledger whenever it changed, every `period`, for ever.
boost::asio::awaitable<void> flush_loop(std::shared_ptr<engine_core::usage::Usage> usage,
                                        std::chrono::milliseconds period);
// The engine's ledger, every 5 seconds.
boost::asio::awaitable<void> flush_loop(std::shared_ptr<api::AppState> state);

}  // namespace zorvelle_engine::usage_api
