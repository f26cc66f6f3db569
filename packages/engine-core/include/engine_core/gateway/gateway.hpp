#pragma once
// The connected-apps gateway's one shared object: its switch, server task, account,
// registry, grants, live tokens and the bookkeeping of running calls, under one blocking
// mutex that is never held across an await. Events go out after the mutex is released.
#include <engine_core/gateway/records.hpp>
#include <engine_core/gateway/registry.hpp>
#include <http/message.hpp>
#include <io/channel.hpp>
#include <io/rounds.hpp>
#include <io/task.hpp>
#include <platform/clock.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace engine_core::gateway {

inline constexpr std::uint16_t kDefaultPort = 48488;
// How long a connection request lives, from its creation.
inline constexpr std::int64_t kRequestLifetimeMs = 300'000;
// Connection requests for apps the registry does not list make it refresh at most this often,
// whatever the ids.
inline constexpr std::chrono::seconds kLookupSpacing{60};

// One message on a chat call's reply channel.
struct ChatReply {
  enum class Kind { Head, Chunk, Done, Error };
  Kind kind = Kind::Done;
  std::uint16_t status = 0;                 // Head
  std::optional<std::string> content_type;  // Head
  std::string bytes;                        // Chunk
  std::string message;                      // Error
  std::optional<std::string> code;          // Error

  static ChatReply head(std::uint16_t status, std::optional<std::string> content_type = std::nullopt);
  static ChatReply chunk(std::string bytes);
  static ChatReply done();
  static ChatReply error(std::string message, std::optional<std::string> code = std::nullopt);
};

using ReplyChannel = io::Channel<ChatReply>;
using ReplySender = ReplyChannel::Sender;
using ReplyReceiver = ReplyChannel::Receiver;

using Emit = std::function<void(std::string_view kind, nlohmann::json data)>;
using Log = std::function<void(std::string_view line)>;

// Starts the engine task that answers one chat call through the sender, on `ex` (the
// calling connection's); returns at once.
using ChatHook = std::function<io::Task(const boost::asio::any_io_executor& ex, std::string client_id,
                                        std::string app_name, nlohmann::json body, ReplySender reply)>;

struct ImageFailure {
  std::string code;
  std::string message;
};
// Makes one image; Base64 text or a failure.
using ImageHook = std::function<boost::asio::awaitable<std::expected<std::string, ImageFailure>>(
    std::string app_name, std::string prompt, std::uint32_t width, std::uint32_t height)>;

// The waits of the server; tests shorten them.
struct Timing {
  std::chrono::milliseconds bind_retry{std::chrono::seconds(10)};
  std::chrono::milliseconds first_reply{std::chrono::seconds(180)};
  std::chrono::milliseconds image_wait{std::chrono::seconds(600)};
  // A connection request for an app the registry does not list waits this long for a refresh.
  std::chrono::milliseconds lookup_wait{std::chrono::seconds(6)};
};

// A connection request waiting for the user's answer in the Hub; memory only.
struct PendingRequest {
  enum class State { waiting, allowed, denied };
  std::string client_id;
  std::vector<std::string> scopes;  // what its tokens will carry
  std::string code_challenge;
  std::string user_code;
  std::optional<std::string> origin;
  std::optional<platform::Clock::Steady> last_poll;  // the token endpoint's last answer to it
  std::int64_t created_at = 0;                       // Unix ms
  State state = State::waiting;
};

struct GrantView {
  std::string client_id;
  std::vector<std::string> scopes;
  std::int64_t allowed_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::uint32_t requests_today = 0;  // 0 unless the grant's day is today (UTC)
};

struct PendingView {
  std::string request_id;
  std::string client_id;
  // The shown registry's details of the app; none when it does not list it.
  std::optional<std::string> name, purpose, type, publisher, access, logo_hash;
  std::vector<std::string> scopes;
  std::string user_code;
  std::optional<std::string> origin;
  std::int64_t expires_at = 0;
};

// What the Hub sees of the gateway.
struct StateView {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = kDefaultPort;
  std::optional<std::string> error;
  std::optional<std::string> user_id;
  std::optional<Registry> registry;  // only the served account's
  std::optional<std::string> registry_error;
  std::vector<GrantView> grants;
  std::vector<PendingView> pending;
  std::vector<std::string> public_client_ids;
  bool signed_ = false;
};

