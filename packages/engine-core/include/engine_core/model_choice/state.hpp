#pragma once
// The model choice state: the user's choices (llm.json), the facts learned about local
// models (model-info.json), the GPU budget and what the local runtime has prepared.
//
// Locks: four blocking mutexes (saved choices, model facts, GPU budget, prepared alias
// names), each held only to copy values in or out and never two at once; one writer
// mutex that serialises whole changes (copy, decide, write llm.json, publish) so that
// concurrent changes never lose one another, while readers only ever wait for a copy;
// and one asynchronous mutex that lets one preparation run in the runtime at a time.
#include <engine_core/model_choice/records.hpp>
#include <engine_core/model_choice/rules.hpp>
#include <engine_core/hardware/context_fit.hpp>

#include <io/async_mutex.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform {
class SecretStore;
}

namespace engine_core::active_model {

// The keychain service of endpoint keys, and the accounts it holds them under.
inline constexpr std::string_view kKeyService = "Zorvelle Engine";
inline constexpr std::string_view kKeyAccountPrefix = "custom-endpoint-key:";
inline constexpr std::string_view kSharedKeyAccount = "custom-endpoint-key";

// The window of a model that has no settings entry.
inline constexpr std::uint32_t kDefaultContextLength = 32768;

// Bounds of the calls to the local runtime. Model loads are slow, so they are generous:
// they only keep a hung runtime from holding the preparation lock for ever.
struct Limits {
  std::chrono::milliseconds unload = std::chrono::minutes(2);
  std::chrono::milliseconds create = std::chrono::minutes(15);
  std::chrono::milliseconds show = std::chrono::minutes(2);
  std::chrono::milliseconds tags = std::chrono::minutes(2);
};

// Where the state lives and what it talks to. Every field has a production default.
struct Options {
  std::optional<std::filesystem::path> dir;          // default: paths::engine_dir()
  std::optional<std::filesystem::path> runtime_log;  // default: ollama::log_path(), read when refreshed
  std::shared_ptr<platform::SecretStore> secrets;    // default: platform::secret_store()
  std::function<void(std::string_view)> log;         // the engine log; default: nothing
  Limits limits;
};

// The outcome of resolving one request's model.
struct Resolved {
  struct Local {
    std::optional<Choice> pick;  // none when it came from the active model
    std::string model;
    std::string alias;
    std::optional<std::string> effort;
    ModelSettings settings;
    bool operator==(const Local&) const = default;
  };
  struct Custom {
    std::optional<Choice> pick;  // none when it came from the active source
    CustomEndpoint endpoint;     // effort already merged with the request's
    std::optional<std::string> key;
    bool operator==(const Custom&) const = default;
  };
  struct Zorvelle {
    std::string id;
    std::optional<std::string> effort;
    bool operator==(const Zorvelle&) const = default;
  };
  struct NotApproved {
    bool operator==(const NotApproved&) const = default;
  };
  struct Removed {
    std::string message;
    bool operator==(const Removed&) const = default;
  };
  struct NoModel {
    bool operator==(const NoModel&) const = default;
  };
  std::variant<Local, Custom, Zorvelle, NotApproved, Removed, NoModel> value;
};

inline constexpr std::string_view kRemovedMessage =
    "The endpoint model picked for this session was removed. Pick another model.";

// Where a request that names no model goes, by the active source alone.
struct Route {
  struct Local {
    ModelSettings settings;
    bool operator==(const Local&) const = default;
  };
  struct Custom {
    CustomEndpoint endpoint;
    std::optional<std::string> key;
    bool operator==(const Custom&) const = default;
  };
  struct NotApproved {
    bool operator==(const NotApproved&) const = default;
  };
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  std::variant<Local, Custom, NotApproved, Nothing> value;
};

// The fields of an endpoint as a save request gives them.
struct CustomFields {
  std::string base_url;
  std::string model;
  std::optional<std::uint32_t> context_length;
  std::optional<Protocol> protocol;
  std::optional<std::string> effort;
  std::optional<std::string> api_key;  // given (even empty) replaces or deletes the stored key
};

// An endpoint with its key, for a copy in the user's account.
struct AccountCopy {
  CustomEndpoint endpoint;
  std::string key;  // empty when none is stored
};

// ---- Free functions of the state ------------------------------------------------------

// The record's custom endpoints in normal form: an older lone `custom` joins the list,
// every id is non-empty and unique, `activeCustom` names an entry whenever there is one,
// and `custom` is a copy of that entry.
void normalize_customs(Saved& saved);

// Access is "approved" exactly, and any endpoint or the address's origin is approved.
bool access_allows(const Saved& saved, std::string_view base_url);

// The keychain account holding the key of an endpoint at this address; none when the
// address has no origin.
std::optional<std::string> endpoint_key_entry(std::string_view base_url);

// The secret of one keychain item; none when it is missing, unreadable, not UTF-8 or empty.
std::optional<std::string> read_key(platform::SecretStore& secrets, std::string_view account);

// The body of an expert change: every key optional; absent or null leaves a setting as is.
struct ExpertPatch {
  std::optional<bool> enabled;
  std::optional<std::string> choice;  // "zorvelle:<id>" or "custom:<id>"
  std::optional<std::string> effort;  // blank or "default" removes it
  std::optional<std::uint32_t> max_calls;
  std::optional<double> max_credits;
  std::optional<bool> offered;
  bool operator==(const ExpertPatch&) const = default;
};

namespace strict {
struct Node;
}
// The strict reader of an ExpertPatch body (expert.cpp); see strict_json.hpp.
std::expected<void, std::string> read_into(ExpertPatch& out, const strict::Node& n);

// The patched settings, or the message of the first failed check; the whole patch or none
// of it. `custom_ids` are the ids of the saved endpoints. Touches no state. (expert.cpp)
Result<ExpertSettings> apply_expert_patch(ExpertSettings current, const ExpertPatch& patch,
                                          const std::vector<std::string>& custom_ids);

class ActiveModel;

// Why a change of the saved choices did not happen: its own checks refused it, or it was
// decided but llm.json could not be written (`unsaved`); the record then stays as on disk.
struct ChangeError {
  std::string message;
  bool unsaved = false;
};
template <class T>
using Changed = std::expected<T, ChangeError>;

// The facts of a local model: from the cache, else asked of the runtime and remembered.
// Never fails. (prepare.cpp)
boost::asio::awaitable<Info> model_info(ActiveModel& state, std::string name);

// ---- The state ----------------------------------------------------------------------

class ActiveModel {
 public:
  using Log = std::function<void(std::string_view)>;

