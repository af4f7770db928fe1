/*
 * Wraps an SQLite connection and its prepared statements in move-only owners that turn each
 * failing result code into a SqliteError. Database opens the connection, runs SQL without
 * parameters and hands out Statements from Prepare. Each Statement binds values, steps through
 * rows and resets itself for reuse. Statements are meant to be finalized before their Database
 * closes; sqlite3_close_v2 puts off the real close until they are.
 */
#include "history/sqlite_db.h"

#include <utility>

namespace vendrake::history {

void CheckSqlite(sqlite3* db, int rc, std::string_view what) {
  // ROW and DONE count as success, so the results of a step can pass through the same check.
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  std::string message(what);
  message += ": ";
  // Without a connection, the text and the code come from rc alone. With one, they come from the
  // connection's last error as an extended code, which code() folds to the primary one.
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(db != nullptr ? sqlite3_extended_errcode(db) : rc, message);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be reused many times.
  CheckSqlite(db, sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                     &stmt_, nullptr),
              "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The moved-from object keeps null pointers, so finalizing it in its destructor does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held before is finalized first, so assigning over a live statement does not
    // leak it.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  CheckSqlite(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
Statement& Statement::Bind(int index, std::string_view text) {
  // Names are byte strings; SQLite keeps the bytes as they are.
  CheckSqlite(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
              "bind");
  return *this;
}

Statement& Statement::BindNull(int index) {
  CheckSqlite(db_, sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before the next use whatever happened.
  sqlite3_reset(stmt_);
  CheckSqlite(db_, rc, "step");
  return false;
}

void Statement::Run() {
  while (Step()) {
  }
  // Reset also clears the bindings, so each Run needs its parameters bound again.
  Reset();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings keeps a value bound for one use from carrying into the next.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column reads as an empty string, and IsNull tells the two apart. The byte count is
  // taken after the text, so that it matches the text as converted.
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

void Database::Open(const std::string& path, bool create, const std::string& vfs, int moreFlags) {
  Close();
  // NOMUTEX leaves the connection without SQLite's own locking, so it must be used by one thread
  // at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0) | moreFlags;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // sqlite3_open_v2 can hand back a handle even when it fails; the message is read from it
    // before it is closed.
    sqlite3_close(db);
    throw SqliteError(code, "open: " + message);
  }
  // Extended codes let SqliteError keep the detailed code, for instance to tell kinds of I/O
  // failure apart.
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
}

void Database::Close() {
  if (db_ == nullptr) return;
  // Statements are owned by their users and finalized before this; close_v2 copes with any left.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::Execute(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  // The text SQLite allocated is freed unread, because CheckSqlite builds its message from the
  // connection.
  if (error != nullptr) sqlite3_free(error);
  CheckSqlite(db_, rc, "execute");
}

int64_t Database::QueryInt(std::string_view sql) {
  Statement statement = Prepare(sql);
  // No row gives 0, and QueryText below gives an empty string in that case. The statement is
  // finalized when it leaves scope.
  return statement.Step() ? statement.Int(0) : 0;
}

std::string Database::QueryText(std::string_view sql) {
  Statement statement = Prepare(sql);
  return statement.Step() ? statement.Text(0) : std::string();
}

}  // namespace vendrake::history
