#include "host/events_api.hpp"

#include "host/gate.hpp"
#include "host/entry.hpp"

#include <http/extract.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvelle_engine::api {

namespace asio = boost::asio;

bool is_app_connected(const AppState& state, std::string_view app) {
  std::lock_guard g(state.connected_apps.mu);
  auto it = state.connected_apps.counts.find(std::string(app));
  return it != state.connected_apps.counts.end() && it->second > 0;
}

namespace {

// One open stream of an app in the per-app table.
class AppCount {
 public:
  AppCount() = default;
  AppCount(std::shared_ptr<AppState> state, std::string app)
      : state_(std::move(state)), app_(std::move(app)) {
    std::lock_guard g(state_->connected_apps.mu);
    ++state_->connected_apps.counts[app_];
  }
  AppCount(AppCount&& o) noexcept : state_(std::move(o.state_)), app_(std::move(o.app_)) {}
  AppCount& operator=(AppCount&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      app_ = std::move(o.app_);
    }
    return *this;
  }
  ~AppCount() { release(); }

 private:
  void release() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard g(state->connected_apps.mu);
    auto& n = state->connected_apps.counts[app_];
    if (n > 0) --n;
  }
  std::shared_ptr<AppState> state_;
  std::string app_;
};

constexpr int kFramesPerWrite = 64;

void append_frame(std::string& out, const engine_core::events::Event& e) {
  out += "event: ";
  out += e.kind;
  out += "\ndata: ";
  engine_core::events::append_json_text(out, e);
  out += "\n\n";
}

class EventStream final : public http::BodyStream {
 public:
  EventStream(const std::shared_ptr<AppState>& state, const std::string& app,
              std::chrono::milliseconds keep_alive)
      : keep_alive_(keep_alive) {
    // Opened in this order: subscribe, count the stream, count the app.
    receiver_ = state->events.subscribe();
    activity_ = state->lifecycle->open_stream();
    app_count_ = AppCount(state, app);
  }
  ~EventStream() override {
    // Unsubscribe, then lower the app's count, then the stream count (which stamps activity):
    // once the status shows the stream gone, its app no longer counts as listening.
    receiver_ = {};
    app_count_ = {};
    activity_.release();
  }

  asio::awaitable<std::optional<std::string>> next() override {
    if (!hello_sent_) {
      hello_sent_ = true;
      nlohmann::json hello = {{"api", kClientApi}, {"version", entry::kVersion}};
      co_return "event: hello\ndata: " + http::dump_json(hello) + "\n\n";
    }
    if (closed_) co_return std::nullopt;
    for (;;) {
      auto next = co_await receiver_.recv_until(std::chrono::steady_clock::now() + keep_alive_);
      if (!next) co_return std::string(":\n\n");
      auto& got = *next;
      if (auto* e = engine_core::events::event_of(got)) {
        std::string frames;
        frames.reserve(256);  // most writes hold one frame that fits
        append_frame(frames, *e);
        // Whatever else is already queued goes out in the same write.
        for (int n = 1; n < kFramesPerWrite; ++n) {
          auto more = receiver_.try_recv();
          if (!more) break;
          if (auto* m = engine_core::events::event_of(*more)) append_frame(frames, *m);
          if (std::holds_alternative<io::Closed>(*more)) {
            closed_ = true;
            break;
          }
        }
        co_return frames;
      }
      if (std::holds_alternative<io::Closed>(got)) co_return std::nullopt;
      // Lagged: the lost events are skipped without a marker.
    }
  }

 private:
  AppCount app_count_;
  lifecycle::ActivityGuard activity_;
  engine_core::events::EventBus::Receiver receiver_;
  std::chrono::milliseconds keep_alive_;
  bool hello_sent_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<http::Response> events_stream(std::shared_ptr<AppState> state, http::Request req,
                                              StreamSettings settings) {
  auto app = caller_of(req).value_or(Caller{}).app;
  auto stream = std::make_shared<EventStream>(state, app, settings.keep_alive);
  // The stream is already subscribed, so it sees its own arrival.
  state->events.emit("app.connected", {{"app", app}});
  http::Response res;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  res.stream = std::move(stream);
  co_return res;
}

}  // namespace zorvelle_engine::api
