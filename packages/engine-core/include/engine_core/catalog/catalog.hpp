#pragma once
// The signed model catalog: which local models the engine lets anyone use. A built-in
// catalog ships with the program; a downloaded one replaces it only when it is signed
// with the maker's Ed25519 key and carries a strictly higher version.
#include <engine_core/common/signing.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::catalog {

template <class T>
using Result = std::expected<T, std::string>;

// A signed file (and so a download) is never larger than this.
inline constexpr std::size_t kMaxFileBytes = 1'048'576;
inline constexpr std::size_t kMaxModels = 500;
// Prefix of every signed message; it keeps a catalog signature from meaning anything else.
inline constexpr std::string_view kSignedPrefix = "zorvelle-model-catalog/v2\n";

struct CatalogModel {
  std::string id;
  std::string name;
  std::string tag;  // the exact local-runtime tag this entry allows
  double size_gb = 0;
  bool vision = false;
  std::uint32_t max_context = 0;
  std::string link;
  std::string description;
};

struct CatalogFamily {
  std::string id;
  std::string name;
  std::vector<CatalogModel> models;
};

struct Catalog {
  std::uint32_t format = 0;
  std::uint32_t version = 0;
  std::optional<std::string> published_at;
  std::vector<CatalogFamily> families;

  // First model whose tag equals `tag` byte for byte, or equals it without a final ":latest".
  const CatalogModel* find(std::string_view tag) const;
};

// The catalog as JSON, keys in declared order, "publishedAt" left out when absent.
nlohmann::ordered_json to_ordered_json(const Catalog& c);
std::string to_json_text(const Catalog& c);  // compact
// Reads a catalog (an object; only white space may follow). Failure: the reader's detail.
Result<Catalog> parse_catalog(std::string_view text);
// The validation faults of a catalog, first one only, e.g. "no version"; nothing when valid.
std::optional<std::string> validate(const Catalog& c);

struct SignedCatalog {
  std::uint32_t format = 0;
  std::string payload;  // the catalog JSON exactly as signed
  std::string sig;      // standard Base64 of the 64-byte signature
};

std::optional<SignedCatalog> parse_signed(std::string_view text);

enum class CatalogSource { Embedded, Remote, Imported };
std::string_view to_string(CatalogSource s);
std::optional<CatalogSource> source_from(std::string_view text);

// The cache file: where the catalog in use came from and the signed file as received.
struct Cached {
  CatalogSource source = CatalogSource::Remote;
  SignedCatalog file;
};

// Compact, keys in fixed order: {"source":..,"file":{"format":..,"payload":..,"sig":..}}.
std::string to_cache_text(const Cached& c);
std::optional<Cached> parse_cached(std::string_view text);

struct CatalogStatus {
  std::optional<std::uint64_t> checked_at;  // end of the last refresh attempt
  std::optional<std::string> published_at;  // of the catalog in use
  std::optional<std::string> error;         // of the last refresh attempt
  std::uint32_t version = 0;
  bool updatable = false;
  CatalogSource source = CatalogSource::Embedded;
};

struct ApplyOutcome {
  enum class Kind { Installed, Kept };
  Kind kind;
  std::uint32_t version;  // the new version when Installed, the one in use when Kept
  bool operator==(const ApplyOutcome&) const = default;
};

using VerifyingKey = signing::VerifyingKey;

// Trimmed standard Base64 (canonical padding) of 32 bytes that decode as an Edwards25519 point.
std::optional<VerifyingKey> parse_key(std::string_view text);

// Checks the signature (strict Ed25519), then reads and validates the payload.
Result<Catalog> verify(const SignedCatalog& file, const VerifyingKey& key);

// The built-in catalog text and this build's key text (may be empty).
std::string_view builtin_catalog_text();
std::string builtin_key_text();
// Test seam: a key text used in place of this build's (empty: no key); nothing clears it.
void set_key_override(std::optional<std::string> key_text);

class CatalogStore {
 public:
  // The built-in catalog and key, the cache under the engine folder; never fails.
  static std::unique_ptr<CatalogStore> open();
  // Adopts the cache file when it verifies with `key` and is newer than `builtin`.
  static std::unique_ptr<CatalogStore> with(Catalog builtin, std::optional<VerifyingKey> key,
                                            std::filesystem::path cache_path);

  CatalogStore(const CatalogStore&) = delete;
  CatalogStore& operator=(const CatalogStore&) = delete;

  bool allows(std::string_view tag) const;
  std::optional<CatalogModel> find(std::string_view tag) const;
  // The catalog in use; it stays whole for as long as the caller holds it.
  std::shared_ptr<const Catalog> current() const;

  // Offers the bytes of a signed catalog file; synchronous, may write the cache file.
  Result<ApplyOutcome> apply(std::string_view bytes, CatalogSource source);

  CatalogStatus status() const;
  std::uint32_t version() const;
  bool has_key() const { return key_.has_value(); }
  // One refresh attempt: its end time and its failure, if any.
  void record_attempt(std::uint64_t checked_at, std::optional<std::string> error);

 private:
  CatalogStore(Catalog builtin, std::optional<VerifyingKey> key, std::filesystem::path cache_path);
  Result<ApplyOutcome> install(const SignedCatalog& file, CatalogSource source, bool save);

  const std::optional<VerifyingKey> key_;
  const std::filesystem::path cache_path_;
  mutable std::shared_mutex catalog_mu_;  // taken before status_mu_
  std::shared_ptr<const Catalog> catalog_;
  mutable std::mutex status_mu_;
  CatalogStatus status_;
};

}  // namespace engine_core::catalog
