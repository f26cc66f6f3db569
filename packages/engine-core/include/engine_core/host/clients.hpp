#pragma once
// Registry of the local client apps and their secrets, one file per app, `<app>.json`.
// The disk is the authority, held in memory: lookups never touch the disk, and the folder
// is watched, so the owner re-reads it (off the I/O threads) only after it changed. A
// secret registered by another process still verifies on first use.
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
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Reads the folder (blocking file work). Temporary files of registrations whose writer
  // is gone are removed on the way.
  void reload();
  // Cheap, no file is read: whether the folder changed since the last reload began.
  bool changed();
  // Reloads when the folder changed since the last reload began (blocking file work);
  // callers racing here share one read.
  void refresh();

  // In memory only.
  std::optional<std::string> verify(std::string_view secret) const;
  std::optional<std::string> secret_of(std::string_view app) const;
  std::vector<Client> list() const;

  // File work; both reload before they return.
  std::expected<Client, std::string> register_app(std::string_view app, bool rotate);
  bool revoke(std::string_view app);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::optional<std::string> find_app_locked(std::string_view app) const;
  void drain_locked();

  std::filesystem::path folder_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Client> by_secret_;

  // The folder watch; guarded by watch_mu_. Each change seen bumps `changes_`; a reload
  // records the count it started from.
  std::mutex watch_mu_;
  int inotify_ = -1;
  int watch_ = -1;
  std::uint64_t changes_ = 1;
  std::uint64_t loaded_ = 0;
  std::mutex reload_mu_;
};

// HMAC-SHA256 of "zorvelle-engine-ping:" + nonce keyed with the secret, as 64 hex digits.
std::string ping_proof(std::string_view secret, std::string_view nonce);

}  // namespace engine_core::clients
