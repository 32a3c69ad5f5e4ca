/*
 * Runs SQL against one SQLite connection and one current prepared statement. After open, callers
 * either pass complete text to execute or getTable, or have executeReader compile a statement,
 * bind its "@" parameters, and then run it with executeNonQuery for changes or with next for rows.
 * The column getters read the row that the last successful next stopped on. Preparing another
 * statement or closing finalizes the current one, so binds and reads refer to the latest
 * executeReader. The transaction flag kept by begin and commit also steers what executeNonQuery
 * does after a failed step.
 */
#include "service/src/statistics/SqliteAgent.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {

namespace {

constexpr const char* sqliteAgentLogTag = "KZSRV";

// Read-write, create, full mutex.
constexpr int sqliteAgentOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// Waits in 10 ms steps for a lock another connection holds, 5 s at most.
// Real time on purpose: the wait is for another process, not for the
// system's clock.
int sqliteAgentBusyHandler(void*, int calls) {
  // SQLite passes 0 on the first call for a lock, so calls 0 to 499 each sleep 10 ms, 5000 ms in
  // total. Call 500 computes 5010 and returns 0, which makes SQLite give up and hand SQLITE_BUSY
  // to the waiting operation.
  KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogWarning, "sqlite busy, wait for next 10ms\n");
  if ((static_cast<int64_t>(calls) + 1) * 10 > 5000) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

}  // namespace

// An explicit close beforehand is harmless: close returns early once the connection pointer is
// null.
SqliteAgent::~SqliteAgent() { close(); }

bool SqliteAgent::open(const std::string& name, const std::string& user, const std::string& password) {
  (void)user;
  (void)password;
  _name = name;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, sqliteAgentOpenFlags, nullptr) != SQLITE_OK) {
    // The error text belongs to the handle, so it is logged before the handle is closed.
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "Error when open db: %s\n", sqlite3_errmsg(db));
    // A failed open may still hand back a handle that must be released.
    sqlite3_close(db);
    _db = nullptr;
    return false;
  }
  _db = db;
  // The handler is a property of the connection, so it has to be installed again for every newly
  // opened one.
  sqlite3_busy_handler(_db, &sqliteAgentBusyHandler, nullptr);
  return true;
}

bool SqliteAgent::close() {
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement of
  // the connection is still alive.
  finalizeStatement();
  if (_db == nullptr) return true;
  const int rc = sqlite3_close(_db);
  _db = nullptr;
  return rc == SQLITE_OK;
}

void SqliteAgent::begin() {
  // executeNonQuery reads this flag to decide whether a failed step has a transaction around it.
  _inTransaction = true;
  execute("begin");
}

void SqliteAgent::commit() {
  _inTransaction = false;
  execute("commit");
}

void SqliteAgent::rollback() { execute("rollback"); }

void SqliteAgent::finalizeStatement() {
  if (_stmt != nullptr) {
    sqlite3_finalize(_stmt);
    _stmt = nullptr;
  }
}

// Only compiles the text; nothing runs until executeNonQuery, next or getRowCount steps the
// statement. Just the first SQL statement in the text is compiled, since the position of the
// remainder is not requested.
bool SqliteAgent::executeReader(const std::string& sql) {
  if (_db == nullptr) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "DB not opened correctly\n");
    return false;
  }
  finalizeStatement();
  // Cleared before compiling, so that after a failure no parameter name resolves against the
  // previous text.
  _sql.clear();
  _atPositions.clear();
  if (sqlite3_prepare_v2(_db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "DB operation error: %s\n", sqlite3_errmsg(_db));
  }
  // Tested apart from the return code, because an empty text or a mere comment compiles with
  // SQLITE_OK and still yields no statement.
  if (_stmt == nullptr) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "execute reader error,sql=%s", sql.c_str());
    return false;
  }
  _columnCount = sqlite3_column_count(_stmt);
  _sql = sql;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '@') _atPositions.push_back(i);
  }
  return true;
}

// For "values(@a,@b)" the name "@b" has two "@" at or before its position, giving 2. This equals
// SQLite's own numbering as long as each "@" in the text starts a different parameter.
int32_t SqliteAgent::parameterIndex(const std::string& name) const {
  const size_t at = _sql.find(name);
  if (name.empty() || at == std::string::npos) return 0;
  int32_t index = 0;
  for (size_t position : _atPositions) {
    if (position > at) break;
    ++index;
  }
  return index;
}

