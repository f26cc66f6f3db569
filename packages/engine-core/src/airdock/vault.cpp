/*
 * Keeps named secrets: values live in the platform credential store under one service name, while
 * a JSON index file lists each name with its last update time in milliseconds. The in-memory
 * index, guarded by mu_, decides which names exist, so get only reads store items that the index
 * lists. set writes the store first, then the index file, then runs an optional callback, and on
 * any failure restores both the previous value and the previous index. remove rewrites the index
 * before deleting the store item.
 */
#include <engine_core/airdock/json_file.hpp>
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/vault.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <platform/secret_store.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace engine_core::airdock::vault {

namespace fs = std::filesystem;
namespace strict = engine_core::active_model::strict;
using strict::Node;

namespace {

// Nesting limit for strict::parse; the index is an array of flat objects.
constexpr std::size_t kIndexDepth = 4;

// Any non-object entry, wrongly typed field, or missing name or updatedAt rejects the whole file;
// a repeated name keeps its last entry.
std::optional<std::map<std::string, std::uint64_t>> parse_index(std::string_view text) {
  auto tree = strict::parse(text, kIndexDepth);
  if (!tree || tree->type != Node::Type::array) return std::nullopt;
  std::map<std::string, std::uint64_t> index;
  constexpr std::array<std::string_view, 2> keys = {"name", "updatedAt"};
  for (const Node& item : tree->items) {
    if (!item.is_object()) return std::nullopt;
    std::string name;
    std::uint64_t at = 0;
    std::vector<bool> seen;
    auto r = strict::walk(item, keys, seen, [&](std::size_t k, const Node& v) {
      return k == 0 ? strict::read_into(name, v) : strict::read_into(at, v);
    });
    if (!r || !strict::require(keys, seen, {0, 1})) return std::nullopt;
    index.insert_or_assign(std::move(name), at);
  }
  return index;
}

}  // namespace

nlohmann::json SecretInfo::to_value() const {
  return nlohmann::json{{"name", name}, {"updatedAt", updated_at}};
}

// An unset, invalid UTF-8 or blank value falls back to kDefaultService; an accepted value is kept
// as given, surrounding spaces included.
std::string service_name(const char* variable) {
  if (variable) {
    std::string_view v = variable;
    if (text::valid_utf8(v) && !text::trim(v).empty()) return std::string(v);
  }
  return std::string(kDefaultService);
}

// A null store means the platform's own store. When read_or_set_aside yields nothing, the index
// starts empty, so no secret is visible until it is set again.
std::unique_ptr<Vault> Vault::at(fs::path index_path, std::shared_ptr<platform::SecretStore> store, Log log) {
  if (!store) store = platform::secret_store();
  std::map<std::string, std::uint64_t> index;
  if (auto read = read_or_set_aside(index_path, [](std::string_view text) { return parse_index(text); }))
    index = std::move(*read);
  return std::unique_ptr<Vault>(new Vault(std::move(index_path),
                                          service_name(std::getenv("ZORVELLE_VAULT_SERVICE")),
                                          std::move(store), std::move(index), std::move(log)));
}

Vault::Vault(fs::path path, std::string service, std::shared_ptr<platform::SecretStore> store,
             std::map<std::string, std::uint64_t> index, Log log)
    : path_(std::move(path)),
      service_(std::move(service)),
      store_(std::move(store)),
      log_(std::move(log)),
      index_(std::move(index)) {}

// Membership comes from the index only, not from the store.
bool Vault::has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return index_.contains(std::string(name));
}

