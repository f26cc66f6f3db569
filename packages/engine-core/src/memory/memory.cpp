/*
 * Holds the core of the memory store. It opens the SQLite database, creates the items table with
 * its full-text index, the project file hashes and the import batches, and moves project values to
 * their normal keys. Folder paths become project keys through project_key, and text and tags are
 * normalized before they are stored. item_from_row turns each row back into an Item by column
 * position. shared() opens one process-wide Store lazily and keeps it until exit. remember checks
 * and scrubs new text, then inside file_step either refreshes a duplicate or inserts a row and
 * links the item it supersedes.
 */
#include <engine_core/common/files.hpp>
#include <engine_core/memory/memory.hpp>

#include "unicode.hpp"

#include <engine_core/common/random.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/memory/scrub.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_core::memory {

namespace {

// The words Kind::parse accepts: the four kind names plus aliases. rule and decision give project,
// preference gives user, event gives episode, and recipe gives skill.
constexpr std::array<std::pair<std::string_view, Kind::Value>, 9> kKindWords = {{
    {"project", Kind::project},
    {"user", Kind::user},
    {"episode", Kind::episode},
    {"skill", Kind::skill},
    {"rule", Kind::project},
    {"decision", Kind::project},
    {"preference", Kind::user},
    {"event", Kind::episode},
    {"recipe", Kind::skill},
}};

// Run on every open, so each statement is guarded with IF NOT EXISTS. items_fts is an FTS5 index
// over content and tags that takes its text from items by rowid. The three triggers keep it in
// step on insert, on delete, and on updates of content or tags only. items_updated serves the
// listing's newest-first walk.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  scope TEXT NOT NULL,\n"
    "  project TEXT,\n"
    "  content TEXT NOT NULL,\n"
    "  tags TEXT NOT NULL DEFAULT '',\n"
    "  app TEXT,\n"
    "  run TEXT,\n"
    "  agent TEXT,\n"
    "  importance INTEGER NOT NULL DEFAULT 3,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  last_used_at INTEGER,\n"
    "  uses INTEGER NOT NULL DEFAULT 0,\n"
    "  supersedes TEXT,\n"
    "  superseded_by TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS items_project ON items(project);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(content, tags, content='items', "
    "content_rowid='rowid', tokenize='unicode61 remove_diacritics 2');\n"
    "CREATE TRIGGER IF NOT EXISTS items_ai AFTER INSERT ON items BEGIN\n"
    "  INSERT INTO items_fts(rowid, content, tags) VALUES (new.rowid, new.content, new.tags);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS items_ad AFTER DELETE ON items BEGIN\n"
    "  INSERT INTO items_fts(items_fts, rowid, content, tags) VALUES ('delete', old.rowid, old.content, "
    "old.tags);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS items_au AFTER UPDATE OF content, tags ON items BEGIN\n"
    "  INSERT INTO items_fts(items_fts, rowid, content, tags) VALUES ('delete', old.rowid, old.content, "
    "old.tags);\n"
    "  INSERT INTO items_fts(rowid, content, tags) VALUES (new.rowid, new.content, new.tags);\n"
    "END;\n"
    "CREATE TABLE IF NOT EXISTS project_files (\n"
    "  project TEXT PRIMARY KEY,\n"
    "  written_hash TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS import_batches (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  source TEXT NOT NULL,\n"
    "  label TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  added INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS items_run ON items(run);\n"
    "CREATE INDEX IF NOT EXISTS items_updated ON items(updated_at);\n"
    "PRAGMA user_version = 2;\n";

// The longest project key project_key accepts, in bytes after normalizing.
constexpr std::size_t kMaxKeyBytes = 1024;

// Creates the missing folders of `dir`, private to the user; existing ones are left as they are.
const char* type_name(sqlite::ColumnType t) {
  // Names a column type for error messages.
  switch (t) {
    case sqlite::ColumnType::integer:
      return "an integer";
    case sqlite::ColumnType::real:
      return "a real number";
    case sqlite::ColumnType::text:
      return "text";
    case sqlite::ColumnType::blob:
      return "a blob";
    case sqlite::ColumnType::null:
      return "NULL";
  }
  // Reached only for a value outside the enum's named cases.
  return "NULL";
}

// E.g. "column 9 (importance) holds text where an integer was expected".
std::string wrong_type(const sqlite::Statement& row, int column, const char* expected) {
  return fmt::format("column {} ({}) holds {} where {} was expected", column, row.column_name(column),
                     type_name(row.type(column)), expected);
}

// Items stored under a spelling of their folder that holds ".", ".." or repeated slashes move to
// the folder's one key, so that they stay with the rest of the project.
sqlite::Status rekey_projects(sqlite::Database& db) {
  // All moves are collected first, and the reading statement is finished before anything is
  // written.
  std::vector<std::pair<std::string, std::string>> moves;
  {
    auto stmt = db.prepare("SELECT DISTINCT project FROM items WHERE project IS NOT NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // Non-text project values are passed over. Stored values that project_key rejects stay as
      // they are.
      if (stmt->type(0) != sqlite::ColumnType::text) continue;
      auto stored = stmt->text(0);
      if (auto key = project_key(stored); key && *key != stored) moves.emplace_back(std::move(stored), *key);
    }
  }
  // When every key is already normal, nothing is written and no transaction is opened.
  if (moves.empty()) return {};
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto move = db.prepare("UPDATE items SET project = ?2 WHERE project = ?1");
  if (!move) return std::unexpected(std::move(move.error()));
  // The project_files row of the old spelling is deleted, not moved, so its written hash is
  // dropped with it.
  auto forget = db.prepare("DELETE FROM project_files WHERE project = ?1");
  if (!forget) return std::unexpected(std::move(forget.error()));
  for (const auto& [from, to] : moves) {
    // Both statements are reset and rebound for each pair. Any failure returns before commit.
    for (auto r : {move->reset(), move->bind(1, std::string_view(from)), move->bind(2, std::string_view(to)),
                   forget->reset(), forget->bind(1, std::string_view(from))})
      if (!r) return r;
    if (auto r = move->run(); !r) return r;
    if (auto r = forget->run(); !r) return r;
  }
  return tx->commit();
}

}  // namespace

