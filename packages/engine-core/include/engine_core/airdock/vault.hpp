#pragma once
// Bot secrets: each value in secure storage under (service, name), and an index of names in
// vault.json. The index alone says which secrets exist.
#include <nlohmann/json.hpp>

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

namespace platform {
class SecretStore;
}

namespace engine_core::airdock::vault {

inline constexpr std::size_t kMaxSecrets = 200;
inline constexpr std::size_t kMaxValueBytes = 8192;
inline constexpr std::string_view kDefaultService = "zorvelle-airdock";

struct SecretInfo {
  std::string name;
  std::uint64_t updated_at = 0;

  nlohmann::json to_value() const;
  bool operator==(const SecretInfo&) const = default;
};

// ZORVELLE_VAULT_SERVICE as set when it is valid UTF-8 and not blank, else the default.
std::string service_name(const char* variable);

class Vault {
 public:
  using Log = std::function<void(std::string_view)>;
  // A step that goes with a set and fails it when it fails.
  using Then = std::function<std::expected<void, std::string>()>;

  // Reads the index; a file that exists but does not read is set aside as vault.json.bad and
  // the index starts empty. `store` defaults to the process's secure storage; `log` takes the
  // lines for the engine log.
  static std::unique_ptr<Vault> at(std::filesystem::path index_path,
                                   std::shared_ptr<platform::SecretStore> store = nullptr, Log log = {});

  bool has(std::string_view name) const;
  // Storage is asked only for an indexed name, and outside the lock.
  std::optional<std::string> get(const std::string& name) const;
  // A failure to store the value or the index changes nothing (`unsaved`): the item gets back
  // the value it held, or goes when it held none. With `then`, run under the vault's lock once
  // both are written (so it must not call the vault), its failure puts the secret and the
  // index back the same way.
  plan::Changed<SecretInfo> set(const std::string& name, const std::string& value, const Then& then = {});
  std::vector<SecretInfo> list() const;
  // The value goes only once the index no longer lists it: a failed write keeps both.
  plan::Changed<void> remove(const std::string& name);

  const std::string& service() const { return service_; }

 private:
  Vault(std::filesystem::path path, std::string service, std::shared_ptr<platform::SecretStore> store,
        std::map<std::string, std::uint64_t> index, Log log);
  std::expected<void, std::string> write_index_locked() const;
  void put_back_locked(const std::string& name, const std::expected<std::string, std::string>& previous);

  std::filesystem::path path_;
  std::string service_;
  std::shared_ptr<platform::SecretStore> store_;
  Log log_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> index_;
};

}  // namespace engine_core::airdock::vault