// Store read errors and missing items both give nullopt.
std::optional<std::string> Vault::get(const std::string& name) const {
  if (!has(name)) return std::nullopt;
  auto value = store_->get(service_, name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Name and size checks run before the lock. The count limit applies only to new names, so a secret
// can still be replaced when the vault is full.
plan::Changed<SecretInfo> Vault::set(const std::string& name, const std::string& value, const Then& then) {
  auto refused = [](std::string message) { return std::unexpected(plan::ChangeError{std::move(message)}); };
  auto unsaved = [](std::string message) { return std::unexpected(plan::ChangeError{std::move(message), true}); };
  if (!plan::valid_secret_name(name))
    return refused("Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN.");
  if (value.empty() || value.size() > kMaxValueBytes) return refused("The value must be between 1 byte and 8 KB.");
  std::lock_guard lock(mu_);
  const bool known = index_.contains(name);
  if (!known && index_.size() >= kMaxSecrets)
    return refused(fmt::format("The vault holds at most {} secrets.", kMaxSecrets));
  // Opening the item first lets an unavailable store fail before anything is read or changed.
  if (auto open = store_->open_item(service_, name); !open)
    return unsaved(fmt::format("The credential store is not available: {}", open.error()));
  // What the item holds now (also an item the index lost), to put back if the change fails:
  // a value that cannot be read could not be put back, so it is not replaced either.
  auto previous = store_->get(service_, name);
  // A missing entry is not an error: previous then holds kNoSecretEntry, and put_back_locked
  // removes the item instead of restoring it.
  if (!previous && previous.error() != platform::kNoSecretEntry)
    return unsaved(fmt::format("Could not save the secret: {}", previous.error()));
  if (auto stored = store_->set(service_, name, value); !stored)
    return unsaved(fmt::format("Could not save the secret: {}", stored.error()));
  const std::uint64_t now = now_ms();
  // Snapshot for rollback. index_ itself is changed before the write because write_index_locked
  // serialises index_.
  const auto before = index_;
  index_.insert_or_assign(name, now);
  // Yields the first failure message, or nullopt when both the index write and the callback
  // succeed.
  auto failed = [&]() -> std::optional<std::string> {
    if (auto written = write_index_locked(); !written) return std::move(written.error());
    if (!then) return std::nullopt;
    auto done = then();
    if (done) return std::nullopt;
    // The file lists the change already: it goes back to what it listed.
    index_ = before;
    if (auto rewritten = write_index_locked(); !rewritten && log_)
      log_(fmt::format("airdock: vault.json still lists the secret {} as changed: {}", name,
                       rewritten.error()));
    return std::move(done.error());
  }();
  if (failed) {
    // Listed as the file lists it, and holding what it held.
    index_ = before;
    put_back_locked(name, previous);
    return unsaved(std::move(*failed));
  }
  // The returned time matches the one just written to the index.
  return SecretInfo{name, now};
}

// Caller holds mu_. Removing an item that is already gone counts as restored; any other failure is
// only logged.
void Vault::put_back_locked(const std::string& name,
                            const std::expected<std::string, std::string>& previous) {
  auto restored = previous ? store_->set(service_, name, *previous) : store_->remove(service_, name);
  if (restored || (!previous && restored.error() == platform::kNoSecretEntry)) return;
  if (log_)
    log_(fmt::format("airdock: the secret {} could not be put back as it was after a failed change: {}", name,
                     restored.error()));
}

// Sorted by name, as the map keeps its keys.
std::vector<SecretInfo> Vault::list() const {
  std::lock_guard lock(mu_);
  std::vector<SecretInfo> out;
  out.reserve(index_.size());
  for (const auto& [name, at] : index_) out.push_back({name, at});
  return out;
}

// The store item is deleted only after the index file no longer lists the name. If that write
// fails, the entry goes back with its old time and the store is not touched.
plan::Changed<void> Vault::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  auto found = index_.find(name);
  if (found == index_.end()) return std::unexpected(plan::ChangeError{"There is no secret with this name."});
  const auto at = found->second;
  index_.erase(found);
  if (auto written = write_index_locked(); !written) {
    index_.emplace(name, at);
    return std::unexpected(plan::ChangeError{std::move(written.error()), true});
  }
  (void)store_->remove(service_, name);
  return {};
}

// Caller holds mu_. Writes the whole map in name order as [{"name":…,"updatedAt":…}], the shape
// parse_index reads.
std::expected<void, std::string> Vault::write_index_locked() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, at] : index_)
    list.push_back(nlohmann::ordered_json{{"name", name}, {"updatedAt", at}});
  return write_json_file(path_, pretty(list));
}

}  // namespace engine_core::airdock::vault
