#pragma once
// The memory store: short items (rules, decisions, preferences, recipes, events) in one
// SQLite database, one connection behind one lock, and each project's items mirrored in
// `.zorvelle/memory.md` inside the project.
#include <engine_core/common/sqlite.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Clock;
}

namespace engine_core::memory {

namespace fs = std::filesystem;

class Kind {
 public:
  enum Value : std::uint8_t { project, user, episode, skill };
  constexpr Kind(Value v = project) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Also takes "rule", "decision", "preference", "event" and "recipe"; trims, ASCII case.
  static std::optional<Kind> parse(std::string_view text);
  // "project", "user", "episode" or "skill".
  std::string_view word() const;

 private:
  Value v_;
};

struct Item {
  std::string id;
  Kind kind = Kind::project;
  std::string scope;
  std::optional<std::string> project;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> app;
  std::optional<std::string> run;
  std::optional<std::string> agent;
  std::uint8_t importance = 3;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::int64_t uses = 0;
  std::optional<std::string> supersedes;
  std::optional<std::string> superseded_by;
};

// What an app asks to remember; every field may be missing.
struct NewItem {
  std::string type;
  std::string content;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  std::optional<std::uint8_t> importance;
  std::optional<std::string> app;
  std::optional<std::string> run;
  std::optional<std::string> agent;
  std::optional<std::string> supersedes;
};

// The body of a recall; every key may be missing.
struct RecallQuery {
  std::string query{};
  std::vector<std::string> types{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> budget_tokens{};
  std::optional<std::string> project{};
};

struct Recalled {
  Item item;  // as read, before this recall counted its use
  double score = 0;
};

struct Dropped {
  std::string id;
  std::string reason;  // "limit" or "budget"
};

struct RecallResult {
  std::vector<Recalled> items;
  std::vector<Dropped> dropped;
  std::uint64_t budget_tokens = 0;
  std::uint64_t used_tokens = 0;
};

// The filters of a listing, as given in the query string.
struct ListQuery {
  std::optional<std::string> project{};
  std::optional<std::string> scope{};
  std::optional<std::string> type{};
  std::optional<std::string> q{};
  bool include_old = false;
};

// An edit: a missing field keeps the stored value.
struct Patch {
  std::optional<std::string> content{};
  std::optional<std::string> type{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::uint8_t> importance{};
};

struct ProjectSummary {
  std::string project;
  std::int64_t items = 0;
  std::int64_t updated_at = 0;
};

// One item of a memory export file; the null forms come from files made elsewhere.
struct ExportItem {
  std::string content;
  Kind kind = Kind::project;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  std::optional<std::uint8_t> importance;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
};

struct ExportFile {
  std::string format = "zorvelle-memory";
  std::uint32_t version = 1;
  std::uint64_t exported_at = 0;
  std::vector<ExportItem> items;
};

// Import records; import.hpp has them.
struct PreviewRequest;
struct ImportPreview;
struct ImportRequest;
struct ImportResult;
struct ImportBatch;
struct UndoResult;

struct MemoryError {
  std::string message;
  std::string code;  // "storage", "file", "invalid_request" or "not_found"
};

template <class T>
using Outcome = std::expected<T, MemoryError>;

MemoryError storage_error(std::string message);

// The sixteen columns every whole-item query selects, in this order.
inline constexpr std::string_view kItemColumns =
    "id, kind, scope, project, content, tags, app, run, agent, importance, created_at, updated_at, "
    "last_used_at, uses, supersedes, superseded_by";

// The same, each with the "items." prefix, for queries that join the full-text index.
inline constexpr std::string_view kItemColumnsQualified =
    "items.id, items.kind, items.scope, items.project, items.content, items.tags, items.app, items.run, "
    "items.agent, items.importance, items.created_at, items.updated_at, items.last_used_at, items.uses, "
    "items.supersedes, items.superseded_by";

inline constexpr std::size_t kMaxContentChars = 1000;

// How long a changed memory.md must stay as it is before the store takes it in or writes over
// it: an editor saving in place truncates the file and writes it in pieces.
inline constexpr std::chrono::milliseconds kSettleTime{2000};
// The settle time of every store not given one of its own, in place of kSettleTime.
void set_settle_time(std::chrono::milliseconds settle);

// <engine folder>/memory/memory.db
fs::path db_path();

// The normalised absolute folder path, or none for a relative, oversized or odd path. "." and
// ".." are resolved as text and repeated slashes joined, so every spelling of a folder gives
// one key.
std::optional<std::string> project_key(std::string_view path);
// 12 random lower-case hex digits.
std::string new_id();
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
// Reads a row of the item column list by position; a NULL or a wrong type fails.
sqlite::Result<Item> item_from_row(const sqlite::Statement& row);
// <project>/.zorvelle/memory.md
fs::path memory_file_path(std::string_view project);
// Whether a key names a folder on this system: a drive-letter or network-share key
// ("//server/share") does not. The system would read "//p/x" as "/p/x", whose own key is
// another project.
bool names_local_folder(std::string_view project);
// Splits at runs of Unicode white space and joins the pieces with single spaces.
std::string collapse_white_space(std::string_view text);

// Lower-cased words of a text, without stop words, short words and repeats; at most 12.
std::vector<std::string> search_terms(std::string_view text);
// The terms as quoted prefix phrases joined by " OR "; empty without terms.
std::string match_query(const std::vector<std::string>& terms);
// Relevance, importance, freshness and use, rounded to three decimals.
double recall_score(double relevance, const Item& item, std::int64_t now_ms);

// Compact JSON, keys in the file's order.
std::string export_json(const ExportFile& file);
// A memory export file from disk; anything but a readable version 0 or 1 file is an
// "invalid_request" error that says why.
Outcome<ExportFile> read_export_file(const fs::path& path);

class Store {
 public:
  static Outcome<std::unique_ptr<Store>> open(const fs::path& path);

