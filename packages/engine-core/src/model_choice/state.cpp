/*
 * Keeps the chosen model and endpoint state in memory and in llm.json, and turns it into a route
 * for each request. ActiveModel::load reads llm.json and model-info.json once. After that, every
 * change goes through commit, which copies the state under write_mu_, lets a callback edit the
 * copy, normalizes it, writes it and only then publishes it under saved_mu_. Readers copy single
 * fields under saved_mu_, and resolve and route combine those reads with stored keys, access
 * approval and context limits taken from the info cache and GPU budget. A generation counter with
 * an applied bit, plus a set of aliases, tells callers whether the runtime still matches the
 * choice; set_active, forget and the setting corrections invalidate it.
 */
#include <engine_core/model_choice/state.hpp>

#include <engine_core/common/files.hpp>
#include <engine_core/hardware/hardware.hpp>
#include <engine_core/runtime/ollama.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/text.hpp>

#include <platform/secret_store.hpp>

#include <fmt/format.h>

#include <unordered_set>

namespace engine_core::active_model {

namespace fs = std::filesystem;

namespace {

// Fresh per-model settings start from kDefaultContextLength; every other field keeps what
// ModelSettings gives it.
ModelSettings default_settings() {
  ModelSettings s;
  s.context_length = kDefaultContextLength;
  return s;
}

// Linear search by id. The pointer points into s.customs and stays valid only while s is unchanged
// and any lock guarding it is held.
const CustomEndpoint* find_endpoint(const Saved& s, std::string_view id) {
  for (const auto& e : s.customs)
    if (e.id == id) return &e;
  return nullptr;
}

// An effort given with the request replaces the endpoint's own, except "off", which for an
// endpoint means "keep what the user saved".
void merge_effort(CustomEndpoint& e, const std::optional<std::string>& effort) {
  if (effort && *effort != "off") e.effort = *effort;
}

// Returns the stored state, or nothing when the file is missing, oversized, not UTF-8 or
// unparsable. A file that exists but cannot be used is moved aside so the next write does not
// destroy it. A failed status check is treated as missing, so that file is not moved.
std::optional<Saved> read_llm_json(const fs::path& path, const ActiveModel::Log& log) {
  auto text = files::read_regular(path, files::kMaxStoreFileBytes);
  if (text && text::valid_utf8(*text)) {
    auto saved = read_saved(*text);
    if (saved) return std::move(*saved);
  }
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  // The first change would replace it: keep it for the user (and the keys it points to).
  fs::path kept_as;
  // On success kept_as receives the new name, which the log line reports. On failure the error
  // text is returned instead.
  auto err = files::set_aside_bad(path, &kept_as);
  if (log) {
    log(err ? fmt::format("llm: {} could not be read and could not be set aside ({}); using the defaults, "
                          "and no change is saved until it can be",
                          path.string(), *err)
            : fmt::format("llm: {} could not be read; kept it as {} and used the defaults", path.string(),
                          kept_as.string()));
  }
  return std::nullopt;
}

// The info cache can be rebuilt, so any read or parse failure yields an empty map and the file is
// left where it is.
InfoMap read_info_json(const fs::path& path) {
  auto text = files::read_regular(path, files::kMaxStoreFileBytes);
  if (!text || !text::valid_utf8(*text)) return {};
  auto info = read_model_info(*text);
  return info ? std::move(*info) : InfoMap{};
}

}  // namespace

// ---- Free functions -------------------------------------------------------------------

void normalize_customs(Saved& s) {
  // Makes the endpoint list consistent. An older single `custom` becomes the first entry, empty or
  // repeated ids get fresh unique ones, active_custom falls back to the first endpoint when it is
  // unset or unknown, and `custom` is rewritten as a copy of the active entry. Example: ids "a",
  // "", "a" keep the first "a" and give the other two new ids, and an active_custom of "b" then
  // becomes "a".
  if (s.customs.empty()) {
    if (!s.custom) {
      s.active_custom.reset();
      return;
    }
    s.customs.push_back(*s.custom);
  }
  std::unordered_set<std::string> seen;
  for (auto& e : s.customs) {
    if (e.id.empty() || seen.contains(e.id)) {
      // Retries until the new id is not taken yet, so ids stay unique even if new_endpoint_id
      // repeats a value.
      do e.id = new_endpoint_id();
      while (seen.contains(e.id));
    }
    seen.insert(e.id);
  }
  if (!s.active_custom || !seen.contains(*s.active_custom)) s.active_custom = s.customs.front().id;
  // This lookup cannot miss: customs is non-empty here, and active_custom was just set to an id in
  // seen, which holds only ids of entries.
  s.custom = *find_endpoint(s, *s.active_custom);
}

bool access_allows(const Saved& s, std::string_view base_url) {
  // Access needs exactly "approved". After that, either any origin passes, or the URL's origin
  // must equal one in custom_origins. A URL with no parsable origin is refused unless custom_any
  // is set.
  if (s.custom_access != "approved") return false;
  if (s.custom_any) return true;
  auto origin = origin_of(base_url);
  if (!origin) return false;
  for (const auto& o : s.custom_origins)
    if (o == *origin) return true;
  return false;
}

// The per-origin secret account name. It is absent when the URL has no origin, so such endpoints
// can only use the shared key.
std::optional<std::string> endpoint_key_entry(std::string_view base_url) {
  auto origin = origin_of(base_url);
  if (!origin) return std::nullopt;
  return std::string(kKeyAccountPrefix) + *origin;
}

std::optional<std::string> read_key(platform::SecretStore& secrets, std::string_view account) {
  auto got = secrets.get(std::string(kKeyService), std::string(account));
  // An empty or non-UTF-8 stored secret counts as no key at all.
  if (!got || got->empty() || !text::valid_utf8(*got)) return std::nullopt;
  return std::move(*got);
}

// ---- Loading and storing ---------------------------------------------------------------

std::shared_ptr<ActiveModel> ActiveModel::load(Log log) {
  // Overload that sets only the log; the directory and the secret store take their defaults.
  Options options;
  options.log = std::move(log);
  return load(std::move(options));
}

std::shared_ptr<ActiveModel> ActiveModel::load(Options options) {
  // Unset options fall back to the engine directory and the platform secret store before any file
  // is read.
  if (!options.dir) options.dir = paths::engine_dir();
  if (!options.secrets) options.secrets = platform::secret_store();
  // A missing or unreadable llm.json gives default state. normalize_customs then runs, so the
  // state is consistent before anyone reads it.
  auto saved = read_llm_json(*options.dir / "llm.json", options.log).value_or(Saved{});
  normalize_customs(saved);
  auto info = read_info_json(*options.dir / "model-info.json");
  return std::make_shared<ActiveModel>(std::move(options), std::move(saved), std::move(info));
}

// The directory and secret-store fallbacks are repeated here, so an ActiveModel built directly,
// without load, still has both.
ActiveModel::ActiveModel(Options options, Saved saved, InfoMap info)
    : dir_(options.dir.value_or(paths::engine_dir())),
      path_(dir_ / "llm.json"),
      runtime_log_(std::move(options.runtime_log)),
      secrets_(options.secrets ? std::move(options.secrets) : platform::secret_store()),
      log_(std::move(options.log)),
      limits_(options.limits),
      saved_(std::move(saved)),
      info_cache_(std::move(info)) {}

fs::path ActiveModel::info_path() const { return dir_ / "model-info.json"; }

void ActiveModel::log(std::string_view line) const {
  if (log_) log_(line);
}

// Takes write_mu_ so this write cannot interleave with commit's write of the same file. It does
// not touch the in-memory state.
std::optional<std::string> ActiveModel::store(const Saved& saved) {
  std::lock_guard write(write_mu_);
  return write_llm(saved);
}

// Returns nothing on success, or a message for the user on failure. The detailed reason goes to
// the log.
std::optional<std::string> ActiveModel::write_llm(const Saved& saved) {
  auto err = files::create_dirs(dir_);
  if (!err) err = files::write_atomic(path_, write_saved(saved));
  if (!err) return std::nullopt;
  log(fmt::format("llm: could not save the model choice to {}: {}", path_.string(), *err));
  return fmt::format("Could not save the model choice: {}", *err);
}

// Maps commit's result to Changed<void>. Both "changed" and "nothing to change" count as success,
// and a write failure becomes a ChangeError carrying the message.
Changed<void> ActiveModel::saved(std::expected<bool, std::string> written) {
  if (!written) return std::unexpected(ChangeError{std::move(written.error()), true});
  return {};
}

Saved ActiveModel::snapshot() const {
  std::lock_guard lock(saved_mu_);
  return saved_;
}

// A normal change: if the write fails, the change is dropped and the message is returned.
// `written` runs only after the change is published.
std::expected<bool, std::string> ActiveModel::update(const std::function<bool(Saved&)>& decide,
                                                     const std::function<void()>& written) {
  return commit(decide, false, written);
}

// A correction is published even when it cannot be written, so it never fails. The result says
// whether decide changed anything.
bool ActiveModel::correct(const std::function<bool(Saved&)>& decide) {
  return commit(decide, true, {}).value_or(true);
}

std::expected<bool, std::string> ActiveModel::commit(const std::function<bool(Saved&)>& decide,
                                                     bool keep_unwritten, const std::function<void()>& written) {
  // Held across copy, decision, write and publish, so changes never overwrite one another
  // and never share llm.json.tmp; readers take only the saved mutex and never wait for it.
  std::lock_guard write(write_mu_);
  // decide runs on a copy without saved_mu_ held, so readers see the old state until replace. If
  // decide returns false, neither the file nor memory changes.
  Saved copy = snapshot();
  if (!decide(copy)) return false;
  // Normalized again because decide may have added, removed or renamed endpoints.
  normalize_customs(copy);
  // Published only once written, so what is served is what a restart reads back; a
  // correction is the exception (write_llm has logged the failure).
  if (auto err = write_llm(copy)) {
    if (!keep_unwritten) return std::unexpected(std::move(*err));
    log("llm: the correction applies now and is saved with the next change that can be written");
  }
  replace(std::move(copy));
  if (written) written();
  return true;
}

void ActiveModel::replace(Saved saved) {
  std::lock_guard lock(saved_mu_);
  saved_ = std::move(saved);
}

AppDefaults ActiveModel::app_defaults() const {
  std::lock_guard lock(saved_mu_);
  return saved_.app_defaults;
}

ExpertSettings ActiveModel::expert() const {
  std::lock_guard lock(saved_mu_);
  return saved_.expert;
}

// ---- Custom endpoints: reading ---------------------------------------------------------

Source ActiveModel::source() const {
  std::lock_guard lock(saved_mu_);
  return saved_.source;
}

// Looks the active endpoint up in the list instead of returning saved_.custom.
std::optional<CustomEndpoint> ActiveModel::custom() const {
  std::lock_guard lock(saved_mu_);
  if (!saved_.active_custom) return std::nullopt;
  if (auto* e = find_endpoint(saved_, *saved_.active_custom)) return *e;
  return std::nullopt;
}

std::vector<CustomEndpoint> ActiveModel::customs() const {
  std::lock_guard lock(saved_mu_);
  return saved_.customs;
}

// Tries the key stored for the endpoint's own origin first, then the shared key. Either may be
// absent.
std::optional<std::string> ActiveModel::key_for(std::string_view base_url) const {
  if (auto entry = endpoint_key_entry(base_url))
    if (auto key = read_key(*secrets_, *entry)) return key;
  return read_key(*secrets_, kSharedKeyAccount);
}

std::optional<std::string> ActiveModel::custom_access() const {
  std::lock_guard lock(saved_mu_);
  return saved_.custom_access;
}

bool ActiveModel::endpoint_allowed(std::string_view base_url) const {
  std::lock_guard lock(saved_mu_);
  return access_allows(saved_, base_url);
}

// ---- Resolving -------------------------------------------------------------------------

Route ActiveModel::route() const {
  // For the custom source, the endpoint must exist and be approved, though its key may still be
  // missing. Otherwise the active local model's settings are used, already clamped by effective.
  if (source() == Source::custom) {
    auto endpoint = custom();
    if (!endpoint) return {Route::Nothing{}};
    if (!endpoint_allowed(endpoint->base_url)) return {Route::NotApproved{}};
    auto key = key_for(endpoint->base_url);
    return {Route::Custom{std::move(*endpoint), std::move(key)}};
  }
  auto name = active();
  if (!name) return {Route::Nothing{}};
  return {Route::Local{settings_for(*name)}};
}

Resolved ActiveModel::resolve(std::string_view app, const std::optional<Choice>& choice,
                              const std::optional<std::string>& effort) const {
  // Precedence runs explicit choice, then the app's stored default, then the global route. An
  // explicit effort always wins; the default's effort fills in only when none was given.
  std::optional<Choice> pick = choice;
  std::optional<std::string> want = effort;
  if (!pick) {
    auto defaults = app_defaults();
    if (auto it = defaults.find(std::string(app)); it != defaults.end()) {
      pick = it->second.choice;
      if (!want) want = it->second.effort;
    }
  }
  if (pick) {
    switch (pick->kind) {
      case Choice::Kind::local: {
        auto active_name = active();
        // The pick gets kActiveAlias when same_tag matches it to the active model, and a per-model
        // session alias otherwise.
        auto alias = active_name && same_tag(*active_name, pick->value) ? std::string(kActiveAlias)
                                                                        : session_alias(pick->value);
        auto settings = settings_for(pick->value);
        return {Resolved::Local{pick, pick->value, std::move(alias), want, std::move(settings)}};
      }
      case Choice::Kind::custom: {
        std::optional<CustomEndpoint> endpoint;
        {
          std::lock_guard lock(saved_mu_);
          // Copied while saved_mu_ is held, because find_endpoint's pointer is only good under the
          // lock.
          if (auto* e = find_endpoint(saved_, pick->value)) endpoint = *e;
        }
        // A request or default naming a removed endpoint is reported as removed rather than
        // falling back to another model.
        if (!endpoint) return {Resolved::Removed{std::string(kRemovedMessage)}};
        if (!endpoint_allowed(endpoint->base_url)) return {Resolved::NotApproved{}};
        merge_effort(*endpoint, want);
        auto key = key_for(endpoint->base_url);
        return {Resolved::Custom{pick, std::move(*endpoint), std::move(key)}};
      }
      case Choice::Kind::zorvelle:
        // This kind passes its value and effort through as they are, with no lookup or approval
        // check.
        return {Resolved::Zorvelle{pick->value, want}};
    }
  }
  // With no usable pick, the result follows route(). The Choice is left empty to mark that nothing
  // was picked.
  auto r = route();
  if (auto* local = std::get_if<Route::Local>(&r.value)) {
    // active() is read again after route(), so a model cleared in between gives NoModel.
    auto name = active();
    if (!name) return {Resolved::NoModel{}};
    return {Resolved::Local{std::nullopt, std::move(*name), std::string(kActiveAlias), want,
                            std::move(local->settings)}};
  }
  if (auto* c = std::get_if<Route::Custom>(&r.value)) {
    merge_effort(c->endpoint, want);
    return {Resolved::Custom{std::nullopt, std::move(c->endpoint), std::move(c->key)}};
  }
  if (std::holds_alternative<Route::NotApproved>(r.value)) return {Resolved::NotApproved{}};
  return {Resolved::NoModel{}};
}

// ---- Local models and their settings ----------------------------------------------------

std::optional<std::string> ActiveModel::active() const {
  std::lock_guard lock(saved_mu_);
  return saved_.active;
}

Changed<void> ActiveModel::set_active(const std::optional<std::string>& name,
                                      const std::vector<std::string>& installed) {
  // The stored name is the installed spelling that same_tag matched, not the caller's spelling.
  std::optional<std::string> value;
  if (name) {
    for (const auto& n : installed) {
      if (same_tag(n, *name)) {
        value = n;
        break;
      }
    }
    if (!value) return std::unexpected(ChangeError{"This model is not on this computer. Download it first."});
  }
  // Written even when it did not change, so the file always says what was picked last.
  auto written = saved(update([&](Saved& s) {
    s.active = value;
    return true;
  }));
  // Only a successful write invalidates the applied state. A failed one leaves both the file and
  // memory as they were.
  if (written) invalidate_applied();
  return written;
}

void ActiveModel::forget(std::string_view name) {
  // Runs as a correction: it clears active only when active names this model, and the change is
  // published even if the write fails.
  bool changed = correct([&](Saved& s) {
    if (!s.active || !same_tag(*s.active, name)) return false;
    s.active.reset();
    return true;
  });
  if (changed) invalidate_applied();
}

// Needs the cached KV layout and weight size for the model, plus a GPU budget; if any of them is
// missing there is no safe limit. The info lock is released before the GPU lock is taken.
std::optional<std::uint32_t> ActiveModel::safe_window(std::string_view name) const {
  std::optional<context_fit::KvLayout> layout;
  std::optional<std::uint64_t> weights;
  {
    std::lock_guard lock(info_mu_);
    if (auto it = info_cache_.find(std::string(name)); it != info_cache_.end()) {
      layout = it->second.layout;
      weights = it->second.weights;
    }
  }
  auto budget = gpu_budget();
  if (!budget || !layout || !weights) return std::nullopt;
  return context_fit::safe_max(*layout, *weights, *budget);
}

// The window is the smallest of the saved length, the model's max_context and the GPU limit, and
// over_limit swaps the safe limit for risky_max. Example: saved 32768, max_context 16384 and safe
// 12000 without over_limit give 12000. With no budget known, the same values give 16384.
ModelSettings ActiveModel::effective(std::string_view name, ModelSettings entry) const {
  std::optional<std::uint32_t> max_context;
  {
    std::lock_guard lock(info_mu_);
    if (auto it = info_cache_.find(std::string(name)); it != info_cache_.end())
      max_context = it->second.max_context;
  }
  auto window = entry.context_length;
  if (max_context && *max_context < window) window = *max_context;
  if (auto safe = safe_window(name)) {
    auto limit = entry.over_limit ? context_fit::risky_max(*safe, max_context) : *safe;
    if (limit < window) window = limit;
  }
  entry.context_length = window;
  return entry;
}

// Models with nothing saved get default settings. The result always goes through effective, so
// callers get the clamped window.
ModelSettings ActiveModel::settings_for(std::string_view name) const {
  ModelSettings entry = default_settings();
  {
    std::lock_guard lock(saved_mu_);
    if (auto it = saved_.settings.find(std::string(name)); it != saved_.settings.end()) entry = it->second;
  }
  return effective(name, std::move(entry));
}

void ActiveModel::refresh_gpu() {
  // An explicit runtime_log_ overrides the runtime's usual log path. A missing log reads as empty
  // text, which finds no GPUs and so keeps the last budget.
  auto path = runtime_log_ ? *runtime_log_ : ollama::log_path();
  auto bytes = files::read_text(path).value_or(std::string());
  auto gpus = hardware::parse_gpus(text::lossy_utf8(bytes));
  // A log without GPU lines (the runtime restarted, say) keeps the last budget.
  if (gpus.empty()) return;
  auto budget = context_fit::GpuBudget::from_gpus(gpus);
  std::lock_guard lock(gpu_mu_);
  gpu_budget_ = std::move(budget);
}

std::optional<context_fit::GpuBudget> ActiveModel::gpu_budget() const {
  std::lock_guard lock(gpu_mu_);
  return gpu_budget_;
}

bool ActiveModel::disable_draft() {
  // With no saved entry, the defaults are stored with no_draft set. Returns false when no model is
  // active or drafting is already off.
  bool changed = correct([&](Saved& s) {
    if (!s.active) return false;
    auto it = s.settings.find(*s.active);
    auto entry = it != s.settings.end() ? it->second : default_settings();
    if (entry.no_draft) return false;
    entry.no_draft = true;
    s.settings.insert_or_assign(*s.active, entry);
    return true;
  });
  if (changed) invalidate_applied();
  return changed;
}

bool ActiveModel::revert_over_limit() {
  // Reverts only an active model that has a saved entry with over_limit set and a known safe
  // window.
  bool changed = correct([&](Saved& s) {
    if (!s.active) return false;
    auto it = s.settings.find(*s.active);
    if (it == s.settings.end() || !it->second.over_limit) return false;
    auto safe = safe_window(*s.active);
    if (!safe) return false;
    // Computed before over_limit is cleared, so it records the clamped window that was in use.
    // Example: if effective gave 20000 and the safe window is 12000, reverted_from becomes 20000
    // and context_length becomes 12000.
    auto failed = effective(*s.active, it->second).context_length;
    it->second.reverted_from = failed;
    it->second.context_length = *safe;
    it->second.over_limit = false;
    return true;
  });
  if (changed) invalidate_applied();
  return changed;
}

// ---- Model facts cache -----------------------------------------------------------------

std::optional<Info> ActiveModel::cached_info(std::string_view name) const {
  std::lock_guard lock(info_mu_);
  if (auto it = info_cache_.find(std::string(name)); it != info_cache_.end()) return it->second;
  return std::nullopt;
}

InfoMap ActiveModel::info_snapshot() const {
  std::lock_guard lock(info_mu_);
  return info_cache_;
}

void ActiveModel::remember_info(std::string name, Info info) {
  // Writes in the order of the inserts, so a later snapshot is never overwritten by an
  // earlier one.
  std::lock_guard write(info_write_mu_);
  // The copy is taken under info_mu_ and written after that lock is released, so readers of the
  // cache never wait on the disk.
  InfoMap copy;
  {
    std::lock_guard lock(info_mu_);
    info_cache_.insert_or_assign(std::move(name), std::move(info));
    copy = info_cache_;
  }
  // A cache: a failed write only means asking the runtime again later.
  if (files::create_dirs(dir_)) return;
  (void)files::write_atomic(info_path(), write_model_info(copy));
}

// ---- What the runtime has prepared -------------------------------------------------------

bool ActiveModel::applied() const { return (applied_state_.load(std::memory_order_acquire) & 1) != 0; }

// applied_state_ holds the generation in its upper bits and the applied flag in bit 0. Example: 5
// is generation 2, applied, and 4 is generation 2, not yet applied.
std::uint64_t ActiveModel::applied_generation() const {
  return applied_state_.load(std::memory_order_acquire) >> 1;
}

bool ActiveModel::mark_applied_if(std::uint64_t generation) {
  // Sets the flag only if no invalidation happened since the caller read the generation.
  // compare_exchange_weak reloads cur when it fails, so the generation test runs again after each
  // failure.
  auto cur = applied_state_.load(std::memory_order_acquire);
  for (;;) {
    if ((cur >> 1) != generation) return false;
    if (applied_state_.compare_exchange_weak(cur, (generation << 1) | 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
      return true;
  }
}

bool ActiveModel::add_applied_alias_if(std::string alias, std::uint64_t generation) {
  // The generation is checked under the alias mutex; invalidate_applied bumps it before it
  // takes that mutex to empty the set, so a stale insert is either refused or emptied.
  std::lock_guard lock(aliases_mu_);
  if (applied_generation() != generation) return false;
  applied_aliases_.insert(std::move(alias));
  return true;
}

bool ActiveModel::is_applied_for(std::string_view alias) const {
  std::lock_guard lock(aliases_mu_);
  return applied_aliases_.contains(alias);
}

void ActiveModel::invalidate_applied() {
  // Bumps the generation and clears the applied bit in one atomic step; from 5 (generation 2,
  // applied) it stores 6 (generation 3, not applied). Only then are the aliases cleared under
  // aliases_mu_, the order add_applied_alias_if relies on.
  auto cur = applied_state_.load(std::memory_order_relaxed);
  while (!applied_state_.compare_exchange_weak(cur, ((cur >> 1) + 1) << 1, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
  std::lock_guard lock(aliases_mu_);
  applied_aliases_.clear();
}

}  // namespace engine_core::active_model
