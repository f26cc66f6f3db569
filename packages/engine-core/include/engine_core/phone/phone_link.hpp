#pragma once
// The phone link's memory and gatekeeper: phone.json (the switch, this computer's link id
// and name, each account's paired and denied phones), the pairing requests waiting for the
// user, and the connection status the link task reports.
//
// Lock order: settings, then pending, then error; never the reverse.
#include <engine_core/host/events.hpp>
#include <io/notify.hpp>
#include <nlohmann/json.hpp>
#include <platform/clock.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::phone_link {

template <class T>
using Result = std::expected<T, std::string>;

// One paired phone.
struct Phone {
  std::string id;
  std::string name;
  std::uint64_t approved_at = 0;
  std::optional<std::uint64_t> last_used_at;
  bool operator==(const Phone&) const = default;
};

// The content of phone.json. Phones and denied devices are kept per account user id.
struct Settings {
  bool enabled = false;
  std::string link_id;
  std::optional<std::string> name;
  std::map<std::string, std::vector<Phone>> phones;
  std::map<std::string, std::vector<std::string>> denied;
  bool operator==(const Settings&) const = default;
};

// A pairing request waiting for the user; memory only. `user_sub` never leaves the engine.
struct PendingRequest {
  std::string request_id;
  std::string device_id;
  std::string device_name;
  std::string user_sub;
  std::uint64_t expires_at = 0;
};

// What one account sees of the link.
struct PhoneView {
  std::string name;
  std::vector<Phone> phones;
  std::vector<PendingRequest> pending;
  bool enabled = false;
  bool connected = false;
  std::optional<std::string> error;
};

enum class DeviceAccess { Allowed, Denied, Pending };

inline constexpr std::uint64_t kRequestLifetimeMs = 300'000;
// A paired phone's "lastUsedAt" is rewritten only when older than this.
inline constexpr std::uint64_t kLastUsedRefreshMs = 60'000;
inline constexpr std::size_t kMaxPending = 5;
inline constexpr std::size_t kMaxDeviceNameChars = 64;
// Far beyond any real phone.json; a bigger file is not read.
inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

// phone.json under the reading rules: "enabled" required, a key twice, a wrong type, a
// phone without a required member or text after the object is an error.
Result<Settings> parse_settings(std::string_view text);
// Two-space indent, members in file order, "name" and "lastUsedAt" written as null.
std::string settings_text(const Settings& settings);
// {"id","name","approvedAt","lastUsedAt"}, as in the file and in the routes' answers.
nlohmann::ordered_json phone_json(const Phone& phone);

// "link-" and 32 lower-case hexadecimal digits of a new version-4 UUID.
std::string new_link_id();

// Control characters (C0, DEL, C1) dropped, white space trimmed, at most 64 code points;
// "Phone" when nothing is left.
std::string clean_device_name(std::string_view raw);

// The stored name when there is one (even empty), else the host name when it holds more
// than white space, else "My computer".
std::string display_name(const std::optional<std::string>& stored, std::string_view host_name);

using Log = std::function<void(std::string_view)>;

// The settings of `file`. Missing: fresh settings. Present but unreadable: set aside as
// "<file>.bad" (so the next save cannot destroy it), noted in `log`, fresh settings. An
// empty link id is replaced by a new one, which is not written here.
Settings load(const std::filesystem::path& file, const Log& log);

// Writes the settings whole (tmp + rename), creating the folder first; the system's error
// text on failure.
std::optional<std::string> save(const std::filesystem::path& file, const Settings& settings);

// How a decision on a pairing request ended.
struct Decided {
  enum class Outcome { done, expired, save_failed };
  Outcome outcome = Outcome::done;
  std::string error;  // the save's error text
};

class PhoneLink {
 public:
  struct Options {
    std::filesystem::path file;                    // empty: <engine dir>/phone.json
    std::shared_ptr<const platform::Clock> clock;  // null: the system clock
    std::function<std::string()> host_name;        // null: the kernel's
    Log log;                                       // where a set-aside file is noted
  };

  // Loads the settings; no requests, no error, not connected.
  explicit PhoneLink(events::EventBus events, Options options = {});
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  // What the link task and the idle hold read, each under the settings lock.
  bool enabled() const;
  std::string link_id() const;
  std::string display_name() const;
  // The link task waits here; the switch wakes every waiter and keeps no permit.
  io::Notify& wake() { return wake_; }

  // Records the connection status; "phone.changed" only when the flag or the text changed.
  void set_status(bool connected, std::optional<std::string> error);

  // Whether this account's device may use the link. A new device gets a pairing request
  // ("phone.consent"); a paired one has its "lastUsedAt" refreshed at most once a minute.
  DeviceAccess check_device(std::string_view user_sub, std::string_view device_id,
                            std::string_view device_name);

  // Whether this account has at least one paired phone.
  bool has_paired_phones(std::string_view user_sub) const;

  // The snapshot for an account, or for nobody signed in (no phones, no requests).
  PhoneView view(const std::optional<std::string>& user_sub) const;

  // The Hub's changes. Each saves even when nothing changed; a failed save keeps the change
  // in memory and returns the error text.
  // Switching off drops every account's requests; a saved switch wakes the link task.
  std::optional<std::string> set_enabled(bool on);
  // Takes the request out first: a second answer finds it gone. Its own account's lists
  // change, whoever is signed in.
  Decided decide(std::string_view request_id, bool allow);
  // Takes the device off both of the account's lists; requests stay.
  std::optional<std::string> remove_device(std::string_view user_sub, std::string_view device_id);

 private:
  std::uint64_t now() const;

  events::EventBus events_;
  std::filesystem::path file_;
  std::shared_ptr<const platform::Clock> clock_;
  std::function<std::string()> host_name_;
  io::Notify wake_;
  mutable std::mutex settings_mu_;
  Settings settings_;
  mutable std::mutex pending_mu_;
  std::vector<PendingRequest> pending_;  // oldest first, every account's
  mutable std::mutex error_mu_;
  std::optional<std::string> error_;
  std::atomic<bool> connected_{false};
};

}  // namespace engine_core::phone_link
