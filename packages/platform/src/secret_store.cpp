/*
 * Stores secrets by service and account, either in a JSON file in a private folder
 * (FileSecretStore) or in memory with failures that can be injected (MemorySecretStore).
 * FileSecretStore keeps nothing cached: each get, set, remove and open_item reloads secrets.json
 * under its mutex. set and remove write the whole map back through a temporary file, so two
 * instances on one folder see each other's writes. load() treats a missing file as empty and sets
 * aside a file that fails to parse or is not an object. secret_store() lazily builds one
 * process-wide FileSecretStore in secret_store_folder(), and set_secret_store can replace it.
 */
#include <platform/secret_store.hpp>
#include <platform/file_read.hpp>
#include <platform/file_write.hpp>

#include <io/runtime.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

FileSecretStore::FileSecretStore(fs::path folder) : folder_(std::move(folder)) {}

namespace {

// Far more than every secret the engine keeps (the vault alone holds 200 of at most 8 KiB).
constexpr std::size_t kMaxFileBytes = 16u << 20;

}  // namespace

std::expected<FileSecretStore::Items, std::string> FileSecretStore::load() const {
  auto file = folder_ / "secrets.json";
  auto text = file_read::bounded(file, kMaxFileBytes);
  // A missing file means nothing has been stored yet, not a failure.
  if (!text && text.error().missing()) return Items{};
  // Read errors marked passing are returned without touching the file, so a later call, which
  // reloads, can succeed.
  if (!text && text.error().passing())
    return std::unexpected("Could not read secure storage: " + text.error().text);
  // With allow_exceptions false, bad JSON gives a discarded value that is_object() rejects. Any
  // other read error arrives here as a null json, so it is set aside as well.
  auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!doc.is_object()) {
    // Kept aside for whoever wants to look, and the store starts over: left in place it
    // would fail every later write and turn each sign-in into a session-only one. What is
    // not a regular file (a FIFO would hang every secret) or is too big goes the same way.
    fs::path kept_as;
    // set_aside returns an errno value, zero on success, and reports the name it used through
    // kept_as. If it fails, the file stays where it is and every call returns this error.
    if (int e = file_write::set_aside(file, &kept_as))
      return std::unexpected("Secure storage is damaged and could not be set aside: " +
                             std::string(std::strerror(e)));
    io::report_error("secure storage: secrets.json " +
                     (text ? std::string("was damaged") : "could not be read (" + text.error().text + ")") +
                     "; kept as " + kept_as.filename().string() + ", starting empty");
    return Items{};
  }
  Items items;
  // Only string values two levels deep are kept. Other shapes are dropped here, and the next
  // store() leaves them out of the file.
  for (const auto& [service, accounts] : doc.items()) {
    if (!accounts.is_object()) continue;
    for (const auto& [account, value] : accounts.items())
      if (value.is_string()) items[service][account] = value.get<std::string>();
  }
  return items;
}

std::expected<void, std::string> FileSecretStore::store(const Items& items) const {
  std::error_code ec;
  // Creates the folder if needed, then narrows it to owner-only even when it already existed with
  // looser bits.
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected("Could not write secure storage: " + ec.message());
  ::chmod(folder_.c_str(), 0700);
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [service, accounts] : items)
    for (const auto& [account, value] : accounts) doc[service][account] = value;
  // error_handler_t::replace turns invalid UTF-8 in a secret into U+FFFD instead of throwing, so
  // such bytes are not written back exactly.
  auto text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto file = folder_ / "secrets.json";
  auto tmp = folder_ / "secrets.json.tmp";
  // replace_whole puts text in place of file by way of tmp with mode 0600, and returns an errno
  // value on failure.
  if (int e = file_write::replace_whole(file, tmp, text, 0600))
    return std::unexpected("Could not write secure storage: " + std::string(std::strerror(e)));
  return {};
}

