#pragma once
// Secure storage for secrets (refresh tokens, API keys, bot secrets), addressed by a
// service and an account name. Stands in for the macOS keychain: on Linux a private
// JSON file outside the data root.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kNoSecretEntry = "No matching entry found in secure storage";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or kNoSecretEntry / another failure text.
  virtual std::expected<std::string, std::string> get(const std::string& service,
                                                      const std::string& account) = 0;
  // Whether an item can be written there now, as the keychain's item lookup would say;
  // the cause when the store cannot be reached.
  virtual std::expected<void, std::string> open_item(const std::string& service, const std::string& account) {
    (void)service;
    (void)account;
    return {};
  }
  // Creates or replaces the item.
  virtual std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                               const std::string& secret) = 0;
  // Removing a missing item fails with kNoSecretEntry.
  virtual std::expected<void, std::string> remove(const std::string& service, const std::string& account) = 0;
};

// `<folder>/secrets.json`, mode 0600 in a 0700 folder.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);
  std::expected<std::string, std::string> get(const std::string& service,
                                              const std::string& account) override;
  std::expected<void, std::string> open_item(const std::string& service, const std::string& account) override;
  std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                       const std::string& secret) override;
  std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

 private:
  using Items = std::map<std::string, std::map<std::string, std::string>>;
  std::expected<Items, std::string> load() const;
  std::expected<void, std::string> store(const Items& items) const;
  std::filesystem::path folder_;
  std::mutex mu_;
};

class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::string, std::string> get(const std::string& service,
                                              const std::string& account) override;
  std::expected<void, std::string> open_item(const std::string& service, const std::string& account) override;
  std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                       const std::string& secret) override;
  std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

  // Failing on demand, for tests: while a cause is set, every call of that kind fails with it.
  void fail_open(std::optional<std::string> cause);
  void fail_writes(std::optional<std::string> cause);
  void fail_reads(std::optional<std::string> cause);

 private:
  std::mutex mu_;
  std::optional<std::string> open_failure_, write_failure_, read_failure_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The process's store: `$HOME/.local/share/zorvelle-secrets/` unless replaced (tests).
std::shared_ptr<SecretStore> secret_store();
// The folder of the file store that `secret_store` opens by default.
std::filesystem::path secret_store_folder();
void set_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace platform