bool SqliteAgent::bindBlob(const std::string& name, const void* bytes, int32_t size) {
  if (_stmt == nullptr) return false;
  const int32_t index = parameterIndex(name);
  // SQLite also refuses a bind on a statement that is in the middle of a run; it must have been
  // reset first. A null pointer binds SQL NULL.
  if (index <= 0 || sqlite3_bind_blob(_stmt, index, bytes, size, SQLITE_STATIC) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "blob bind fail for %s\n", name.c_str());
    return false;
  }
  return true;
}

bool SqliteAgent::bindString(const std::string& name, const std::string& text) {
  if (_stmt == nullptr) return false;
  const int32_t index = parameterIndex(name);
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string may be passed. The
  // explicit length keeps embedded zero bytes.
  if (index <= 0 ||
      sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "string bind fail for %s\n", name.c_str());
    return false;
  }
  return true;
}

bool SqliteAgent::bindInt64(const std::string& name, int64_t value) {
  if (_stmt == nullptr) return false;
  const int32_t index = parameterIndex(name);
  if (index <= 0 || sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "long integer bind fail for %s\n", name.c_str());
    return false;
  }
  return true;
}

bool SqliteAgent::bindInt(const std::string& name, int32_t value) {
  if (_stmt == nullptr) return false;
  const int32_t index = parameterIndex(name);
  if (index <= 0 || sqlite3_bind_int(_stmt, index, value) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "integer bind fail for %s\n", name.c_str());
    return false;
  }
  return true;
}

// Returns -1 on failure. Otherwise the number is that of the latest insert, update or delete on
// the connection, so after "begin" or a table creation it says only that the call succeeded.
int32_t SqliteAgent::execute(const std::string& sql) {
  if (_db == nullptr) return -1;
  char* message = nullptr;
  if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "Error when execute sql: %s", message ? message : "");
    sqlite3_free(message);
    return -1;
  }
  return sqlite3_changes(_db);
}

// Tries the step at most twice. The result 0 stands both for a statement that changed no rows and
// for two failed attempts.
int32_t SqliteAgent::executeNonQuery() {
  if (_stmt == nullptr) return 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_DONE) {
      // The reset makes the statement ready for new binds and another run; values already bound
      // stay in place.
      sqlite3_reset(_stmt);
      return sqlite3_changes(_db);
    }
    if (rc == SQLITE_MISUSE) {
      KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "SQLiteStatement SQLITE_MISUSE\n");
    } else if (rc == SQLITE_BUSY) {
      KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "SQLiteStatement SQLITE_BUSY\n");
    } else if (rc == SQLITE_ERROR) {
      KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "SQLiteStatement SQLITE_ERROR\n");
    } else {
      KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "other error id=%d\n", rc);
    }
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "more error info: %s\n", sqlite3_errmsg(_db));
    // Inside a transaction, commit and begin run between the attempts, so the second attempt
    // executes in a new transaction.
    if (_inTransaction) {
      commit();
      begin();
    }
  }
  return 0;
}

// False means either the end of the rows or an error. At the end the statement is reset, so a
// further call starts again at the first row.
bool SqliteAgent::next() {
  if (_stmt == nullptr) return false;
  const int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) sqlite3_reset(_stmt);
  return false;
}

bool SqliteAgent::closeReader() {
  if (_stmt == nullptr) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "not exe reader\n");
    return false;
  }
  // The statement stays compiled with its bound values; resetting it ends the read that it held
  // open.
  sqlite3_reset(_stmt);
  return true;
}

// Counts by running the whole query, then rewinds it. A reader already part way through its rows
// therefore starts over.
int32_t SqliteAgent::getRowCount() {
  if (_stmt == nullptr) return 0;
  sqlite3_reset(_stmt);
  int32_t rows = 0;
  while (sqlite3_step(_stmt) == SQLITE_ROW) ++rows;
  sqlite3_reset(_stmt);
  return rows;
}

int32_t SqliteAgent::getColumnCount() { return _columnCount; }

