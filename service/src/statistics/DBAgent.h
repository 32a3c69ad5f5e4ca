#pragma once

// The abstract database interface under the call-record store, with its one
// implementation over SQLite (SqliteAgent.h).

#include <cstdint>
#include <string>

namespace KZSERVICE {

// A query run whole by getTable: the text goes in, the result table with
// its row and column counts comes out (header row first, as SQLite gives
// it); release it with freeTable.
struct DBQuery {
  std::string sql;
  char** result = nullptr;
  int32_t rowCount = 0;
  int32_t columnCount = 0;
};

// One connection and at most one prepared statement at a time; parameters
// bind by name ("@Name"), columns are read by name. No lock: one thread (or
// one queue) at a time.
class DBAgent {
 public:
  virtual bool open(const std::string& name, const std::string& user, const std::string& password) = 0;
  virtual bool close() = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual bool executeReader(const std::string& sql) = 0;
  virtual bool bindBlob(const std::string& name, const void* bytes, int32_t size) = 0;
  virtual bool bindString(const std::string& name, const std::string& text) = 0;
  virtual bool bindInt64(const std::string& name, int64_t value) = 0;
  virtual bool bindInt(const std::string& name, int32_t value) = 0;
  virtual int32_t execute(const std::string& sql) = 0;
  virtual int32_t executeNonQuery() = 0;
  virtual bool next() = 0;
  virtual bool closeReader() = 0;
  virtual int32_t getRowCount() = 0;
  virtual int32_t getColumnCount() = 0;
  virtual int32_t getInt(const std::string& column) = 0;
  virtual int64_t getInt64(const std::string& column) = 0;
  virtual std::string getString(const std::string& column) = 0;
  virtual std::string getBlob(const std::string& column) = 0;
  virtual bool getTable(DBQuery& query) = 0;
  virtual void freeTable(char** table) = 0;
  virtual ~DBAgent() = default;
};

}  // namespace KZSERVICE
