#pragma once
// A thin RAII layer over SQLite's C interface: a connection, prepared statements and a
// transaction guard. Failures carry SQLite's own text; nothing here throws.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace engine_core::sqlite {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

class Statement;

class Database {
 public:
  // sqlite3_open_v2 with `flags` (SQLITE_OPEN_*); the connection is closed on failure.
  static Result<Database> open(const std::filesystem::path& path, int flags);

  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs every statement of `sql` in order; stops at the first failure.
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  Status busy_timeout(int ms);
  // Closes the connection now; the last one to a WAL database moves the log into the file.
  // Later calls fail with "the database is closed".
  void close();
  // The connection's latest error text.
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class ColumnType : std::uint8_t { integer, real, text, blob, null };

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as "?N" in the text.
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind(int index, const std::optional<std::string>& text);  // none binds NULL
  Status bind_null(int index);
  // The index of a named parameter (":name"), 0 when the text has none by that name.
  int parameter(const char* name) const;

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  Status reset();

  ColumnType type(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string column_name(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status check(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace engine_core::sqlite