// The state view as JSON, members in their fixed order, nulls written.
std::string state_json(const StateView& view);

struct GatewayState {
  bool enabled = false;
  bool running = false;
  std::optional<std::string> error;    // the server task's last failure
  std::optional<std::string> account;  // user id of the account the gateway serves
  std::optional<Registry> registry;
  std::optional<std::string> registry_error;
  Grants grants;
  // Raised by every change to `grants`; the file holds the highest version written.
  std::uint64_t grants_version = 0;
  bool counts_being_written = false;  // a write of the calls' counts is queued or under way
  std::map<std::string, AccessEntry> tokens;                           // by token hash
  std::map<std::string, std::deque<platform::Clock::Steady>> windows;  // accepted calls per client
  std::map<std::string, std::uint32_t> in_flight;                      // running calls per client
  std::map<std::string, PendingRequest> requests;                      // connection requests by id
  std::optional<platform::Clock::Steady> last_lookup;  // when an unlisted client id last made the registry refresh
  std::map<std::string, ReplySender> channels;                         // by request id
  std::map<std::string, io::Task> tasks;                               // relay tasks by request id
  std::optional<io::Task> server;

  // The Hub's view at `now` (Unix ms); changes nothing.
  StateView view(std::int64_t now) const;
};

class Gateway {
 public:
  struct Options {
    std::uint16_t port = kDefaultPort;
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();
    Timing timing;
    Log log;               // the engine log; nothing is logged without it
    std::string docs_url;  // the apps page of the maker's web portal
    // Whether anyone receives a kind now; unset, every kind counts as received.
    std::function<bool(std::string_view kind)> listened;
    // Runs the write of the calls' counts away from the calls; unset, on the blocking pool.
    std::function<void(std::function<void()> write)> count_writer;
  };

  // `dir` unset keeps everything in memory: no file is read or written.
  Gateway(std::optional<std::filesystem::path> dir, Emit emit, Options options);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Exclusive access to the state. A holder that failed does not keep others out.
  struct Locked {
    std::unique_lock<std::mutex> hold;
    GatewayState& state;
    GatewayState* operator->() const { return &state; }
  };
  Locked lock() { return Locked{std::unique_lock(mu_), state_}; }

  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  // grants.json's writes, one at a time and never older over newer; taken after the state's
  // lock, never before it.
  struct GrantsFile {
    std::mutex mu;
    std::atomic<std::uint64_t> written = 0;  // the version on disk; changed under `mu`
  };
  GrantsFile& grants_file() const { return grants_file_; }
  std::uint16_t port() const { return port_; }
  const platform::Clock& clock() const { return *clock_; }
  const Timing& timing() const { return timing_; }
  const std::string& docs_url() const { return docs_url_; }
  void queue_count_write(std::function<void()> write) const { count_writer_(std::move(write)); }
  std::int64_t now_ms() const;
  void emit(std::string_view kind, nlohmann::json data) const;
  // For events of every request: `build` runs only when someone receives `kind`.
  template <class Build>
  void emit_with(std::string_view kind, Build&& build) const {
    if (emit_ && (!listened_ || listened_(kind))) emit_(kind, build());
  }
  void log(std::string_view line) const;

  // Set-once hook slots: a filled slot keeps its hook.
  void set_chat_hook(ChatHook hook);
  void set_image_hook(ImageHook hook);
  std::shared_ptr<const ChatHook> chat_hook() const;
  std::shared_ptr<const ImageHook> image_hook() const;

  // Woken after every successful registry refresh; wakes only those waiting (or armed).
  io::Rounds& registry_refreshed() { return registry_refreshed_; }

  // The view, taken under the lock.
  StateView view();

 private:
  const std::optional<std::filesystem::path> dir_;
  const Emit emit_;
  const std::function<bool(std::string_view)> listened_;
  const std::uint16_t port_;
  const std::shared_ptr<const platform::Clock> clock_;
  const Timing timing_;
  const Log log_;
  const std::string docs_url_;
  const std::function<void(std::function<void()>)> count_writer_;
  std::mutex mu_;
  mutable GrantsFile grants_file_;
  GatewayState state_;
  mutable std::mutex hooks_mu_;
  std::shared_ptr<const ChatHook> chat_hook_;
  std::shared_ptr<const ImageHook> image_hook_;
  io::Rounds registry_refreshed_;
};

