// A thin owner of an SQLite connection and its prepared statements. Values always travel as bound
// parameters, never inside the SQL text. Failures throw SqliteError with SQLite's result code, so
// that the store can tell a full disk from a corrupt file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vendrake::history {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The primary result code (SQLITE_FULL, SQLITE_CORRUPT, ...), extended codes folded.
  int code() const { return code_ & 0xff; }
  int extendedCode() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindNull(int index);

  // One step: true while a row is ready, false when done.
  bool Step();
  // Steps to the end, for statements that return no rows.
  void Run();
  // Readies the statement for its next use, its bindings cleared.
  void Reset();

  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (and with create, makes) the file through the named VFS (empty: the default), with
  // further SQLITE_OPEN_ flags; throws SqliteError.
  void Open(const std::string& path, bool create, const std::string& vfs = {}, int moreFlags = 0);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs SQL without parameters (schema, pragmas, BEGIN and COMMIT).
  void Execute(std::string_view sql);
  Statement Prepare(std::string_view sql) { return Statement(db_, sql); }
  int64_t QueryInt(std::string_view sql);
  std::string QueryText(std::string_view sql);
  sqlite3* Raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Throws SqliteError for a result code that is not OK, ROW or DONE.
void CheckSqlite(sqlite3* db, int rc, std::string_view what);

}  // namespace vendrake::history