std::expected<std::string, std::string> FileSecretStore::get(const std::string& service,
                                                             const std::string& account) {
  std::lock_guard g(mu_);
  auto items = load();
  if (!items) return std::unexpected(items.error());
  auto s = items->find(service);
  // kNoSecretEntry tells absence apart from a failure to read, which returns the load error
  // instead.
  if (s == items->end()) return std::unexpected(std::string(kNoSecretEntry));
  auto a = s->second.find(account);
  if (a == s->second.end()) return std::unexpected(std::string(kNoSecretEntry));
  return a->second;
}

// Ignores its arguments. It only checks that the store loads, which also sets aside a damaged
// file.
std::expected<void, std::string> FileSecretStore::open_item(const std::string&, const std::string&) {
  std::lock_guard g(mu_);
  auto items = load();
  if (!items) return std::unexpected(items.error());
  return {};
}

std::expected<void, std::string> FileSecretStore::set(const std::string& service, const std::string& account,
                                                      const std::string& secret) {
  std::lock_guard g(mu_);
  auto items = load();
  if (!items) return std::unexpected(items.error());
  (*items)[service][account] = secret;
  return store(*items);
}

std::expected<void, std::string> FileSecretStore::remove(const std::string& service,
                                                         const std::string& account) {
  std::lock_guard g(mu_);
  auto items = load();
  if (!items) return std::unexpected(items.error());
  auto s = items->find(service);
  // Removing an account that is not there returns kNoSecretEntry and writes nothing.
  if (s == items->end() || s->second.erase(account) == 0) return std::unexpected(std::string(kNoSecretEntry));
  // A service left with no accounts is dropped, so the file keeps no empty objects.
  if (s->second.empty()) items->erase(s);
  return store(*items);
}

std::expected<std::string, std::string> MemorySecretStore::get(const std::string& service,
                                                               const std::string& account) {
  std::lock_guard g(mu_);
  // A failure injected with fail_reads takes precedence over any stored item.
  if (read_failure_) return std::unexpected(*read_failure_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::unexpected(std::string(kNoSecretEntry));
  return it->second;
}

std::expected<void, std::string> MemorySecretStore::set(const std::string& service,
                                                        const std::string& account,
                                                        const std::string& secret) {
  std::lock_guard g(mu_);
  // The same injected write failure also blocks remove. While it is set, nothing changes.
  if (write_failure_) return std::unexpected(*write_failure_);
  items_[{service, account}] = secret;
  return {};
}

std::expected<void, std::string> MemorySecretStore::open_item(const std::string&, const std::string&) {
  std::lock_guard g(mu_);
  if (open_failure_) return std::unexpected(*open_failure_);
  return {};
}

// Passing nullopt clears the injected failure. The same holds for fail_writes and fail_reads.
void MemorySecretStore::fail_open(std::optional<std::string> cause) {
  std::lock_guard g(mu_);
  open_failure_ = std::move(cause);
}

void MemorySecretStore::fail_writes(std::optional<std::string> cause) {
  std::lock_guard g(mu_);
  write_failure_ = std::move(cause);
}

void MemorySecretStore::fail_reads(std::optional<std::string> cause) {
  std::lock_guard g(mu_);
  read_failure_ = std::move(cause);
}

std::expected<void, std::string> MemorySecretStore::remove(const std::string& service,
                                                           const std::string& account) {
  std::lock_guard g(mu_);
  if (write_failure_) return std::unexpected(*write_failure_);
  if (items_.erase({service, account}) == 0) return std::unexpected(std::string(kNoSecretEntry));
  return {};
}

namespace {
std::mutex store_mu;
// The holder is a function-local static, created on first use, so it does not depend on static
// initialization order.
std::shared_ptr<SecretStore>& current() {
  static std::shared_ptr<SecretStore> s;
  return s;
}
}  // namespace

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard g(store_mu);
  if (!current()) current() = std::make_shared<FileSecretStore>(secret_store_folder());
  return current();
}

fs::path secret_store_folder() {
  const char* home = std::getenv("HOME");
  // Without HOME, the folder is relative to the current working directory.
  return fs::path(home ? home : ".") / ".local" / "share" / "zorvelle-secrets";
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard g(store_mu);
  current() = std::move(store);
}

}  // namespace platform