// Reads settings.json, grants.json and registry.json into the state (the caller holds
// the lock). A grants file that does not read is set aside as grants.json.bad, so the
// next save cannot destroy the refresh tokens it holds.
void load_files(const Gateway& gw, GatewayState& state);

// Stops the server task and forgets what lives only while the gateway runs.
void stop(GatewayState& state);

// Writes a change of `state.grants` to grants.json (through grants.tmp), flushed to the disk:
// a new or revoked grant, a rotated refresh token. Failures are ignored. Called with the lock
// held.
void save_grants(const Gateway& gw, GatewayState& state);
// Writes the calls' counts not on file yet, on the caller, after a count write under way; for
// the engine's stop, which would cut a queued one short. Unflushed; failures are ignored.
void flush_counts(Gateway& gw);
// Writes settings.json (through settings.tmp). Nothing, or what failed.
std::optional<std::string> save_settings(const Gateway& gw, bool enabled);

void set_registry_error(Gateway& gw, std::string message);

// Installs a verified registry downloaded for the served account: drops the tokens and
// requests of apps it no longer lists (grants stay), writes registry.json (through
// registry.tmp, failures ignored), wakes the waiters and announces "gateway.changed".
// Fails, changing nothing, when the registry belongs to another account.
Result<void> install_registry(Gateway& gw, const SignedRegistry& file, Registry registry);

// The ids the registry download asks about: sorted, each once, the first 50.
std::vector<std::string> public_ids(std::vector<std::string> ids);
// GET {backend}/apps/registry, with "?public=" and the ids joined by "," when there are any;
// each id percent-encoded so that none can change the query's structure.
std::string registry_url(std::string_view backend, const std::vector<std::string>& ids);

// The gateway's error answer: {"error":{"code","message","type"}}, the type from the status.
http::Response api_error(unsigned status, std::string_view code, std::string message);

// The registry the caller may use now (signed in, this account's, not expired), or a 503.
std::expected<const Registry*, http::Response> check_registry(const Gateway& gw, const GatewayState& state);

// Whether `origin` may call as `app`: nothing when accepted, else the 403 answer.
std::optional<http::Response> check_origin(const RegistryApp& app, const std::optional<std::string>& origin);

struct BearerOk {
  RegistryApp app;
  RegistryLimits limits;
};

// The whole access check of an API call; an accepted call counts toward the app's rate
// window and daily use. The count reaches grants.json through the count writer, which holds
// the gateway until it is done; the call never waits for it.
std::expected<BearerOk, http::Response> check_bearer(const std::shared_ptr<Gateway>& gw,
                                                     const http::Headers& headers,
                                                     const std::optional<std::string>& origin,
                                                     std::optional<std::string_view> scope);

// Held by a running chat or image call. Releasing it (exactly once, however the call ends)
// removes the call's channel and relay handle and lowers the app's count; a call not
// marked finished also has its relay aborted and "gateway.cancel" published.
class CallGuard {
 public:
  CallGuard(std::shared_ptr<Gateway> gw, std::string request_id, std::string client_id);
  CallGuard(CallGuard&& o) noexcept;
  CallGuard& operator=(CallGuard&&) = delete;
  CallGuard(const CallGuard&) = delete;
  ~CallGuard();

  const std::string& request_id() const { return request_id_; }
  const std::string& client_id() const { return client_id_; }
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  std::shared_ptr<Gateway> gw_;
  std::string request_id_;
  std::string client_id_;
  bool finished_ = false;
};

struct OpenCall {
  CallGuard guard;
  ReplySender sender;
  ReplyReceiver receiver;
};

// Opens a call under the app's concurrency limit (chat and images counted together).
std::expected<OpenCall, http::Response> open_call(const std::shared_ptr<Gateway>& gw,
                                                  const std::string& client_id, std::uint32_t limit);

// Visible ASCII, tab allowed: what a header value must be made of to be looked at.
bool visible_ascii(std::string_view s);

// The pixel size of an image request's `size`: nothing when it must be refused.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::optional<std::string>& size);

}  // namespace engine_core::gateway
