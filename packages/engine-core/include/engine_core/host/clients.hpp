#pragma once
// Registry of the local client apps and their secrets, one file per app. The disk is
// the authority: a miss re-reads the folder, so a secret registered by another
// process verifies on first use.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine_core::clients {

struct Client {
  std::string app;
  std::string secret;
  std::uint64_t createdAt = 0;
};

// 1 to 32 characters of ASCII digits, lower-case letters and "-".
bool valid_app_id(std::string_view id);

// "zor_eng_" and two version-4 UUIDs as 32 lower-case hex digits each.
std::string new_secret();

// Pretty-printed client file content (two-space indent, no final newline).
std::string to_file_text(const Client& c);
std::optional<Client> parse_client(std::string_view text);

class Clients {
 public:
  explicit Clients(std::filesystem::path folder);

  void reload();
  std::optional<std::string> verify(std::string_view secret);
  std::optional<std::string> secret_of(std::string_view app);
  std::expected<Client, std::string> register_app(std::string_view app, bool rotate);
  bool revoke(std::string_view app);
  std::vector<Client> list() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::optional<std::string> find_app_locked(std::string_view app) const;

  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Client> by_secret_;
};

// HMAC-SHA256 of "zorvelle-engine-ping:" + nonce keyed with the secret, as 64 hex digits.
std::string ping_proof(std::string_view secret, std::string_view nonce);

}  // namespace engine_core::clients
