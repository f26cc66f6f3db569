/*
 * Reads, checks and keeps the model catalog: text is parsed field by field into Catalog, validate
 * applies the content rules, and verify checks a detached signature over kSignedPrefix plus the
 * payload before parsing it. CatalogStore starts from the built-in catalog, then tries the cached
 * signed file, and apply sends downloaded or imported bytes through the same install path. install
 * verifies outside any lock, then under catalog_mu_ replaces the catalog only for a higher
 * version, writing the cache first when asked. Readers take shared_ptr snapshots, and status_mu_
 * is only ever taken inside catalog_mu_, never the reverse.
 */
#include <http/json.hpp>
#include <engine_core/catalog/catalog.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/signing.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace engine_core::catalog {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// User-facing messages returned by apply, install and verify; kNoKey is what every install gets
// when no verifying key is present.
constexpr std::string_view kTooLarge = "The catalog file is too large.";
constexpr std::string_view kNotCatalogFile = "This is not a Zorvelle model catalog file.";
constexpr std::string_view kNoKey =
    "This build cannot check catalog signatures, so it keeps the catalog it came with.";
constexpr std::string_view kBadFormat = "This catalog format is not supported. Update Zorvelle.";
constexpr std::string_view kNotSigned = "The catalog file is not signed.";
constexpr std::string_view kBadSignature = "The catalog signature is not valid. The file was not used.";

// Strict JSON: one value, only white space around it.
Result<json> parse_json(std::string_view text) {
  // A leading byte order mark is reported as a fault rather than skipped.
  if (auto fault = http::byte_order_mark_fault(text)) return std::unexpected(std::move(*fault));
  return http::parse_json_or_fault(text);
}

// Field readers: each returns a fault description, or nothing and fills `out`.
using Fault = std::optional<std::string>;

// Example: missing("the catalog", "families") gives: missing key "families" in the catalog.
Fault missing(std::string_view where, std::string_view key) {
  return fmt::format("missing key \"{}\" in {}", key, where);
}
Fault wrong(std::string_view where, std::string_view key, std::string_view expected) {
  return fmt::format("\"{}\" in {} is not {}", key, where, expected);
}

// A missing optional key sets out to 0 with no fault; for version, validate rejects that 0 later.
Fault read_u32(const json& obj, std::string_view where, const char* key, std::uint32_t& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return missing(where, key);
    out = 0;
    return std::nullopt;
  }
  // Integers only; "-0" is still zero.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return std::nullopt;
  }
  // A zero stored as a signed integer passes; any other signed value is a fault.
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    out = 0;
    return std::nullopt;
  }
  return wrong(where, key, "an unsigned 32-bit integer");
}

