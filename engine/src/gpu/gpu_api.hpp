#pragma once
// The GPU's HTTP face: its state and memory, freeing it, and leases for apps with GPU work
// of their own; plus what every granted party calls to make room, and the lease reaper.
#include "host/app_state.hpp"

#include <http/message.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace zorvelle_engine::api {

// "x-engine-priority": exactly one of the four words, case-sensitive and untrimmed.
std::optional<engine_core::gpu::Priority> parse_priority(std::optional<std::string_view> header);

// Frees what the previous owner kind held after a grant that changed it. Never fails.
boost::asio::awaitable<void> free_gpu_for(std::shared_ptr<AppState> state,
                                          std::optional<engine_core::gpu::Kind> switched_from);

struct ReaperSettings {
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds max_age{60'000};
};

// Reclaims leases whose heartbeats stopped; never ends.
boost::asio::awaitable<void> gpu_reaper(std::shared_ptr<AppState> state, ReaperSettings settings = {});

// Shutdown: every lease ends its GPU job.
void clear_leases(AppState& state);

boost::asio::awaitable<http::Response> gpu_status(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> gpu_free(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> gpu_lease(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> gpu_lease_beat(std::shared_ptr<AppState> state, http::Request req);
boost::asio::awaitable<http::Response> gpu_lease_release(std::shared_ptr<AppState> state, http::Request req);

// An answer stream that keeps its GPU job alive: a beat per item, at most one a second (the
// scheduler's lock is not taken per streamed chunk), and the ticket then the job guard
// released at its end or when it is dropped unfinished.
class LeasedBody final : public http::BodyStream {
 public:
  LeasedBody(std::shared_ptr<http::BodyStream> inner, engine_core::gpu::Ticket ticket,
             std::shared_ptr<engine_core::gpu::Scheduler> gpu, lifecycle::ActivityGuard job)
      : inner_(std::move(inner)), ticket_(std::move(ticket)), gpu_(std::move(gpu)), job_(std::move(job)) {}
  ~LeasedBody() override { end(); }

  boost::asio::awaitable<std::optional<std::string>> next() override;
  bool ready() const override { return !inner_ || inner_->ready(); }

 private:
  void end() noexcept;
  void beat();
  std::shared_ptr<http::BodyStream> inner_;
  std::optional<engine_core::gpu::Instant> beaten_;
  engine_core::gpu::Ticket ticket_;
  std::shared_ptr<engine_core::gpu::Scheduler> gpu_;
  lifecycle::ActivityGuard job_;
};

}  // namespace zorvelle_engine::api
