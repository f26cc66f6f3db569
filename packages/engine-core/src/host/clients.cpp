#include <http/json.hpp>
#include <engine_core/host/clients.hpp>
#include <platform/file_write.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/time.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::clients {

namespace fs = std::filesystem;

bool valid_app_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; });
}

std::string new_secret() { return "zor_eng_" + random::uuid_v4_hex() + random::uuid_v4_hex(); }

std::string to_file_text(const Client& c) {
  nlohmann::ordered_json j;
  j["app"] = c.app;
  j["secret"] = c.secret;
  j["createdAt"] = c.createdAt;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Client> parse_client(std::string_view text) {
  auto j = http::parse_json(text);
  if (!j.is_object()) return std::nullopt;
  auto app = j.find("app");
  auto secret = j.find("secret");
  auto created = j.find("createdAt");
  if (app == j.end() || !app->is_string() || secret == j.end() || !secret->is_string() ||
      created == j.end() || !created->is_number_unsigned())
    return std::nullopt;
  return Client{app->get<std::string>(), secret->get<std::string>(), created->get<std::uint64_t>()};
}

namespace {

// A client file holds an app id, a secret and a time.
constexpr std::size_t kMaxClientFileBytes = 64 * 1024;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// "<app>.json" for a valid app id: the app id.
std::optional<std::string> app_of_file(const std::string& name) {
  if (!name.ends_with(".json")) return std::nullopt;
  auto app = name.substr(0, name.size() - 5);
  if (!valid_app_id(app)) return std::nullopt;
  return app;
}

// "<app>.json.<anything>.tmp" and the older "<app>.json.tmp".
bool is_client_tmp(const std::string& name) {
  if (!name.ends_with(".tmp")) return false;
  auto dot = name.find(".json.");
  return dot != std::string::npos && valid_app_id(std::string_view(name).substr(0, dot));
}

}  // namespace

Clients::Clients(fs::path folder) : folder_(std::move(folder)) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Watched before the first read, so a change during it is seen.
  if (inotify_ >= 0) watch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kWatchMask);
  reload();
}

Clients::~Clients() {
  if (inotify_ >= 0) ::close(inotify_);
}

void Clients::drain_locked() {
  if (inotify_ < 0) {
    // Without a watch every look counts as a change: correct, only slower.
    ++changes_;
    return;
  }
  if (watch_ < 0) {
    watch_ = ::inotify_add_watch(inotify_, folder_.c_str(), kWatchMask);
    bool known;
    {
      std::lock_guard g(mu_);
      known = !by_secret_.empty();
    }
    // A folder that appeared since (or that went away while clients were known) has news.
    if (watch_ >= 0 || known) ++changes_;
    return;
  }
  alignas(inotify_event) char buf[4096];
  for (;;) {
    auto n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    ++changes_;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // The folder itself went away: watch it again once it is back.
      if (ev->mask & IN_IGNORED) watch_ = -1;
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

bool Clients::changed() {
  std::lock_guard w(watch_mu_);
  drain_locked();
  return changes_ > loaded_;
}

void Clients::refresh() {
  if (!changed()) return;
  reload();
}

void Clients::reload() {
  std::lock_guard r(reload_mu_);
  std::uint64_t start;
  {
    std::lock_guard w(watch_mu_);
    drain_locked();
    // Another caller's reload covered every change seen so far.
    start = changes_;
  }
  std::unordered_map<std::string, Client> fresh;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (is_client_tmp(name)) {
      // Left by a registration that never finished; one still running keeps it locked.
      files::remove_if_abandoned(it->path());
      continue;
    }
    // Only "<app>.json" naming the app it holds: revoking an app removes that file, so
    // any other file would keep a secret alive that nobody can revoke.
    auto app = app_of_file(name);
    if (!app) continue;
    auto text = files::read_regular(it->path(), kMaxClientFileBytes);
    if (!text) continue;
    auto c = parse_client(*text);
    if (!c || c->app != *app) continue;
    auto key = c->secret;
    fresh.insert_or_assign(std::move(key), std::move(*c));
  }
  {
    std::lock_guard g(mu_);
    by_secret_.swap(fresh);
  }
  std::lock_guard w(watch_mu_);
  loaded_ = std::max(loaded_, start);
}

std::optional<std::string> Clients::verify(std::string_view secret) const {
  std::lock_guard g(mu_);
  auto it = by_secret_.find(std::string(secret));
  if (it == by_secret_.end()) return std::nullopt;
  return it->second.app;
}

std::optional<std::string> Clients::find_app_locked(std::string_view app) const {
  for (const auto& [secret, c] : by_secret_)
    if (c.app == app) return secret;
  return std::nullopt;
}

std::optional<std::string> Clients::secret_of(std::string_view app) const {
  if (!valid_app_id(app)) return std::nullopt;
  std::lock_guard g(mu_);
  return find_app_locked(app);
}

std::expected<Client, std::string> Clients::register_app(std::string_view app, bool rotate) {
  if (!valid_app_id(app)) return std::unexpected("Invalid app id: " + std::string(app));
  if (auto err = files::create_dirs(folder_, 0700))
    return std::unexpected("Could not create the clients folder: " + *err);
  // Secrets live here: keep the folder to its owner, also one made by an older version.
  ::chmod(folder_.c_str(), 0700);
  auto file = folder_ / (std::string(app) + ".json");
  if (!rotate) {
    if (auto text = files::read_regular(file, kMaxClientFileBytes))
      if (auto existing = parse_client(*text); existing && existing->app == app) return *existing;
  }
  Client c{std::string(app), new_secret(), now_ms()};
  // Another registration of the same app may run at the same time (another process).
  if (auto err = files::write_atomic_shared(file, to_file_text(c), 0600))
    return std::unexpected("Could not write the client file: " + *err);
  reload();
  return c;
}

bool Clients::revoke(std::string_view app) {
  if (!valid_app_id(app)) return false;
  // Another name of the file keeps the secret: the engine goes on counting it as its own.
  bool removed = platform::file_write::remove_name(folder_ / (std::string(app) + ".json")) == 0;
  reload();
  return removed;
}

std::vector<Client> Clients::list() const {
  std::vector<Client> out;
  {
    std::lock_guard g(mu_);
    out.reserve(by_secret_.size());
    for (const auto& [_, c] : by_secret_) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const Client& a, const Client& b) { return a.app < b.app; });
  return out;
}

std::string ping_proof(std::string_view secret, std::string_view nonce) {
  std::string message = "zorvelle-engine-ping:";
  message += nonce;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return random::hex(out, len);
}

}  // namespace engine_core::clients
