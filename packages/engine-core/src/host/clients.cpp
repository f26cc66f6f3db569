#include <http/json.hpp>
#include <engine_core/host/clients.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/random.hpp>
#include <engine_core/common/time.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <sys/stat.h>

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

Clients::Clients(fs::path folder) : folder_(std::move(folder)) { reload(); }

void Clients::reload() {
  std::unordered_map<std::string, Client> fresh;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    auto text = files::read_text(it->path());
    if (!text) continue;
    if (auto c = parse_client(*text)) {
      auto key = c->secret;
      fresh.insert_or_assign(std::move(key), std::move(*c));
    }
  }
  std::lock_guard g(mu_);
  by_secret_.swap(fresh);
}

std::optional<std::string> Clients::verify(std::string_view secret) {
  auto lookup = [&]() -> std::optional<std::string> {
    std::lock_guard g(mu_);
    auto it = by_secret_.find(std::string(secret));
    if (it == by_secret_.end()) return std::nullopt;
    return it->second.app;
  };
  if (auto app = lookup()) return app;
  reload();
  return lookup();
}

std::optional<std::string> Clients::find_app_locked(std::string_view app) const {
  for (const auto& [secret, c] : by_secret_)
    if (c.app == app) return secret;
  return std::nullopt;
}

std::optional<std::string> Clients::secret_of(std::string_view app) {
  if (!valid_app_id(app)) return std::nullopt;
  {
    std::lock_guard g(mu_);
    if (auto s = find_app_locked(app)) return s;
  }
  reload();
  std::lock_guard g(mu_);
  return find_app_locked(app);
}

std::expected<Client, std::string> Clients::register_app(std::string_view app, bool rotate) {
  if (!valid_app_id(app)) return std::unexpected("Invalid app id: " + std::string(app));
  if (auto err = files::create_dirs(folder_))
    return std::unexpected("Could not create the clients folder: " + *err);
  // Secrets live here: keep the folder to its owner.
  ::chmod(folder_.c_str(), 0700);
  auto file = folder_ / (std::string(app) + ".json");
  if (!rotate) {
    if (auto text = files::read_text(file))
      if (auto existing = parse_client(*text)) return *existing;
  }
  Client c{std::string(app), new_secret(), now_ms()};
  if (auto err = files::write_atomic(file, to_file_text(c), 0600))
    return std::unexpected("Could not write the client file: " + *err);
  reload();
  return c;
}

bool Clients::revoke(std::string_view app) {
  if (!valid_app_id(app)) return false;
  std::error_code ec;
  bool removed = fs::remove(folder_ / (std::string(app) + ".json"), ec);
  reload();
  return removed && !ec;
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
