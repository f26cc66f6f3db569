/*
 * Keeps, for each signed-in user, the phones allowed to use this engine and the devices refused,
 * along with pending consent requests and the link's connection status. Every settings change is
 * made on a copy, saved to the file, and swapped in only after the save succeeds, so memory never
 * runs ahead of disk. Separate mutexes guard settings, pending requests and the error text, and
 * where settings_mu_ and pending_mu_ are held together, settings_mu_ is taken first. An unknown
 * device that reaches check_device raises a "phone.consent" request, and decide turns it into a
 * pairing or a denial.
 */
#include <engine_core/phone/phone_link.hpp>

#include <engine_core/common/random.hpp>
#include <engine_core/host/paths.hpp>
#include <platform/host_name.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace engine_core::phone_link {

namespace {

bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// An empty file option falls back to phone.json in the engine directory; missing clock and host
// name hooks fall back to the platform ones.
PhoneLink::PhoneLink(events::EventBus events, Options options)
    : events_(std::move(events)),
      file_(options.file.empty() ? paths::engine_dir() / "phone.json" : std::move(options.file)),
      clock_(options.clock ? std::move(options.clock) : platform::system_clock()),
      host_name_(options.host_name ? std::move(options.host_name) : platform::host_name),
      settings_(phone_link::load(file_, options.log)) {}

std::uint64_t PhoneLink::now() const { return platform::unix_ms(clock_->wall_now()); }

bool PhoneLink::enabled() const {
  std::lock_guard g(settings_mu_);
  return settings_.enabled;
}

std::string PhoneLink::link_id() const {
  std::lock_guard g(settings_mu_);
  return settings_.link_id;
}

std::string PhoneLink::display_name() const {
  std::lock_guard g(settings_mu_);
  return phone_link::display_name(settings_.name, host_name_());
}

// "phone.changed" fires only when the connection flag or the error text actually changes, so
// repeated identical reports stay silent.
void PhoneLink::set_status(bool connected, std::optional<std::string> error) {
  bool was = connected_.exchange(connected);
  bool error_changed;
  {
    std::lock_guard g(error_mu_);
    error_changed = error_ != error;
    error_ = std::move(error);
  }
  if (was != connected || error_changed) events_.emit("phone.changed", nlohmann::json::object());
}

DeviceAccess PhoneLink::check_device(std::string_view user_sub, std::string_view device_id,
                                     std::string_view device_name) {
  const auto at = now();
  {
    std::lock_guard g(settings_mu_);
    std::string user(user_sub);
    // Denial is checked before pairing, so a device listed in both is refused.
    if (auto d = settings_.denied.find(user); d != settings_.denied.end() && holds(d->second, device_id))
      return DeviceAccess::Denied;
    if (auto p = settings_.phones.find(user); p != settings_.phones.end()) {
      auto phone = std::find_if(p->second.begin(), p->second.end(),
                                [&](const Phone& ph) { return ph.id == device_id; });
      if (phone != p->second.end()) {
        auto& last = phone->last_used_at;
        // A clock that went backwards counts as 0 elapsed: last 1000 and now 500 gives no refresh,
        // so the file is written at most once per kLastUsedRefreshMs per phone.
        if (!last || (at > *last ? at - *last : 0) > kLastUsedRefreshMs) {
          const auto before = last;
          last = at;
          if (phone_link::save(file_, settings_)) last = before;  // the next refresh tries again
        }
        return DeviceAccess::Allowed;
      }
    }
  }
  // Expired requests are pruned before the duplicate check, so a request past its lifetime is
  // raised again with a new id and event.
  std::lock_guard g(pending_mu_);
  std::erase_if(pending_, [&](const PendingRequest& r) { return r.expires_at <= at; });
  for (const auto& r : pending_)
    if (r.user_sub == user_sub && r.device_id == device_id) return DeviceAccess::Pending;
  // Requests are appended, so the front is the oldest and is dropped once kMaxPending is reached.
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  PendingRequest req{random::uuid_v4_hex(), std::string(device_id), clean_device_name(device_name),
                     std::string(user_sub), at + kRequestLifetimeMs};
  // Emitted while pending_mu_ is held, just before the request becomes visible to decide and view.
  events_.emit(
      "phone.consent",
      {{"deviceName", req.device_name}, {"expiresAt", req.expires_at}, {"requestId", req.request_id}});
  pending_.push_back(std::move(req));
  return DeviceAccess::Pending;
}

bool PhoneLink::has_paired_phones(std::string_view user_sub) const {
  std::lock_guard g(settings_mu_);
  auto p = settings_.phones.find(std::string(user_sub));
  return p != settings_.phones.end() && !p->second.empty();
}

// Without a user, phones and pending stay empty, but name, enabled, connection and error are still
// filled in; pending requests are locked under settings_mu_ to keep the lock order.
PhoneView PhoneLink::view(const std::optional<std::string>& user_sub) const {
  const auto at = now();
  PhoneView v;
  std::lock_guard g(settings_mu_);
  if (user_sub) {
    if (auto p = settings_.phones.find(*user_sub); p != settings_.phones.end()) v.phones = p->second;
    std::lock_guard pg(pending_mu_);
    for (const auto& r : pending_)
      if (r.user_sub == *user_sub && r.expires_at > at) v.pending.push_back(r);
  }
  v.name = phone_link::display_name(settings_.name, host_name_());
  v.enabled = settings_.enabled;
  v.connected = connected_.load();
  std::lock_guard eg(error_mu_);
  v.error = error_;
  return v;
}

// A failed save returns its error and changes nothing; turning the link off drops every user's
// pending requests before the waiters on wake_ are notified.
std::optional<std::string> PhoneLink::set_enabled(bool on) {
  {
    std::lock_guard g(settings_mu_);
    auto next = settings_;
    next.enabled = on;
    if (auto err = phone_link::save(file_, next)) return err;
    settings_ = std::move(next);
  }
  if (!on) {
    std::lock_guard g(pending_mu_);
    pending_.clear();
  }
  wake_.notify_waiters();
  return std::nullopt;
}

Decided PhoneLink::decide(std::string_view request_id, bool allow) {
  const auto at = now();
  PendingRequest req;
  {
    std::lock_guard g(pending_mu_);
    // A request already past expires_at reads as expired even though it has not yet been pruned.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingRequest& r) {
      return r.request_id == request_id && r.expires_at > at;
    });
    if (it == pending_.end()) return {Decided::Outcome::expired, {}};
    // It is taken out before settings_mu_ is locked, so two concurrent answers cannot both decide
    // it.
    req = std::move(*it);
    pending_.erase(it);
  }
  std::lock_guard g(settings_mu_);
  auto next = settings_;
  if (allow) {
    auto& phones = next.phones[req.user_sub];
    // A device paired again replaces its earlier entry instead of adding a second one, and
    // allowing it also lifts any denial.
    std::erase_if(phones, [&](const Phone& p) { return p.id == req.device_id; });
    phones.push_back(Phone{req.device_id, req.device_name, at, std::nullopt});
    if (auto d = next.denied.find(req.user_sub); d != next.denied.end()) std::erase(d->second, req.device_id);
  } else {
    auto& denied = next.denied[req.user_sub];
    if (!holds(denied, req.device_id)) denied.push_back(req.device_id);
  }
  if (auto err = phone_link::save(file_, next)) {
    // Still waiting for an answer, as nothing was decided.
    std::lock_guard pg(pending_mu_);
    // It goes back at the end of the queue, keeping its original expiry.
    pending_.push_back(std::move(req));
    return {Decided::Outcome::save_failed, std::move(*err)};
  }
  settings_ = std::move(next);
  return {};
}

// Clears both the pairing and any denial, so the device's next check raises a new consent request;
// it saves even when nothing matched.
std::optional<std::string> PhoneLink::remove_device(std::string_view user_sub, std::string_view device_id) {
  std::lock_guard g(settings_mu_);
  std::string user(user_sub);
  auto next = settings_;
  if (auto p = next.phones.find(user); p != next.phones.end())
    std::erase_if(p->second, [&](const Phone& ph) { return ph.id == device_id; });
  if (auto d = next.denied.find(user); d != next.denied.end()) std::erase(d->second, device_id);
  if (auto err = phone_link::save(file_, next)) return err;
  settings_ = std::move(next);
  return std::nullopt;
}

}  // namespace engine_core::phone_link