// The comparison is exact, including case, and the first of several equal names wins. Callers
// check for a statement beforehand.
int32_t SqliteAgent::columnIndex(const std::string& column) const {
  const int count = sqlite3_column_count(_stmt);
  int i = 0;
  for (; i < count; ++i) {
    const char* name = sqlite3_column_name(_stmt, i);
    if (name != nullptr && column == name) break;
  }
  KZPLAT_ASSERT(i < count);
  // Reading a column past the end is undefined in SQLite.
  return i < count ? i : -1;
}

int32_t SqliteAgent::getInt(const std::string& column) {
  if (_stmt == nullptr) return 0;
  const int32_t i = columnIndex(column);
  if (i < 0) return 0;
  // The type is asked before the value is read, because SQLite leaves it undefined after a
  // conversion. NULL passes the check and reads as 0.
  const int type = sqlite3_column_type(_stmt, i);
  KZPLAT_ASSERT(type == SQLITE_NULL || type == SQLITE_INTEGER);
  if (type != SQLITE_NULL && type != SQLITE_INTEGER) return 0;
  return sqlite3_column_int(_stmt, i);
}

int64_t SqliteAgent::getInt64(const std::string& column) {
  if (_stmt == nullptr) return 0;
  const int32_t i = columnIndex(column);
  if (i < 0) return 0;
  const int type = sqlite3_column_type(_stmt, i);
  KZPLAT_ASSERT(type == SQLITE_NULL || type == SQLITE_INTEGER);
  if (type != SQLITE_NULL && type != SQLITE_INTEGER) return 0;
  return sqlite3_column_int64(_stmt, i);
}

std::string SqliteAgent::getString(const std::string& column) {
  if (_stmt == nullptr) return std::string();
  const int32_t i = columnIndex(column);
  if (i < 0) return std::string();
  const int type = sqlite3_column_type(_stmt, i);
  if (type == SQLITE_NULL) return std::string();
  KZPLAT_ASSERT(type == SQLITE_TEXT);
  if (type != SQLITE_TEXT) return std::string();
  const unsigned char* text = sqlite3_column_text(_stmt, i);
  // Asked after the text, so the count matches the UTF-8 form just produced.
  const int bytes = sqlite3_column_bytes(_stmt, i);
  if (text == nullptr || bytes == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

std::string SqliteAgent::getBlob(const std::string& column) {
  if (_stmt == nullptr) return std::string();
  const int32_t i = columnIndex(column);
  if (i < 0) return std::string();
  const int type = sqlite3_column_type(_stmt, i);
  if (type == SQLITE_NULL) return std::string();
  KZPLAT_ASSERT(type == SQLITE_BLOB);
  if (type != SQLITE_BLOB) return std::string();
  const void* blob = sqlite3_column_blob(_stmt, i);
  const int bytes = sqlite3_column_bytes(_stmt, i);
  if (blob == nullptr || bytes == 0) return std::string();
  // Copied out because SQLite's pointer is valid only until the statement is stepped, reset or
  // finalized.
  return std::string(static_cast<const char*>(blob), static_cast<size_t>(bytes));
}

// On success the query owns a table allocated by SQLite, which has to be released through
// freeTable.
bool SqliteAgent::getTable(DBQuery& query) {
  if (_db == nullptr) return false;
  char* message = nullptr;
  int rows = 0;
  int columns = 0;
  if (sqlite3_get_table(_db, query.sql.c_str(), &query.result, &rows, &columns, &message) != SQLITE_OK) {
    KZPLAT::log(sqliteAgentLogTag, KZPLAT::kLogError, "Error when execute sql: %s", message ? message : "");
    sqlite3_free(message);
    return false;
  }
  query.rowCount = rows;
  query.columnCount = columns;
  // Row 0 holds the column names and is not included in rowCount, hence the inclusive bound. With
  // 2 rows and 3 columns there are 9 cells, and the first data cell is at index 3.
  for (int r = 0; r <= rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const char* cell = query.result[r * columns + c];
      std::printf("[%d][%d]:%s\n", r, c, cell ? cell : "");
    }
  }
  return true;
}

void SqliteAgent::freeTable(char** table) { sqlite3_free_table(table); }

}  // namespace KZSERVICE