  // Reads llm.json and model-info.json from the engine folder. Never fails: an unreadable
  // llm.json is kept as llm.json.bad (one line to `log`) and the defaults are used.
  static std::shared_ptr<ActiveModel> load(Log log = {});
  static std::shared_ptr<ActiveModel> load(Options options);

  ActiveModel(const ActiveModel&) = delete;
  ActiveModel& operator=(const ActiveModel&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& path() const { return path_; }  // llm.json
  std::filesystem::path info_path() const;                     // model-info.json
  const Limits& limits() const { return limits_; }
  platform::SecretStore& secrets() const { return *secrets_; }
  // Writes one line to the engine log (no-op without a sink).
  void log(std::string_view line) const;

  // ---- Saved choices: reading and the serialised change ----

  // A copy of the whole record.
  Saved snapshot() const;

  // One serialised change: `decide` gets a copy of the record; when it returns true the
  // copy is normalised, written to llm.json and, once written, published; on false nothing
  // is written. Changes run one at a time, so each decides on the record the previous one
  // left. Returns what `decide` returned, or the failure's text when llm.json could not be
  // written (the record then stays as it was; the log has a line). `decide` must not call
  // another change. `written` runs once the change is written and published, still in turn
  // with the other changes: for what may only go once llm.json no longer needs it.
  std::expected<bool, std::string> update(const std::function<bool(Saved&)>& decide,
                                          const std::function<void()>& written = {});
  // The same for the engine's own corrections (a revoked access, a deleted or failing model):
  // they take effect even when llm.json cannot be written, since keeping the old record would
  // keep serving what must stop. A failed write is logged; the next change that is written
  // carries the correction to the file. Returns what `decide` returned.
  bool correct(const std::function<bool(Saved&)>& decide);

  // The same for a decision that answers a Result: the change is written when it holds a
  // value, and that value is handed back; a refusal or a failed write is the error.
  template <class F>
  Changed<typename std::invoke_result_t<F&, Saved&>::value_type> change(F&& decide) {
    using R = std::invoke_result_t<F&, Saved&>;
    std::optional<R> out;
    auto written = update([&](Saved& s) {
      out.emplace(decide(s));
      return out->has_value();
    });
    if (!written) return std::unexpected(ChangeError{std::move(written.error()), true});
    if (!*out) return std::unexpected(ChangeError{std::move(out->error())});
    if constexpr (std::is_void_v<typename R::value_type>)
      return {};
    else
      return std::move(**out);
  }

  // Writes the record to llm.json (llm.json.tmp, then a rename): nothing, or the failure's
  // text (also written to the log). It does not touch the record in memory: change through
  // update (which writes by itself; never call this from inside a decision).
  std::optional<std::string> store(const Saved& saved);

  AppDefaults app_defaults() const;
  ExpertSettings expert() const;

  // ---- Expert settings and per-app defaults (expert.cpp) ----

  // Writes llm.json even when the patch changes nothing; a refused patch changes nothing.
  Changed<ExpertSettings> set_expert(const ExpertPatch& patch);
  // Sets (or, without a pick, clears) the default of the app id trimmed.
  Changed<void> set_app_default(std::string_view app, const std::optional<AppChoice>& pick);

  // ---- Custom endpoints: reading ----

  Source source() const;
  std::optional<CustomEndpoint> custom() const;
  std::vector<CustomEndpoint> customs() const;
  // The endpoint's own key, else the shared one, else none. Reads the keychain unlocked.
  std::optional<std::string> key_for(std::string_view base_url) const;

  // ---- Custom endpoints: writing (custom_write.cpp) ----

  Changed<std::string> set_custom(std::optional<std::string> id, bool add, CustomFields fields);
  Changed<void> use_custom(std::string_view id);
  Changed<void> set_source(Source source);
  Changed<void> remove_custom(std::string_view id);
  Changed<void> clear_custom();

  // ---- Custom-endpoint access ----

  std::optional<std::string> custom_access() const;
  bool endpoint_allowed(std::string_view base_url) const;
  // (custom_write.cpp)
  void set_custom_access(const std::optional<nlohmann::json>& answer);
  bool may_use_custom(std::string_view app, const std::optional<Choice>& choice) const;
  std::optional<AccountCopy> account_copy(std::string_view id) const;
  Changed<void> set_in_account(std::string_view id, bool in_account);

  // ---- Resolving ----

  Resolved resolve(std::string_view app, const std::optional<Choice>& choice,
                   const std::optional<std::string>& effort) const;
  Route route() const;

  // ---- Local models and their settings ----

  std::optional<std::string> active() const;
  Changed<void> set_active(const std::optional<std::string>& name, const std::vector<std::string>& installed);
  void forget(std::string_view name);
  ModelSettings settings_for(std::string_view name) const;
  std::optional<std::uint32_t> safe_window(std::string_view name) const;
  void refresh_gpu();
  std::optional<context_fit::GpuBudget> gpu_budget() const;
  bool disable_draft();
  bool revert_over_limit();

  // ---- Model facts cache ----

  std::optional<Info> cached_info(std::string_view name) const;
  InfoMap info_snapshot() const;
  // Inserts (or replaces) one entry and rewrites model-info.json in place from the cache.
  void remember_info(std::string name, Info info);

  // ---- What the runtime has prepared ----

  // The active alias is prepared for the current active model and settings.
  bool applied() const;
  bool is_applied_for(std::string_view alias) const;
  // Forgets every preparation; a preparation running now will not count when it ends.
  void invalidate_applied();
  // Read before a preparation reads what to prepare (the active model, its settings);
  // the marks below take effect only when no invalidation happened since.
  std::uint64_t applied_generation() const;
  bool mark_applied_if(std::uint64_t generation);
  bool add_applied_alias_if(std::string alias, std::uint64_t generation);

  // Serialises preparations in the runtime (the active alias and session aliases).
  io::AsyncMutex prepare_lock;

  // Prepares "zorvelle/active" for the active model (prepare.cpp).
  boost::asio::awaitable<Result<void>> apply();
  // Prepares a session alias for a picked local model (alias.cpp).
  boost::asio::awaitable<Result<void>> prepare_alias(std::string model, std::string alias);

  explicit ActiveModel(Options options, Saved saved, InfoMap info);

 private:
  // Publishes a normalised record (under the saved mutex only).
  void replace(Saved saved);
  // Success unless the change could not be written.
  static Changed<void> saved(std::expected<bool, std::string> written);
  // One serialised change; `keep_unwritten` publishes it even when the write fails.
  std::expected<bool, std::string> commit(const std::function<bool(Saved&)>& decide, bool keep_unwritten,
                                          const std::function<void()>& written);
  // Writes llm.json: nothing, or the failure's text; the caller holds write_mu_.
  std::optional<std::string> write_llm(const Saved& saved);
  // A stored entry with its window lowered to the model's largest and the GPU's limit.
  ModelSettings effective(std::string_view name, ModelSettings entry) const;

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::optional<std::filesystem::path> runtime_log_;
  std::shared_ptr<platform::SecretStore> secrets_;
  Log log_;
  Limits limits_;

  mutable std::mutex saved_mu_;
  Saved saved_;
  std::mutex write_mu_;  // one change (and one llm.json write) at a time

  mutable std::mutex info_mu_;
  InfoMap info_cache_;
  std::mutex info_write_mu_;  // one model-info.json write at a time

  mutable std::mutex gpu_mu_;
  std::optional<context_fit::GpuBudget> gpu_budget_;

  mutable std::mutex aliases_mu_;
  std::set<std::string, std::less<>> applied_aliases_;

  // Generation times two, plus one while the active alias is prepared.
  std::atomic<std::uint64_t> applied_state_{0};
};

}  // namespace engine_core::active_model