// Trims and ASCII-lowercases the text, so " Recipe " gives skill. Unknown words give none.
std::optional<Kind> Kind::parse(std::string_view text) {
  auto word = detail::ascii_lower(engine_core::text::trim(text));
  for (const auto& [name, kind] : kKindWords)
    if (word == name) return Kind(kind);
  return std::nullopt;
}

std::string_view Kind::word() const {
  switch (v_) {
    case project:
      return "project";
    case user:
      return "user";
    case episode:
      return "episode";
    case skill:
      return "skill";
  }
  // The fallback for a value outside the four named cases.
  return "project";
}

// Storage errors carry the code "storage"; detail::invalid below uses "invalid_request".
MemoryError storage_error(std::string message) { return {std::move(message), "storage"}; }

fs::path db_path() { return paths::engine_dir() / "memory" / "memory.db"; }

// Turns a folder path into the one text key used for its project. It gives none when the path is
// empty, holds a NUL, has no root, or its key passes 1024 bytes. Backslashes become slashes, and
// trailing slashes go, except the one after a drive's ":".
std::optional<std::string> project_key(std::string_view path) {
  std::string s(engine_core::text::trim(path));
  if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/' && !s.ends_with(":/")) s.pop_back();
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The root the path starts from: a drive ("c:" or "c:/"), a network share ("//") or "/".
  std::size_t root = 0;
  bool folded = true;  // drive and share paths ignore letter case
  if (s.size() >= 2 && ascii_letter(s[0]) && s[1] == ':')
    root = s.size() > 2 && s[2] == '/' ? 3 : 2;
  else if (s.starts_with("//"))
    root = 2;
  else if (s.starts_with('/'))
    root = 1, folded = false;
  else
    return std::nullopt;
  // "." and ".." resolved as text, never through the file system: a ".." at the root stays
  // there, and empty pieces (repeated slashes) drop out.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(s).substr(root);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string key = s.substr(0, root);
  // A share root with no parts left, as from "//..", collapses to "/".
  if (key == "//" && parts.empty()) key = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '/';
    key += parts[i];
  }
  // A drive or share key is lower-cased as a whole; a "/" key keeps its case.
  if (key.size() > kMaxKeyBytes) return std::nullopt;
  return folded ? detail::lower(key) : key;
}

