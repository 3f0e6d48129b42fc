/*
 * Wraps the life of one SQLite statement: prepare, bind, step, read columns, reset. Failures of
 * the first three become a StoreError with the connection's latest message, so the database handle
 * must stay open while the statement is in use.
 */
#include "SqliteStatement.h"

#include <sqlite3.h>

#include "StoreError.h"

namespace accounti_server {

SqliteStatement::SqliteStatement(sqlite3* database, const char* sql) : database_(database) {
  // On failure SQLite leaves the statement null, so nothing leaks although the destructor does not
  // run after a throw.
  Check(sqlite3_prepare_v2(database_, sql, -1, &statement_, nullptr), "prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement& SqliteStatement::Bind(int index, const std::string& value) {
  // A zero-length blob must not be bound from a null pointer: SQLite would store NULL.
  static const char kEmpty = 0;
  const char* data = value.empty() ? &kEmpty : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may go right after the call.
  Check(sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_TRANSIENT), "bind");
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, long long value) {
  Check(sqlite3_bind_int64(statement_, index, value), "bind");
  return *this;
}

bool SqliteStatement::Step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  Check(code, "step");
  return false;
}

void SqliteStatement::Reset() {
  // The result is ignored: it repeats the error of the last step, which Step has already thrown.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::string SqliteStatement::Text(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  // NULL and a zero-length blob both read as an empty string.
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

long long SqliteStatement::Integer(int column) const { return sqlite3_column_int64(statement_, column); }

void SqliteStatement::Check(int code, const char* what) const {
  if (code == SQLITE_OK) return;
  throw StoreError(std::string("SQLite ") + what + " failed: " + sqlite3_errmsg(database_));
}

}  // namespace accounti_server
