/*
 * Delivers queued analytics events to the tracking service in batches and keeps the signed-in
 * user's identity attached to them. run waits on the state's wake signal or a timeout, then runs
 * one cycle, which is a flush when the wait timed out. A cycle first refreshes the identity, then
 * sends batches until the queue is empty, backing off with a doubling delay after a retryable
 * failure. Every access to the shared event data takes the analytics mutex, and queue edits and
 * state saves run on the blocking pool. Identity lookups are throttled through a separate mutex
 * and a record of the last failed attempt.
 */
#include "analytics/sender.hpp"

#include "host/engine_log.hpp"

#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <http/json.hpp>
#include <io/blocking.hpp>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zorvelle_engine::analytics {

namespace asio = boost::asio;
namespace core = engine_core::analytics;
using nlohmann::json;

namespace {

// Both answers are small; a longer one is not one of them.
constexpr std::size_t kAnswerCap = 1024 * 1024;

// Inclusive range, so a 3xx redirect counts as a failure.
bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

http::Result<http::Client> make_client(std::chrono::milliseconds bound) {
  // The default policy follows no redirect: the lookup carries the user's token.
  return http::Client::builder().overall_timeout(bound).build();
}

// The signed-in user's analytics id as the backend answers it, or nothing when the lookup
// failed: no answer, a status outside 2xx (a redirect included), or no text "id".
asio::awaitable<std::optional<std::string>> look_up_id(std::string backend, std::string token,
                                                       std::chrono::milliseconds bound) {
  auto client = make_client(bound);
  if (!client) co_return std::nullopt;
  while (!backend.empty() && backend.back() == '/') backend.pop_back();
  http::ClientRequest req;
  req.url = backend + "/auth/analytics-id";
  req.headers.set("Authorization", "Bearer " + token);
  auto sent = client->send(std::move(req));
  auto res = co_await std::move(sent);
  // The status is checked before the body is read, so the body of an error answer is never read.
  if (!res || !is_2xx(res->status())) co_return std::nullopt;
  auto read = res->read_all(kAnswerCap);
  auto text = co_await std::move(read);
  if (!text) co_return std::nullopt;
  auto body = http::parse_json(*text);
  if (!body.is_object()) co_return std::nullopt;
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

}  // namespace

asio::awaitable<void> refresh_identity(std::shared_ptr<api::AppState> state, sender::Settings settings) {
  auto& a = *state->analytics;
  auto sub = state->account.user_sub();
  if (!sub) {
    {
      std::lock_guard g(a.mu);
      // Signed out with no identity stored: nothing to undo, and no pool job is started.
      if (!a.data.user_id) co_return;
    }
    // Signed out: the identity goes, and so does the device id it was seen with.
    auto forget = [&a] {
      std::lock_guard g(a.mu);
      // Checked again on the pool, because the identity may have changed between the two locks.
      if (!a.data.user_id) return;
      a.data.user_id.reset();
      a.data.user_key.reset();
      a.data.device_id = engine_core::random::uuid_v4();
      core::save_state(a.data);
    };
    co_await io::blocking(forget);
    co_return;
  }

  // The key is derived from the account subject; a stored key that matches means this user is
  // already linked.
  const std::string key = core::user_key(*sub);
  {
    std::lock_guard g(a.mu);
    if (a.data.user_key == key) co_return;
  }
  {
    const auto now = settings.clock->steady_now();
    std::lock_guard g(a.identity_mu);
    const auto& last = a.identity_attempt;
    // A failed lookup for the same key is not repeated within identity_gate, while a different
    // user is tried at once. For example, with a ten-minute gate, a failure at minute 0 makes a
    // cycle at minute 3 return early, and a cycle at minute 11 tries again.
    if (last && last->user_key == key && now - last->at < settings.identity_gate) co_return;
  }

  auto asked = state->account.access_token();
  auto token = co_await std::move(asked);
  // Not remembered: the next cycle asks for a token again.
  if (token.kind != engine_core::account::AccessToken::Kind::token) co_return;

  auto lookup =
      look_up_id(state->account.config().backend_url, std::move(token.text), settings.request_timeout);
  auto id = co_await std::move(lookup);
  if (!id) {
    const auto now = settings.clock->steady_now();
    std::lock_guard g(a.identity_mu);
    // Only failures are recorded; a success is remembered through user_key.
    a.identity_attempt = core::IdentityAttempt{key, now};
    co_return;
  }

  // An id of another form, or a denial meanwhile, is not kept; the next cycle asks again.
  auto store = [&a, &id, &key] {
    std::lock_guard g(a.mu);
    // Consent is checked again, since it may have been withdrawn while the lookup was in flight.
    if (!a.data.granted() || !core::is_analytics_id(*id)) return false;
    if (a.data.user_id == *id && a.data.user_key == key) return false;
    a.data.user_id = *id;
    a.data.user_key = key;
    core::save_state(a.data);
    a.data.push_event("signed_in", json::object(), "hub", std::nullopt);
    return true;
  };
  const bool stored = co_await io::blocking(store);
  // The wake lets the "signed_in" event go out without waiting for the next timeout.
  if (stored) a.wake.notify_one();
}

namespace sender {

http::Result<Sender> Sender::create(std::shared_ptr<api::AppState> state, Settings settings) {
  auto client = make_client(settings.request_timeout);
  if (!client) return std::unexpected(client.error());
  return Sender(std::move(state), std::move(settings), std::move(*client));
}

Sender::Sender(std::shared_ptr<api::AppState> state, Settings settings, http::Client client)
    : state_(std::move(state)),
      settings_(std::move(settings)),
      token_(engine_core::text::trim(settings_.token)),
      client_(std::move(client)),
      delay_(settings_.first_delay),
      not_before_(settings_.clock->steady_now()) {}

asio::awaitable<Sender::Outcome> Sender::send(std::vector<core::Event> batch) {
  auto& a = *state_->analytics;
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  // Insert ids are taken before sending so that exactly these events can be removed afterwards,
  // wherever they now sit in the queue.
  for (const auto& e : batch) ids.push_back(core::insert_id(e));

  http::ClientRequest req;
  req.method = "POST";
  req.url = settings_.base + "/track?ip=0&verbose=1";
  req.headers.set("Accept", "application/json");
  req.headers.set("Content-Type", "application/json");
  req.body = core::batch_body(batch, token_);
  auto sent = client_.send(std::move(req));
  auto res = co_await std::move(sent);
  if (!res) co_return Outcome::retry;
  const unsigned status = res->status();
  // No answer, 429, or any 5xx leaves the batch queued for a retry; every other answer removes it.
  if (status == 429 || (status >= 500 && status <= 599)) co_return Outcome::retry;

  bool delivered = false;
  if (is_2xx(status)) {
    auto read = res->read_all(kAnswerCap);
    auto text = co_await std::move(read);
    // A body that could not be read whole counts as one that is not JSON.
    delivered = !(text && core::refuses_batch(*text));
    if (!delivered) entry::engine_log(fmt::format("analytics: Mixpanel refused {} events", batch.size()));
  } else {
    // Any other status, such as a 4xx, drops the batch after logging; it is not retried.
    entry::engine_log(fmt::format("analytics: dropped {} events (HTTP {})", batch.size(), status));
  }
  // By insert id: events recorded or capped away meanwhile stay correct.
  auto remove = [&a, &ids, delivered] {
    std::lock_guard g(a.mu);
    core::remove_batch(a.data, ids, delivered);
  };
  co_await io::blocking(remove);
  co_return delivered ? Outcome::delivered : Outcome::dropped;
}

asio::awaitable<void> Sender::cycle(bool flush) {
  auto& a = *state_->analytics;
  {
    std::lock_guard g(a.mu);
    if (!a.data.granted()) co_return;
  }
  auto identity = refresh_identity(state_, settings_);
  co_await std::move(identity);
  if (token_.empty()) co_return;
  // Inside the backoff window set after a retry, the cycle does nothing.
  if (settings_.clock->steady_now() < not_before_) co_return;
  std::size_t waiting = 0;
  {
    std::lock_guard g(a.mu);
    waiting = a.data.queue.size();
  }
  // Without a flush, sending starts only once kWakeAt events are waiting; below that they wait for
  // a timed-out wait.
  if (waiting == 0 || (waiting < core::kWakeAt && !flush)) co_return;

  for (;;) {
    std::vector<core::Event> batch;
    {
      std::lock_guard g(a.mu);
      // Consent withdrawn between batches stops sending and resets the backoff.
      if (!a.data.granted()) {
        delay_ = settings_.first_delay;
        co_return;
      }
      // Up to kMaxBatch events are copied from the front and left in the queue; send removes them
      // by id afterwards.
      const auto n = std::min(a.data.queue.size(), core::kMaxBatch);
      batch.assign(a.data.queue.begin(), a.data.queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (batch.empty()) co_return;
    auto sending = send(std::move(batch));
    const Outcome outcome = co_await std::move(sending);
    if (outcome == Outcome::retry) {
      // Backoff doubles up to max_delay. With a first delay of 1 s and a cap of 8 s, successive
      // retries wait 1, 2, 4, 8, 8 s.
      not_before_ = settings_.clock->steady_now() + delay_;
      delay_ = std::min(delay_ * 2, settings_.max_delay);
      co_return;
    }
    // Any outcome other than retry, dropped included, resets the delay.
    delay_ = settings_.first_delay;
    bool more = false;
    {
      std::lock_guard g(a.mu);
      more = !a.data.queue.empty();
    }
    if (!more) co_return;  // otherwise the next batch goes at once, however small
  }
}

asio::awaitable<void> run(std::shared_ptr<api::AppState> state, Settings settings) {
  // Copied before `settings` is moved into the sender.
  const auto wait = settings.wait;
  auto sender = Sender::create(state, std::move(settings));
  if (!sender) co_return;  // nothing is sent in this run
  for (;;) {
    auto waiting = state->analytics->wake.wait_until(asio::steady_timer::clock_type::now() + wait);
    // `woken` is true when the wake signal came before the deadline, so only a timed-out wait
    // flushes a short queue.
    const bool woken = co_await std::move(waiting);
    auto cycle = sender->cycle(!woken);
    co_await std::move(cycle);
  }
}

}  // namespace sender

}  // namespace zorvelle_engine::analytics
