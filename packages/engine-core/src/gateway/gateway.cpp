/*
 * Keeps the gateway's persistent state and the checks its endpoints share, with GatewayState read
 * and changed only under gw.lock(). load_files restores settings, grants and the verified registry
 * from the gateway directory. Grant changes are written as numbered versions so an older snapshot
 * never overwrites a newer one, and per-call counts are written lazily by one queued writer at a
 * time. check_bearer validates an access token against the registry, grants, origin, scope and a
 * per-client minute window. open_call reserves a concurrency slot that its CallGuard gives back.
 */
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/encode.hpp>
#include <engine_core/gateway/gateway.hpp>
#include <io/runtime.hpp>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace engine_core::gateway {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Largest file load_files reads for settings, grants and the registry.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kMaxGrantsBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxRegistryBytes = 4 * 1024 * 1024;
// Length of the sliding window behind each client's requests-per-minute limit in
// check_bearer_locked.
constexpr auto kRateWindow = std::chrono::seconds(60);

// Maps a status to the type in api_error bodies. Example: 400 or 422 give invalid_request_error,
// and 503 gives api_error.
std::string_view error_type(unsigned status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// Strips only spaces and tabs from both ends; used on the token after "Bearer ".
std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "app-" and a version-4 UUID in lower-case hyphenated form.
std::string request_id() {
  auto b = random::uuid_v4_bytes();
  // Two hex digits per byte; the slices 8, 4, 4, 4 and the rest give the hyphenated layout.
  auto h = random::hex(b.data(), b.size());
  return fmt::format("app-{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// A grants file that cannot be read would be overwritten by the next save, and every
// connected app would lose its refresh tokens: keep it aside for the user instead.
void set_aside_grants(const Gateway& gw, const fs::path& file) {
  fs::path kept_as;
  // On success kept_as names where the file went; on failure the file stays where it is.
  if (auto err = files::set_aside_bad(file, &kept_as))
    gw.log(fmt::format(
        "gateway: grants.json could not be read and could not be set aside ({}); it is kept as it is "
        "and no grant is saved until it can be",
        *err));
  else
    gw.log(fmt::format(
        "gateway: grants.json could not be read; it was kept as {} and the apps must be connected again",
        kept_as.filename().string()));
}

}  // namespace

// Named constructors for each kind of reply set only that kind's fields; done is a
// default-constructed reply.
ChatReply ChatReply::head(std::uint16_t status, std::optional<std::string> content_type) {
  ChatReply r;
  r.kind = Kind::Head;
  r.status = status;
  r.content_type = std::move(content_type);
  return r;
}
ChatReply ChatReply::chunk(std::string bytes) {
  ChatReply r;
  r.kind = Kind::Chunk;
  r.bytes = std::move(bytes);
  return r;
}
ChatReply ChatReply::done() { return ChatReply{}; }
ChatReply ChatReply::error(std::string message, std::optional<std::string> code) {
  ChatReply r;
  r.kind = Kind::Error;
  r.message = std::move(message);
  r.code = std::move(code);
  return r;
}

// A missing clock defaults to the system clock. A missing count writer defaults to one that posts
// each job onto the blocking I/O pool, so count writes leave the caller's thread.
Gateway::Gateway(std::optional<fs::path> dir, Emit emit, Options options)
    : dir_(std::move(dir)),
      emit_(std::move(emit)),
      listened_(std::move(options.listened)),
      port_(options.port),
      clock_(options.clock ? std::move(options.clock) : platform::system_clock()),
      timing_(options.timing),
      log_(std::move(options.log)),
      docs_url_(std::move(options.docs_url)),
      count_writer_(options.count_writer ? std::move(options.count_writer) : [](std::function<void()> write) {
        boost::asio::post(io::blocking_pool(), std::move(write));
      }) {}

// Wall-clock milliseconds from the injected clock, used for every expiry; rate windows and poll
// spacing use steady_now instead.
std::int64_t Gateway::now_ms() const {
  return static_cast<std::int64_t>(platform::unix_ms(clock_->wall_now()));
}

// Both callbacks are optional; an empty one drops the event or line.
void Gateway::emit(std::string_view kind, json data) const {
  if (emit_) emit_(kind, std::move(data));
}

void Gateway::log(std::string_view line) const {
  if (log_) log_(line);
}

// The first hook set stays and later calls are ignored. The getters hand out a shared_ptr copy
// taken under hooks_mu_, which stays valid as long as the caller holds it.
void Gateway::set_chat_hook(ChatHook hook) {
  std::lock_guard g(hooks_mu_);
  if (!chat_hook_) chat_hook_ = std::make_shared<const ChatHook>(std::move(hook));
}

void Gateway::set_image_hook(ImageHook hook) {
  std::lock_guard g(hooks_mu_);
  if (!image_hook_) image_hook_ = std::make_shared<const ImageHook>(std::move(hook));
}

std::shared_ptr<const ChatHook> Gateway::chat_hook() const {
  std::lock_guard g(hooks_mu_);
  return chat_hook_;
}

std::shared_ptr<const ImageHook> Gateway::image_hook() const {
  std::lock_guard g(hooks_mu_);
  return image_hook_;
}

// Does nothing without a directory, and settings that are missing or unparsable leave the gateway
// disabled. A missing grants file means no grants, while one that fails to read or parse is set
// aside. The registry is taken only when it parses, a key is available and verify_registry accepts
// it; otherwise state.registry keeps its value.
void load_files(const Gateway& gw, GatewayState& state) {
  if (!gw.dir()) return;
  const auto& dir = *gw.dir();

  auto settings = files::read_regular(dir / "settings.json", kMaxSettingsBytes);
  auto enabled = settings ? parse_settings(*settings) : Result<bool>(std::unexpected(std::string()));
  state.enabled = enabled.value_or(false);

  auto grants_path = dir / "grants.json";
  std::error_code ec;
  // symlink_status looks at a link itself, not its target, so anything at the path, even a broken
  // link, counts as present.
  if (fs::exists(fs::symlink_status(grants_path, ec))) {
    auto text = files::read_regular(grants_path, kMaxGrantsBytes);
    auto grants = text ? parse_grants(*text) : Result<Grants>(std::unexpected(std::string()));
    if (grants)
      state.grants = std::move(*grants);
    else
      set_aside_grants(gw, grants_path);
  }

  auto text = files::read_regular(dir / "registry.json", kMaxRegistryBytes);
  auto file = text ? parse_signed_registry(*text) : Result<SignedRegistry>(std::unexpected(std::string()));
  auto key = registry_key();
  if (file && key)
    if (auto registry = verify_registry(*file, *key)) state.registry = std::move(*registry);
}

// Aborts the server and every relay task and drops open requests, access tokens and reply
// channels. Grants, with their refresh tokens, and the registry stay.
void stop(GatewayState& state) {
  // exchange empties the field before abort runs, so the state never holds the aborted server.
  if (auto server = std::exchange(state.server, std::nullopt)) server->abort();
  state.running = false;
  state.error.reset();
  state.requests.clear();
  state.tokens.clear();
  state.channels.clear();
  for (auto& [id, task] : state.tasks) task.abort();
  state.tasks.clear();
}

namespace {
// Nothing, or what failed.
std::optional<std::string> save_file(const Gateway& gw, std::string_view name, std::string_view tmp_name,
                                     std::string_view text, files::Sync sync = files::Sync::yes) {
  if (!gw.dir()) return std::nullopt;
  const auto& dir = *gw.dir();
  auto failed = files::create_dirs(dir);
  if (!failed) failed = files::write_atomic_via(dir / name, dir / tmp_name, text, 0600, sync);
  if (failed) return fmt::format("Could not save {}: {}", name, *failed);
  return std::nullopt;
}
}  // namespace

namespace {
// Writes `text` as version `version` of grants.json unless a later one is there already.
void write_grants(const Gateway& gw, std::string_view text, std::uint64_t version, files::Sync sync) {
  auto& file = gw.grants_file();
  // file.mu serializes writers, and the version check makes a late older snapshot a no-op.
  // Example: if save_grants wrote version 8 while the count writer held 7, the 7 is dropped.
  std::lock_guard hold(file.mu);
  if (version <= file.written) return;
  // The next change writes them all again.
  if (save_file(gw, "grants.json", "grants.tmp", text, sync)) return;
  // written advances only after a successful save, so unwritten() still finds a failed version
  // pending.
  file.written = version;
}

// A snapshot of the grants text and the version it represents, taken under the state lock and
// written after it is released.
struct Unwritten {
  std::uint64_t version = 0;
  std::string text;
};

// The grants as they are now, unless the file holds them already. With the state's lock held.
std::optional<Unwritten> unwritten(const Gateway& gw, const GatewayState& state) {
  if (state.grants_version <= gw.grants_file().written) return std::nullopt;
  // Serializing with the lock held makes the text match grants_version exactly.
  return Unwritten{state.grants_version, grants_text(state.grants)};
}

// The count writer's job: writes the latest grants until nothing newer is left, then lowers
// the flag; the calls counted meanwhile ride on its next write. Only a call's count is at
// stake, so the writes are not flushed.
void write_counts(Gateway& gw) noexcept {
  try {
    // Each pass snapshots under the lock and writes without it. The flag is lowered in the same
    // locked section that finds nothing newer, so a call counted after that queues a new writer.
    for (;;) {
      std::optional<Unwritten> next;
      {
        auto locked = gw.lock();
        next = unwritten(gw, locked.state);
        if (!next) {
          locked->counts_being_written = false;
          return;
        }
      }
      write_grants(gw, next->text, next->version, files::Sync::no);
    }
  } catch (...) {
    // Nobody to tell on the writer: a failed count write is ignored like any other, but the
    // flag must come down, or no count would be written again.
    try {
      gw.lock()->counts_being_written = false;
    } catch (...) {
    }
  }
}

// Hands the counts' write to the count writer, which keeps the gateway alive until it is done.
void queue_count_write(const std::shared_ptr<Gateway>& gw) {
  try {
    gw->queue_count_write([gw] { write_counts(*gw); });
  } catch (...) {
    // Not queued: the next accepted call queues it, with this call's count.
    gw->lock()->counts_being_written = false;
  }
}
}  // namespace

// Bumps the version and writes synchronously while the caller holds the state lock, so the grant
// is on disk before the change is reported; an older snapshot held by the count writer is then
// dropped in write_grants.
void save_grants(const Gateway& gw, GatewayState& state) {
  write_grants(gw, grants_text(state.grants), ++state.grants_version, files::Sync::yes);
}

// Writes pending counts now on the caller's thread, unflushed, and leaves counts_being_written
// alone; a queued writer that then finds nothing newer just lowers the flag.
void flush_counts(Gateway& gw) {
  std::optional<Unwritten> next;
  {
    auto locked = gw.lock();
    next = unwritten(gw, locked.state);
  }
  if (next) write_grants(gw, next->text, next->version, files::Sync::no);
}

std::optional<std::string> save_settings(const Gateway& gw, bool enabled) {
  return save_file(gw, "settings.json", "settings.tmp", settings_text(enabled));
}

// Recorded under the lock; install_registry clears it.
void set_registry_error(Gateway& gw, std::string message) { gw.lock()->registry_error = std::move(message); }

// Refuses the registry when nobody is signed in or it belongs to another account. Otherwise it
// drops access tokens and pending requests of apps it no longer lists, keeps the grants, installs
// it and stores the signed file. After the lock is released, it wakes every waiter on
// registry_refreshed, ending request_connection's lookup waits, then emits gateway.changed.
Result<void> install_registry(Gateway& gw, const SignedRegistry& file, Registry registry) {
  {
    auto locked = gw.lock();
    auto& state = locked.state;
    if (!state.account || registry.user_id != *state.account)
      return std::unexpected(std::string("The app registry belongs to another account."));
    auto listed = [&](const std::string& client_id) { return registry.find_app(client_id) != nullptr; };
    std::erase_if(state.tokens, [&](const auto& e) { return !listed(e.second.client_id); });
    std::erase_if(state.requests, [&](const auto& e) { return !listed(e.second.client_id); });
    state.registry = std::move(registry);
    state.registry_error.reset();
    if (gw.dir()) {
      const auto& dir = *gw.dir();
      // Not written is not lost: the registry serves from memory until the engine stops.
      if (!files::create_dirs(dir))
        files::write_atomic_via(dir / "registry.json", dir / "registry.tmp", signed_registry_text(file));
    }
  }
  gw.registry_refreshed().wake_all();
  gw.emit("gateway.changed", json::object());
  return {};
}

// Sorted, deduplicated and cut to the 50 smallest. Example: {b, a, b} gives {a, b}.
std::vector<std::string> public_ids(std::vector<std::string> ids) {
  constexpr std::size_t kMostIds = 50;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMostIds) ids.resize(kMostIds);
  return ids;
}

// Each id is percent-encoded and joined with commas. Example: ids {a, b} give backend +
// "/apps/registry?public=a,b", and no ids give no query.
std::string registry_url(std::string_view backend, const std::vector<std::string>& ids) {
  std::string url = std::string(backend) + "/apps/registry";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    url += i == 0 ? "?public=" : ",";
    url += text::percent_encode(ids[i]);
  }
  return url;
}

