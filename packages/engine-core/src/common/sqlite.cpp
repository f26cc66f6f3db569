/*
 * Wraps the SQLite C API in move-only owners that return errors as message strings. Database owns
 * the connection and Statement owns one prepared statement, keeping a borrowed copy of the
 * connection pointer for error text. Transaction holds a pointer to its Database, so the Database
 * must outlive both. Moves hand the handle over with std::exchange and leave the source null. A
 * Transaction is rolled back by its destructor unless commit succeeded.
 */
#include <engine_core/common/sqlite.hpp>

#include <sqlite3.h>

#include <utility>

namespace engine_core::sqlite {

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Even on failure SQLite may hand back a handle carrying the message; the text is read from it
  // before it is closed.
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(text));
  }
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // The current connection is closed before taking the other's, so assignment does not leak a
    // handle.
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

std::string Database::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

namespace {
constexpr const char* kClosed = "the database is closed";
}

// Leaves db_ null, so later exec, prepare and busy_timeout calls report kClosed instead of
// touching a freed handle.
void Database::close() { sqlite3_close_v2(std::exchange(db_, nullptr)); }

Status Database::exec(const std::string& sql) {
  if (!db_) return std::unexpected(std::string(kClosed));
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return std::unexpected(std::string(kClosed));
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets the view lack a terminator; only the first statement in sql is
  // compiled, since the tail pointer is not asked for.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text());
  }
  return Statement(stmt, db_);
}

Status Database::busy_timeout(int ms) {
  if (!db_) return std::unexpected(std::string(kClosed));
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call.
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

// SQLite gives 0 when no parameter has this name.
int Statement::parameter(const char* name) const { return sqlite3_bind_parameter_index(stmt_, name); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

Status Statement::run() {
  // Steps until SQLITE_DONE and drops any rows, so it suits statements run for their effect.
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Status Statement::reset() {
  // Bindings are cleared too, so every parameter must be bound again before the next step.
  sqlite3_clear_bindings(stmt_);
  return check(sqlite3_reset(stmt_));
}

ColumnType Statement::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  // The text is fetched before the byte count, the order SQLite asks for; a NULL column gives an
  // empty string.
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

Result<Transaction> Transaction::begin(Database& db) {
  if (auto r = db.exec("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // On failure db_ stays set, so the destructor still rolls back.
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

}  // namespace engine_core::sqlite