  Outcome<Item> get(const std::string& id);
  Outcome<Item> remember(NewItem item);
  Outcome<RecallResult> recall(const RecallQuery& query);
  // At most 500 items, newest update first.
  Outcome<std::vector<Item>> list(const ListQuery& query);
  Outcome<Item> update(const std::string& id, const Patch& patch);
  Outcome<void> remove(const std::string& id);
  // Projects with current items, most recently updated first.
  Outcome<std::vector<ProjectSummary>> projects();
  // The current items, oldest first.
  Outcome<ExportFile> export_file();
  // The id of a current item of this kind and project (none for user items) with this text,
  // ASCII letter case aside.
  Outcome<std::optional<std::string>> find_duplicate(Kind kind, const std::optional<std::string>& project,
                                                     std::string_view text);
  // What an import of this source would bring in; reads files and the database only.
  Outcome<ImportPreview> import_preview(const PreviewRequest& request);
  // Takes the candidates in as one batch that can be undone.
  Outcome<ImportResult> import_items(const ImportRequest& request);
  // The 100 newest batches.
  Outcome<std::vector<ImportBatch>> imports();
  // Deletes the batch's items (superseded ones too) and the batch.
  Outcome<UndoResult> undo_import(const std::string& id);
  // Takes the user's edits of the project's memory file in, then rewrites it from the database.
  // A save that has not settled yet is neither taken in nor written over: the file catches up
  // later (catch_up).
  Outcome<void> write_memory_file(const std::string& project);
  // Takes the user's edits of the project's memory file in, then rewrites it; a file as the
  // store last wrote it is left alone.
  Outcome<void> sync_memory_file(const std::string& project);
  // Steps every project whose memory file waits (a save not settled yet, or changes the file
  // lacks) and whose time has come; when the next one is due, if any.
  std::optional<std::chrono::steady_clock::time_point> catch_up();
  // When the next memory file is due for catch_up, if any; without the lock.
  std::optional<std::chrono::steady_clock::time_point> next_catch_up() const;
  // The project's current items, oldest first; the caller holds the lock.
  sqlite::Result<std::vector<Item>> project_items(const std::string& project);

  // Closes the database once running operations are done, folding its write-ahead log into
  // the file; later operations fail with "storage".
  void close();

  // The clock and settle time the memory files are judged by (tests move their own clock).
  void set_clock(std::shared_ptr<const platform::Clock> clock);
  void set_settle_time(std::chrono::milliseconds settle);

  ~Store();

  // The connection, for callers that hold `lock()`.
  sqlite::Database& database() { return db_; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

 private:
  explicit Store(sqlite::Database db);
  Outcome<Item> get_locked(const std::string& id);
  // One step under the lock: takes in the edits of each project's memory file once the save
  // has settled, runs `change` (when given), and rewrites the files that were taken in or that
  // the change may have touched, unless a save there has not settled. The rewrite starts from
  // the file this step read; a save that comes in before it is put back, never written over.
  Outcome<void> file_step(std::span<const std::string> projects,
                          const std::function<Outcome<void>()>& change);
  struct TakenIn;
  struct Mirror;
  struct Mirrors;
  Mirror& mirror_locked(const std::string& project);
  Outcome<TakenIn> take_in_locked(const std::string& project);
  // Merges a person's save into the items: what they changed or added is taken in, and an
  // item is deleted only when the copy they edited surely held it.
  Outcome<void> apply_edits_locked(const std::string& project, std::string_view text, TakenIn& taken);
  Outcome<void> rewrite_locked(const std::string& project, TakenIn& taken);
  std::chrono::milliseconds settle_time() const;

  std::mutex mu_;  // not re-entrant: no operation calls another while holding it
  sqlite::Database db_;
  std::shared_ptr<const platform::Clock> clock_;
  std::optional<std::chrono::milliseconds> settle_;
  std::unique_ptr<Mirrors> mirrors_;
  std::atomic<std::int64_t> next_due_{0};  // steady-clock nanoseconds; 0: nothing waits
};

// The process-wide store, opened on first use; a failed open is tried again next time.
Outcome<Store*> shared();
// Closes the process-wide store if it was opened; for a clean stop of the process.
void close_shared();

}  // namespace engine_core::memory