// Accepts tab and bytes 0x20 to 0x7e; any other control or non-ASCII byte fails.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

http::Response api_error(unsigned status, std::string_view code, std::string message) {
  // Shape {"error": {code, message, type}}, with the type from error_type; invalid UTF-8 in the
  // message is replaced rather than thrown on.
  json body{{"error", {{"code", code}, {"message", std::move(message)}, {"type", error_type(status)}}}};
  return http::Response::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Checks in order that an account is signed in, that the registry belongs to it and that it has
// not expired by wall-clock time. The returned pointer points into state and is usable only while
// the caller holds the lock.
std::expected<const Registry*, http::Response> check_registry(const Gateway& gw, const GatewayState& state) {
  if (!state.account)
    return std::unexpected(api_error(503, "not_signed_in", "Sign in to Zorvelle Hub to let apps connect."));
  if (!state.registry || state.registry->user_id != *state.account)
    return std::unexpected(
        api_error(503, "registry_unavailable",
                  "Zorvelle could not load your app list yet. Check the connection and try again."));
  if (state.registry->expires_at < gw.now_ms())
    return std::unexpected(
        api_error(503, "registry_expired", "Zorvelle needs to go online to refresh your app list."));
  return &*state.registry;
}

// A call with an Origin must match one of the app's origins exactly. A call without one is refused
// for a web app and let through for every other type.
std::optional<http::Response> check_origin(const RegistryApp& app, const std::optional<std::string>& origin) {
  if (origin) {
    for (const auto& o : app.origins)
      if (o == *origin) return std::nullopt;
    return api_error(
        403, "origin_not_allowed",
        fmt::format("{} is not an allowed origin for {}. Add it on the app page in your Zorvelle account.",
                    *origin, app.name));
  }
  if (app.type == "web")
    return api_error(403, "origin_not_allowed",
                     "A web app must call Zorvelle from the browser, from one of its allowed origins.");
  return std::nullopt;
}

namespace {
// The check of a well-formed token's hash, with the lock held; `write` says whether this
// caller now queues the write of the calls' counts.
std::expected<BearerOk, http::Response> check_bearer_locked(Gateway& gw, GatewayState& state, bool& write,
                                                            const std::string& hash,
                                                            const std::optional<std::string>& origin,
                                                            std::optional<std::string_view> scope) {
  // Checks in order: usable registry, known hash, not expired, same user as the registry, app
  // still listed, origin, grant not revoked, scope and rate window. Only a call that passes all of
  // them is counted.
  auto registry = check_registry(gw, state);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const Registry& reg = **registry;
  auto now = gw.now_ms();
  auto not_valid = [] { return api_error(401, "invalid_token", "The access token is not valid."); };
  auto entry = state.tokens.find(hash);
  if (entry == state.tokens.end()) return std::unexpected(not_valid());
  const AccessEntry& token = entry->second;
  if (token.expires_at <= now)
    return std::unexpected(
        api_error(401, "invalid_token", "The access token expired. Use the refresh token."));
  if (token.user_id != reg.user_id) return std::unexpected(not_valid());
  const RegistryApp* app = reg.find_app(token.client_id);
  if (!app)
    return std::unexpected(
        api_error(403, "app_not_approved", "This app is not approved for your Zorvelle account right now."));
  if (auto refused = check_origin(*app, origin)) return std::unexpected(std::move(*refused));
  auto user = state.grants.find(reg.user_id);
  if (user == state.grants.end() || !user->second.contains(token.client_id))
    return std::unexpected(
        api_error(401, "consent_required", "Access was revoked in Zorvelle. Connect the app again."));
  Grant& grant = user->second.at(token.client_id);

  // With a scope named, the token must hold it and the app must still be registered for it;
  // without one, any token scope the app still has is enough.
  bool scoped = false;
  for (const auto& s : token.scopes) {
    bool listed = std::find(app->scopes.begin(), app->scopes.end(), s) != app->scopes.end();
    if (listed && (!scope || s == *scope)) {
      scoped = true;
      break;
    }
  }
  if (!scoped)
    return std::unexpected(
        api_error(403, "scope_not_allowed",
                  fmt::format("{} is not allowed to use {}.", app->name,
                              scope ? std::string(*scope) : std::string("this endpoint"))));

  auto steady = gw.clock().steady_now();
  auto& window = state.windows[token.client_id];
  while (!window.empty() && window.front() < steady - kRateWindow) window.pop_front();
  if (window.size() >= reg.limits.requests_per_minute)
    return std::unexpected(api_error(
        429, "rate_limited", fmt::format("At most {} requests a minute.", reg.limits.requests_per_minute)));
  window.push_back(steady);

  // Bumping grants_version makes the new count pending. write turns true only for the caller that
  // raises counts_being_written, and never without a directory.
  count_request(grant, now);
  ++state.grants_version;
  write = gw.dir() && !std::exchange(state.counts_being_written, true);
  return BearerOk{*app, reg.limits};
}
}  // namespace

std::expected<BearerOk, http::Response> check_bearer(const std::shared_ptr<Gateway>& gw,
                                                     const http::Headers& headers,
                                                     const std::optional<std::string>& origin,
                                                     std::optional<std::string_view> scope) {
  // The header must be visible ASCII and start with "Bearer " or "bearer "; the rest, trimmed, is
  // hashed and looked up.
  auto value = headers.get("authorization");
  if (!value || !visible_ascii(*value) || value->size() < 7 ||
      !(value->starts_with("Bearer ") || value->starts_with("bearer ")))
    return std::unexpected(
        api_error(401, "invalid_token",
                  "Send the access token as \"Authorization: Bearer ...\". Get one with /auth/request."));
  auto hash = token_hash(trim_blanks(value->substr(7)));
  bool write = false;
  // The lock guard is a temporary that ends with this statement, so the lock is free before
  // queue_count_write, whose failure path locks again.
  auto ok = check_bearer_locked(*gw, gw->lock().state, write, hash, origin, scope);
  if (write) queue_count_write(gw);
  return ok;
}

CallGuard::CallGuard(std::shared_ptr<Gateway> gw, std::string request_id, std::string client_id)
    : gw_(std::move(gw)), request_id_(std::move(request_id)), client_id_(std::move(client_id)) {}

// Moving takes gw_ and leaves the source's empty, so only the moved-to guard releases the call.
CallGuard::CallGuard(CallGuard&& o) noexcept
    : gw_(std::move(o.gw_)),
      request_id_(std::move(o.request_id_)),
      client_id_(std::move(o.client_id_)),
      finished_(o.finished_) {}

// Removes the call's reply channel and relay task and frees the client's in_flight slot under one
// lock; the moved-out sender and task are destroyed after it. Unless finished_ is set, the relay
// is aborted and gateway.cancel is emitted.
CallGuard::~CallGuard() {
  if (!gw_) return;
  std::optional<io::Task> relay;
  ReplySender sender;
  {
    auto locked = gw_->lock();
    auto& state = locked.state;
    if (auto it = state.channels.find(request_id_); it != state.channels.end()) {
      sender = std::move(it->second);
      state.channels.erase(it);
    }
    if (auto it = state.tasks.find(request_id_); it != state.tasks.end()) {
      relay = std::move(it->second);
      state.tasks.erase(it);
    }
    // The count never drops below zero, even if the slot was already freed.
    if (auto it = state.in_flight.find(client_id_); it != state.in_flight.end() && it->second > 0)
      --it->second;
  }
  if (finished_) return;
  if (relay) relay->abort();
  try {
    gw_->emit("gateway.cancel", json{{"requestId", request_id_}});
  } catch (...) {
    // A release never throws; the event is lost at worst.
  }
}

// The id is drawn before locking, so a random-source failure needs no cleanup. Example: with limit
// 2 and two calls of this client open, a third gets 429; otherwise the slot and channel are taken
// and the returned CallGuard gives them back.
std::expected<OpenCall, http::Response> open_call(const std::shared_ptr<Gateway>& gw,
                                                  const std::string& client_id, std::uint32_t limit) {
  std::string id;
  try {
    id = request_id();
  } catch (const std::exception&) {
    return std::unexpected(
        api_error(500, "engine_error", "Zorvelle could not start the request. Try again."));
  }
  auto [sender, receiver] = ReplyChannel::make();
  {
    auto locked = gw->lock();
    auto& count = locked->in_flight[client_id];
    if (count >= limit)
      return std::unexpected(
          api_error(429, "rate_limited",
                    fmt::format("At most {} request{} at the same time.", limit, limit == 1 ? "" : "s")));
    ++count;
    // The state keeps a copy of the sender under the id, and the caller gets the other.
    locked->channels.insert_or_assign(id, sender);
  }
  return OpenCall{CallGuard(gw, id, client_id), std::move(sender), std::move(receiver)};
}

namespace {
// Parses one side of a size: trimmed, an optional plus, decimal digits only, rejected as soon as
// it passes 32 bits, then kept only from 64 to 4096. Example: " +512" gives 512, while "63" and
// "5000" give nothing.
std::optional<std::uint32_t> side(std::string_view s) {
  s = text::trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v < 64 || v > 4096) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Clamps to 256 to 1536 and rounds down to a multiple of 16. Example: 1000 gives 992, and 100
// gives 256.
std::uint32_t fit(std::uint64_t v) {
  v = std::clamp<std::uint64_t>(v, 256, 1536);
  return static_cast<std::uint32_t>(v / 16 * 16);
}
}  // namespace

// Missing, blank or "auto" gives 1024x1024. Otherwise the size splits at the first lower-case x,
// and one bad side fails it. Example: "4096x2048" scales by 1536/4096 to 1536x768, and "1000x700"
// needs no scaling and fits to 992x688.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::optional<std::string>& size) {
  if (!size || text::trim(*size).empty() || *size == "auto")
    return std::pair<std::uint32_t, std::uint32_t>(1024, 1024);
  auto x = size->find('x');
  if (x == std::string::npos) return std::nullopt;
  auto w = side(std::string_view(*size).substr(0, x));
  auto h = side(std::string_view(*size).substr(x + 1));
  if (!w || !h) return std::nullopt;
  // scale = min(1536 / max(W, H), 1), truncated: exact in integers.
  std::uint64_t longest = std::max(*w, *h);
  auto scaled = [&](std::uint64_t v) { return longest > 1536 ? v * 1536 / longest : v; };
  return std::pair<std::uint32_t, std::uint32_t>(fit(scaled(*w)), fit(scaled(*h)));
}

}  // namespace engine_core::gateway