// The first 12 characters of random::uuid_v4_hex.
std::string new_id() { return random::uuid_v4_hex().substr(0, 12); }

// Keeps at most 8 tags. Each is trimmed, lower-cased, reduced to letters, digits, '-' and '_', and
// cut to 32 code points. Tags left empty, or equal to one already kept, are dropped and do not
// count toward the 8. E.g. {" Build Tools!", "buildtools"} gives {"buildtools"}.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const auto& tag : tags) {
    if (kept.size() >= 8) break;
    std::string cleaned;
    std::size_t count = 0;
    detail::for_each_char(detail::lower(engine_core::text::trim(tag)), [&](char32_t c) {
      if (count >= 32) return;
      if (!detail::is_alphanumeric(c) && c != U'-' && c != U'_') return;
      char buf[4];
      std::int32_t n = 0;
      // `buf` holds the one to four UTF-8 bytes of a single code point.
      U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), n, static_cast<UChar32>(c));
      cleaned.append(buf, static_cast<std::size_t>(n));
      ++count;
    });
    if (!cleaned.empty() && std::find(kept.begin(), kept.end(), cleaned) == kept.end())
      kept.push_back(std::move(cleaned));
  }
  return kept;
}

// Turns runs of white space into one space and drops leading and trailing white space, e.g. "  a
// \t\n b  " gives "a b". A space is written only just before the next non-space character, and
// only when something precedes it.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed UTF-8 sequence gives c < 0. It counts as non-space, and its bytes are copied
    // as they are.
    if (c >= 0 && detail::is_white_space(static_cast<char32_t>(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// The memory file sits at <project>/.zorvelle/memory.md.
fs::path memory_file_path(std::string_view project) { return fs::path(project) / ".zorvelle" / "memory.md"; }

// True only for a key rooted at a single "/". Drive keys and "//" share keys are excluded.
bool names_local_folder(std::string_view project) { return project.starts_with('/') && !project.starts_with("//"); }

// Columns are read by position, in the order of the items table in kSchema: id at 0 through
// superseded_by at 15. Any column list used with it must select them in that order. Every step in
// the array runs before any is checked, and the first failure in column order is returned.
sqlite::Result<Item> item_from_row(const sqlite::Statement& row) {
  using sqlite::ColumnType;
  Item item;
  auto text = [&](int col, std::string& out) -> sqlite::Status {
    if (row.type(col) != ColumnType::text) return std::unexpected(wrong_type(row, col, "text"));
    out = row.text(col);
    return {};
  };
  auto optional_text = [&](int col, std::optional<std::string>& out) -> sqlite::Status {
    if (row.type(col) == ColumnType::null) return {};
    if (row.type(col) != ColumnType::text) return std::unexpected(wrong_type(row, col, "text"));
    out = row.text(col);
    return {};
  };
  auto integer = [&](int col, std::int64_t& out) -> sqlite::Status {
    if (row.type(col) != ColumnType::integer) return std::unexpected(wrong_type(row, col, "an integer"));
    out = row.integer(col);
    return {};
  };
  std::string kind, tags;
  std::int64_t importance = 0;
  sqlite::Status steps[] = {
      text(0, item.id),
      text(1, kind),
      text(2, item.scope),
      optional_text(3, item.project),
      text(4, item.content),
      text(5, tags),
      optional_text(6, item.app),
      optional_text(7, item.run),
      optional_text(8, item.agent),
      integer(9, importance),
      integer(10, item.created_at),
      integer(11, item.updated_at),
      row.type(12) == ColumnType::null ? sqlite::Status{} : [&]() -> sqlite::Status {
        std::int64_t used = 0;
        if (auto r = integer(12, used); !r) return r;
        item.last_used_at = used;
        return {};
      }(),
      integer(13, item.uses),
      optional_text(14, item.supersedes),
      optional_text(15, item.superseded_by),
  };
  for (auto& step : steps)
    if (!step) return std::unexpected(std::move(step.error()));
  // An unknown kind word reads as project instead of failing the row.
  item.kind = Kind::parse(kind).value_or(Kind::project);
  // Splits the space-joined tag text written by join_tags back into words.
  std::string_view rest = tags;
  while (!rest.empty()) {
    auto piece = engine_core::text::first_word(rest);
    if (!piece) break;
    item.tags.emplace_back(*piece);
    rest = engine_core::text::trim(rest);
    rest.remove_prefix(piece->size());
  }
  // Importance is clamped to 1..5 before narrowing, so a stored 0 reads as 1 and a 7 as 5.
  item.importance = static_cast<std::uint8_t>(std::clamp<std::int64_t>(importance, 1, 5));
  return item;
}

namespace {

// What a crash left beside each project's memory file, kept aside, never removed; nothing
// writes there before the store is open.
void keep_leftover_memory_tmp(sqlite::Database& db) {
  // A failing prepare or step ends the scan without an error. Only keys that name a local folder
  // are looked at.
  auto stmt = db.prepare("SELECT project FROM project_files");
  if (!stmt) return;
  for (auto row = stmt->step(); row && *row; row = stmt->step())
    if (stmt->type(0) == sqlite::ColumnType::text && names_local_folder(stmt->text(0)))
      detail::keep_leftover_tmp(stmt->text(0));
}

}  // namespace

// Opens or creates the database at `path`, readies its schema and returns a Store that owns it.
Outcome<std::unique_ptr<Store>> Store::open(const fs::path& path) {
  if (path.has_parent_path())
    if (auto failed = files::create_dirs(path.parent_path())) return std::unexpected(storage_error(*failed));
  // A new database is private to the user; SQLite gives its journal files the same mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  auto db = sqlite::Database::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(storage_error(std::move(db.error())));
  // WAL with synchronous=NORMAL loses nothing when the engine crashes and spares each
  // commit a wait for the disk.
  for (auto step : {db->busy_timeout(3000), db->exec("PRAGMA journal_mode=WAL"),
                    db->exec("PRAGMA synchronous=NORMAL"), db->exec(kSchema)})
    if (!step) return std::unexpected(storage_error(std::move(step.error())));
  // Keys are made normal before the leftover scan, which reads project_files afterwards.
  if (auto r = rekey_projects(*db); !r) return std::unexpected(storage_error(std::move(r.error())));
  keep_leftover_memory_tmp(*db);
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

namespace {
// The process-wide store, set once and never reset to null.
std::atomic<Store*> store{nullptr};
// Serializes the first open in shared() with close_shared().
std::mutex opening;
}  // namespace

// Double-checked opening. The acquire load skips the mutex once a store is set, and the second
// load under `opening` keeps two first callers from both opening it. A failed open leaves the
// pointer null, so the next call tries again.
Outcome<Store*> shared() {
  if (auto* s = store.load(std::memory_order_acquire)) return s;
  std::lock_guard guard(opening);
  if (auto* s = store.load(std::memory_order_acquire)) return s;
  auto opened = Store::open(db_path());
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Kept for the life of the process: jobs may still use it while the process exits.
  auto* s = opened->release();
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the finished Store.
  store.store(s, std::memory_order_release);
  return s;
}

// Closes the shared store's database, if one was opened, while holding `opening`. The pointer
// stays set.
void close_shared() {
  std::lock_guard guard(opening);
  if (auto* s = store.load(std::memory_order_acquire)) s->close();
}

void Store::close() {
  std::lock_guard guard(mu_);
  db_.close();
}

Outcome<Item> Store::get(const std::string& id) {
  std::lock_guard guard(mu_);
  return get_locked(id);
}

// For callers that already hold the lock. A missing id gives the "not_found" code; other failures
// give "storage".
Outcome<Item> Store::get_locked(const std::string& id) {
  auto stmt = db_.prepare(fmt::format("SELECT {} FROM items WHERE id = ?1", kItemColumns));
  if (!stmt) return std::unexpected(storage_error(std::move(stmt.error())));
  if (auto r = stmt->bind(1, std::string_view(id)); !r)
    return std::unexpected(storage_error(std::move(r.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::unexpected(MemoryError{"No memory item with this id.", "not_found"});
  auto item = item_from_row(*stmt);
  if (!item) return std::unexpected(storage_error(std::move(item.error())));
  return std::move(*item);
}

// The current items of one project, oldest first, with superseded items left out. It takes no lock
// of its own.
sqlite::Result<std::vector<Item>> Store::project_items(const std::string& project) {
  auto stmt = db_.prepare(fmt::format(
      "SELECT {} FROM items WHERE project = ?1 AND superseded_by IS NULL ORDER BY created_at", kItemColumns));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(project)); !r) return std::unexpected(std::move(r.error()));
  return detail::read_items(*stmt);
}

namespace detail {

MemoryError invalid(std::string message) { return {std::move(message), "invalid_request"}; }

sqlite::Result<std::vector<Item>> read_items(sqlite::Statement& stmt) {
  std::vector<Item> items;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return items;
    auto item = item_from_row(stmt);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
}

// Tags are joined with single spaces, which item_from_row splits apart again. Normalized tags hold
// no spaces.
std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace detail

namespace {

// The id of the first row of a one-column query, if any.
sqlite::Result<std::optional<std::string>> first_id(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row gives an empty optional rather than an error. A non-text id is an error.
  if (!*row) return std::optional<std::string>();
  if (stmt.type(0) != sqlite::ColumnType::text) return std::unexpected(wrong_type(stmt, 0, "text"));
  return std::optional<std::string>(stmt.text(0));
}

// A current item of the kind and project with the text, ASCII letter case aside; the caller
// holds the lock.
sqlite::Result<std::optional<std::string>> duplicate_of(sqlite::Database& db, Kind kind,
                                                        const std::optional<std::string>& key,
                                                        std::string_view text) {
  // "project IS ?2" matches NULL with NULL, so a missing key finds items without a project.
  // lower() folds ASCII letters only.
  auto find = db.prepare(
      "SELECT id FROM items WHERE superseded_by IS NULL AND kind = ?1 AND project IS ?2 AND lower(content) = "
      "lower(?3)");
  if (!find) return std::unexpected(std::move(find.error()));
  for (auto r : {find->bind(1, kind.word()), find->bind(2, key), find->bind(3, text)})
    if (!r) return std::unexpected(std::move(r.error()));
  return first_id(*find);
}

}  // namespace

Outcome<std::optional<std::string>> Store::find_duplicate(Kind kind,
                                                          const std::optional<std::string>& project,
                                                          std::string_view text) {
  std::lock_guard guard(mu_);
  // User items are matched without a project, whatever the caller passes.
  auto found = duplicate_of(db_, kind, kind == Kind::user ? std::nullopt : project, text);
  if (!found) return std::unexpected(storage_error(std::move(found.error())));
  return std::move(*found);
}

// Stores a new item, or refreshes the one it duplicates, and returns it as stored. The kind,
// project and text are checked before any database work.
Outcome<Item> Store::remember(NewItem in) {
  auto kind = Kind::parse(in.type);
  if (!kind) return std::unexpected(detail::invalid("type is project, user, episode or skill."));
  std::optional<std::string> key;
  if (in.project && !engine_core::text::trim(*in.project).empty()) {
    key = project_key(*in.project);
    if (!key)
      return std::unexpected(detail::invalid("project must be the absolute path of the project folder."));
  }
  auto content = scrub::scrub(collapse_white_space(in.content)).text;
  if (!scrub::has_substance(content))
    return std::unexpected(detail::invalid(
        "Nothing to remember: the text is empty or held only secrets, which are never stored."));
  if (detail::count_chars(content) > kMaxContentChars)
    return std::unexpected(detail::invalid(
        fmt::format("Keep a memory item short (at most {} characters): one rule, decision or fact per item.",
                    kMaxContentChars)));
  std::string scope = "project";
  // A user item, or one without a project, gets scope "user" and loses its key, so user items
  // never carry a project.
  if (*kind == Kind::user || !key) {
    scope = "user";
    key.reset();
  }
  const std::string tags = detail::join_tags(normalize_tags(in.tags));
  // Importance defaults to 3 and is clamped to 1..5.
  const std::int64_t importance = std::clamp<std::int64_t>(in.importance.value_or(3), 1, 5);
  // One timestamp serves as created_at and updated_at, and as the refreshed time of a duplicate.
  const auto now = static_cast<std::int64_t>(engine_core::now_ms());

  std::optional<Item> stored;
  auto change = [&]() -> Outcome<void> {
    auto fail = [](std::string e) { return std::unexpected(storage_error(std::move(e))); };
    std::string id;
    auto duplicate = duplicate_of(db_, *kind, key, content);
    if (!duplicate) return fail(std::move(duplicate.error()));
    // A duplicate gets its updated time set and its importance raised to the larger of the two. No
    // new row is made, and supersedes is not applied in this case.
    if (*duplicate) {
      id = **duplicate;
      auto refresh =
          db_.prepare("UPDATE items SET updated_at = ?2, importance = max(importance, ?3) WHERE id = ?1");
      if (!refresh) return fail(std::move(refresh.error()));
      for (auto r :
           {refresh->bind(1, std::string_view(id)), refresh->bind(2, now), refresh->bind(3, importance)})
        if (!r) return fail(std::move(r.error()));
      if (auto r = refresh->run(); !r) return fail(std::move(r.error()));
    } else {
      if (in.supersedes) {
        // Through "IS", the older item must be in the same project, or likewise have no project.
        auto older = db_.prepare("SELECT id FROM items WHERE id = ?1 AND project IS ?2");
        if (!older) return fail(std::move(older.error()));
        for (auto r : {older->bind(1, std::string_view(*in.supersedes)), older->bind(2, key)})
          if (!r) return fail(std::move(r.error()));
        auto found = first_id(*older);
        if (!found) return fail(std::move(found.error()));
        if (!*found)
          return std::unexpected(
              detail::invalid("supersedes: there is no item with this id in the same project."));
      }
      id = new_id();
      auto insert = db_.prepare(
          "INSERT INTO items (id, kind, scope, project, content, tags, app, run, agent, importance, "
          "created_at, "
          "updated_at, supersedes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12)");
      if (!insert) return fail(std::move(insert.error()));
      for (auto r : {insert->bind(1, std::string_view(id)), insert->bind(2, kind->word()),
                     insert->bind(3, std::string_view(scope)), insert->bind(4, key),
                     insert->bind(5, std::string_view(content)), insert->bind(6, std::string_view(tags)),
                     insert->bind(7, in.app), insert->bind(8, in.run), insert->bind(9, in.agent),
                     insert->bind(10, importance), insert->bind(11, now), insert->bind(12, in.supersedes)})
        if (!r) return fail(std::move(r.error()));
      if (auto r = insert->run(); !r) return fail(std::move(r.error()));
      // The older item is linked to the new one after the insert, so it drops out of queries that
      // skip superseded rows.
      if (in.supersedes) {
        auto link = db_.prepare("UPDATE items SET superseded_by = ?2 WHERE id = ?1");
        if (!link) return fail(std::move(link.error()));
        for (auto r : {link->bind(1, std::string_view(*in.supersedes)), link->bind(2, std::string_view(id))})
          if (!r) return fail(std::move(r.error()));
        if (auto r = link->run(); !r) return fail(std::move(r.error()));
      }
    }
    // Read back inside the step, so the returned item is what was stored.
    auto item = get_locked(id);
    if (!item) return std::unexpected(std::move(item.error()));
    stored = std::move(*item);
    return {};
  };
  // The project's memory file is read back, the item stored and the file rewritten in one step.
  auto done = key ? file_step(std::span(&*key, 1), change) : file_step({}, change);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*stored);
}

}  // namespace engine_core::memory