Fault read_string(const json& obj, std::string_view where, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(where, key);
  if (!it->is_string()) return wrong(where, key, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

// Fields are read in a fixed order and the first fault ends the read, so one problem is reported
// at a time; keys not listed are ignored.
Fault read_model(const json& j, std::string_view where, CatalogModel& m) {
  if (!j.is_object()) return fmt::format("{} is not an object", where);
  if (auto f = read_string(j, where, "id", m.id)) return f;
  if (auto f = read_string(j, where, "name", m.name)) return f;
  if (auto f = read_string(j, where, "tag", m.tag)) return f;
  auto size = j.find("sizeGb");
  if (size == j.end()) return missing(where, "sizeGb");
  // Any JSON number passes here, integers such as 17 included; validate checks that it is positive
  // and finite.
  if (!size->is_number()) return wrong(where, "sizeGb", "a number");
  m.size_gb = size->get<double>();
  auto vision = j.find("vision");
  if (vision == j.end()) return missing(where, "vision");
  if (!vision->is_boolean()) return wrong(where, "vision", "a boolean");
  m.vision = vision->get<bool>();
  if (auto f = read_u32(j, where, "maxContext", m.max_context, true)) return f;
  if (auto f = read_string(j, where, "link", m.link)) return f;
  return read_string(j, where, "description", m.description);
}

Fault read_family(const json& j, std::string_view where, CatalogFamily& fam) {
  if (!j.is_object()) return fmt::format("{} is not an object", where);
  if (auto f = read_string(j, where, "id", fam.id)) return f;
  if (auto f = read_string(j, where, "name", fam.name)) return f;
  auto models = j.find("models");
  if (models == j.end()) return missing(where, "models");
  if (!models->is_array()) return wrong(where, "models", "an array");
  // Resized first so each model is filled in place; on a fault the partly filled family is dropped
  // along with the Result.
  fam.models.resize(models->size());
  for (std::size_t i = 0; i < models->size(); ++i)
    if (auto f = read_model((*models)[i], fmt::format("{}.models[{}]", where, i), fam.models[i])) return f;
  return std::nullopt;
}

// Fault texts are dropped; the caller learns only that the object is not a signed file.
std::optional<SignedCatalog> signed_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  SignedCatalog s;
  if (read_u32(j, "the file", "format", s.format, true) || read_string(j, "the file", "payload", s.payload) ||
      read_string(j, "the file", "sig", s.sig))
    return std::nullopt;
  return s;
}

bool has_white_space(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    // U8_NEXT sets c negative for an ill-formed sequence, which is then not counted as white
    // space.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// Empty, or white space alone as text::trim sees it.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// Standard Base64 with canonical padding, outer white space trimmed.
std::optional<std::string> decode_base64(std::string_view text) {
  return text::decode_base64(text::trim(text));
}

}  // namespace

// ---- catalog ----

const CatalogModel* Catalog::find(std::string_view tag) const {
  constexpr std::string_view latest = ":latest";
  std::optional<std::string_view> bare;
  if (tag.ends_with(latest)) bare = tag.substr(0, tag.size() - latest.size());
  for (const auto& fam : families)
    for (const auto& m : fam.models)
      if (m.tag == tag || (bare && m.tag == *bare)) return &m;
  return nullptr;
}

// Writes the fields parse_catalog reads, in a fixed key order, leaving publishedAt out when
// absent.
nlohmann::ordered_json to_ordered_json(const Catalog& c) {
  nlohmann::ordered_json j;
  j["format"] = c.format;
  j["version"] = c.version;
  if (c.published_at) j["publishedAt"] = *c.published_at;
  auto families = nlohmann::ordered_json::array();
  for (const auto& fam : c.families) {
    nlohmann::ordered_json f;
    f["id"] = fam.id;
    f["name"] = fam.name;
    auto models = nlohmann::ordered_json::array();
    for (const auto& m : fam.models) {
      nlohmann::ordered_json o;
      o["id"] = m.id;
      o["name"] = m.name;
      o["tag"] = m.tag;
      o["sizeGb"] = m.size_gb;
      o["vision"] = m.vision;
      o["maxContext"] = m.max_context;
      o["link"] = m.link;
      o["description"] = m.description;
      models.push_back(std::move(o));
    }
    f["models"] = std::move(models);
    families.push_back(std::move(f));
  }
  j["families"] = std::move(families);
  return j;
}

std::string to_json_text(const Catalog& c) {
  // Invalid UTF-8 in strings is replaced instead of making dump throw.
  return to_ordered_json(c).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks structure and types only, leaving content rules to validate; a missing version becomes 0
// and a null publishedAt counts as absent.
Result<Catalog> parse_catalog(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected("the catalog is not a JSON object");
  Catalog c;
  constexpr std::string_view where = "the catalog";
  if (auto f = read_u32(*j, where, "format", c.format, true)) return std::unexpected(*f);
  if (auto f = read_u32(*j, where, "version", c.version, false)) return std::unexpected(*f);
  if (auto it = j->find("publishedAt"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(*wrong(where, "publishedAt", "a string"));
    c.published_at = it->get<std::string>();
  }
  auto families = j->find("families");
  if (families == j->end()) return std::unexpected(*missing(where, "families"));
  if (!families->is_array()) return std::unexpected(*wrong(where, "families", "an array"));
  c.families.resize(families->size());
  for (std::size_t i = 0; i < families->size(); ++i)
    if (auto f = read_family((*families)[i], fmt::format("families[{}]", i), c.families[i]))
      return std::unexpected(*f);
  return c;
}

// Returns a short text for the first rule broken, which verify puts into its message, or nothing
// when all hold.
std::optional<std::string> validate(const Catalog& c) {
  if (c.format != 2) return fmt::format("format {}", c.format);
  if (c.version == 0) return "no version";
  if (c.families.empty()) return "no model families";
  std::unordered_set<std::string_view> family_ids, model_ids, tags;
  std::size_t count = 0;
  for (const auto& fam : c.families) {
    // Family ids must be non-blank and unique, and model ids and tags below are unique across all
    // families, not just within one.
    if (blank(fam.id) || blank(fam.name) || !family_ids.insert(fam.id).second)
      return fmt::format("family '{}'", fam.id);
    if (fam.models.empty()) return fmt::format("family '{}' has no models", fam.id);
    for (const auto& m : fam.models) {
      if (blank(m.id) || blank(m.name) || !model_ids.insert(m.id).second)
        return fmt::format("model '{}'", m.id);
      // A fixed tag holds a colon, does not end in ":latest" and has no Unicode white space, so
      // "name" and "name:latest" both fail.
      if (m.tag.find(':') == std::string::npos || m.tag.ends_with(":latest") || has_white_space(m.tag))
        return fmt::format("tag '{}' is not a fixed tag", m.tag);
      // Tags are fixed by now, so same_tag comes down to byte equality.
      if (!tags.insert(m.tag).second) return fmt::format("tag '{}' is listed twice", m.tag);
      if (!(m.size_gb > 0) || !std::isfinite(m.size_gb) || m.max_context < 2048 || m.link.size() < 8 ||
          !m.link.starts_with("https://"))
        return fmt::format("model '{}'", m.id);
      ++count;
    }
  }
  // The limit counts models across all families, checked after every other rule passed.
  if (count > kMaxModels) return "too many models";
  return std::nullopt;
}

// ---- signed file and cache ----

std::optional<SignedCatalog> parse_signed(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return std::nullopt;
  return signed_from(*j);
}

// The return after the switch covers values outside the three enumerators.
std::string_view to_string(CatalogSource s) {
  switch (s) {
    case CatalogSource::Embedded:
      return "embedded";
    case CatalogSource::Remote:
      return "remote";
    case CatalogSource::Imported:
      return "imported";
  }
  return "embedded";
}

std::optional<CatalogSource> source_from(std::string_view text) {
  if (text == "embedded") return CatalogSource::Embedded;
  if (text == "remote") return CatalogSource::Remote;
  if (text == "imported") return CatalogSource::Imported;
  return std::nullopt;
}

// The cache keeps the signed file rather than the parsed catalog, so each load verifies it again.
std::string to_cache_text(const Cached& c) {
  nlohmann::ordered_json file;
  file["format"] = c.file.format;
  file["payload"] = c.file.payload;
  file["sig"] = c.file.sig;
  nlohmann::ordered_json j;
  j["source"] = to_string(c.source);
  j["file"] = std::move(file);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A structural problem, an unknown source or a bad file object yields nothing, which with treats
// as no cache.
std::optional<Cached> parse_cached(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto source = j->find("source");
  auto file = j->find("file");
  if (source == j->end() || !source->is_string() || file == j->end()) return std::nullopt;
  auto src = source_from(source->get_ref<const std::string&>());
  auto signed_file = signed_from(*file);
  if (!src || !signed_file) return std::nullopt;
  return Cached{*src, std::move(*signed_file)};
}

// ---- key and signature ----

std::optional<VerifyingKey> parse_key(std::string_view text) { return signing::parse_key(text); }

// Cheap checks come first, then the signature, which must decode to exactly 64 bytes; only a
// payload that passes is parsed and validated.
Result<Catalog> verify(const SignedCatalog& file, const VerifyingKey& key) {
  if (file.format != 2) return std::unexpected(std::string(kBadFormat));
  auto sig = decode_base64(file.sig);
  if (!sig || sig->size() != 64) return std::unexpected(std::string(kNotSigned));
  std::string message;
  message.reserve(kSignedPrefix.size() + file.payload.size());
  // The signed message is kSignedPrefix followed by the payload bytes exactly as stored, before
  // any parsing.
  message.append(kSignedPrefix).append(file.payload);
  if (!signing::verify_detached(*sig, message, key)) return std::unexpected(std::string(kBadSignature));
  auto catalog = parse_catalog(file.payload);
  if (!catalog) return std::unexpected("The catalog could not be read: " + catalog.error());
  if (auto fault = validate(*catalog))
    return std::unexpected(fmt::format("The catalog is not valid: {}.", *fault));
  return catalog;
}

// ---- store ----

std::unique_ptr<CatalogStore> CatalogStore::open() {
  auto builtin = parse_catalog(builtin_catalog_text());
  // A failure here aborts the program instead of starting without a catalog.
  if (!builtin) std::abort();  // the text is part of the program
  std::optional<VerifyingKey> key;
  const auto key_setting = builtin_key_text();
  auto key_text = text::trim(key_setting);
  // An empty key text, or one parse_key rejects, leaves key empty, so every later install returns
  // kNoKey.
  if (!key_text.empty()) key = parse_key(key_text);
  return with(std::move(*builtin), key, paths::engine_dir() / "catalog.json");
}

std::unique_ptr<CatalogStore> CatalogStore::with(Catalog builtin, std::optional<VerifyingKey> key,
                                                 fs::path cache_path) {
  std::unique_ptr<CatalogStore> store(new CatalogStore(std::move(builtin), key, std::move(cache_path)));
  // A cached download counts only when it still verifies and beats the built-in catalog.
  if (auto text = files::read_regular(store->cache_path_, 4 * kMaxFileBytes))
    if (auto cached = parse_cached(*text)) (void)store->install(cached->file, cached->source, false);
  return store;
}

// status_ mirrors the built-in catalog, and updatable is true only when a key is present.
CatalogStore::CatalogStore(Catalog builtin, std::optional<VerifyingKey> key, fs::path cache_path)
    : key_(key), cache_path_(std::move(cache_path)) {
  status_.published_at = builtin.published_at;
  status_.version = builtin.version;
  status_.updatable = key_.has_value();
  status_.source = CatalogSource::Embedded;
  catalog_ = std::make_shared<const Catalog>(std::move(builtin));
}

// A caller keeps its snapshot even if install swaps in another catalog afterwards.
std::shared_ptr<const Catalog> CatalogStore::current() const {
  std::shared_lock lock(catalog_mu_);
  return catalog_;
}

bool CatalogStore::allows(std::string_view tag) const { return current()->find(tag) != nullptr; }

// Returns a copy, so the result does not depend on the snapshot staying alive.
std::optional<CatalogModel> CatalogStore::find(std::string_view tag) const {
  auto catalog = current();
  if (const auto* m = catalog->find(tag)) return *m;
  return std::nullopt;
}

std::uint32_t CatalogStore::version() const { return current()->version; }

CatalogStatus CatalogStore::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

// Records the last update check; an empty error clears an earlier one.
void CatalogStore::record_attempt(std::uint64_t checked_at, std::optional<std::string> error) {
  std::lock_guard lock(status_mu_);
  status_.checked_at = checked_at;
  status_.error = std::move(error);
}

Result<ApplyOutcome> CatalogStore::apply(std::string_view bytes, CatalogSource source) {
  // The size limit is checked before any parsing.
  if (bytes.size() > kMaxFileBytes) return std::unexpected(std::string(kTooLarge));
  auto file = parse_signed(bytes);
  if (!file) return std::unexpected(std::string(kNotCatalogFile));
  return install(*file, source, true);
}

Result<ApplyOutcome> CatalogStore::install(const SignedCatalog& file, CatalogSource source, bool save) {
  if (!key_) return std::unexpected(std::string(kNoKey));
  auto catalog = verify(file, *key_);
  if (!catalog) return std::unexpected(catalog.error());
  // Held from the comparison through the swap, so concurrent installs take turns.
  std::unique_lock lock(catalog_mu_);
  // An equal or lower version keeps the current catalog: with 3 installed, a file of version 3
  // gives Kept with 3 and writes nothing.
  if (catalog->version <= catalog_->version) return ApplyOutcome{ApplyOutcome::Kind::Kept, catalog_->version};
  if (save) {
    // The cache is written before the swap, so a failed write leaves both the catalog and the
    // status unchanged.
    auto failed = files::create_dirs(cache_path_.parent_path());
    if (!failed) failed = files::write_atomic(cache_path_, to_cache_text(Cached{source, file}));
    if (failed) return std::unexpected("Could not save the model catalog: " + *failed);
  }
  const auto version = catalog->version;
  {
    // status() callers wait only for this short block, not for the verify above.
    std::lock_guard status_lock(status_mu_);
    status_.version = version;
    status_.source = source;
    status_.published_at = catalog->published_at;
  }
  // Readers holding the old shared_ptr keep that catalog until they release it.
  catalog_ = std::make_shared<const Catalog>(std::move(*catalog));
  return ApplyOutcome{ApplyOutcome::Kind::Installed, version};
}

}  // namespace engine_core::catalog
