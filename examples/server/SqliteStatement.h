#ifndef ACCOUNTI_EXAMPLES_SQLITESTATEMENT_H
#define ACCOUNTI_EXAMPLES_SQLITESTATEMENT_H

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace accounti_server {

// SqliteStatement: one prepared statement, finalized when it goes. Values only ever enter SQL
// through Bind, never through the statement's text. Texts are bound and read as blobs with
// their length, so that any byte, a zero byte too, comes back as it went in.
// Threads: one at a time, under the lock of the database's owner.
class SqliteStatement {
 public:
  // Throws StoreError when sql does not compile.
  SqliteStatement(sqlite3* database, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters count from 1, as in SQLite.
  SqliteStatement& Bind(int index, const std::string& value);
  SqliteStatement& Bind(int index, long long value);
  // True while there is a row to read; false when the statement is done. Throws StoreError.
  bool Step();
  // Makes the statement ready to run again, with no values bound.
  void Reset();
  // Columns count from 0, as in SQLite.
  std::string Text(int column) const;
  long long Integer(int column) const;

 private:
  void Check(int code, const char* what) const;

  sqlite3* database_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SQLITESTATEMENT_H
