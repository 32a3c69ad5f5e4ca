#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/src/statistics/DBAgent.h"

struct sqlite3;
struct sqlite3_stmt;

namespace KZSERVICE {

// DBAgent over SQLite 3. The connection is opened in full-mutex mode, but
// the agent keeps one current statement and no lock of its own, so callers
// must not interleave operations. Every operation without a connection or
// without a prepared statement does nothing and returns false, 0, -1 or an
// empty text, so a failed preparation lets the binds and steps that follow
// it fall through quietly.
class SqliteAgent : public DBAgent {
 public:
  SqliteAgent() = default;
  ~SqliteAgent() override;
  SqliteAgent(const SqliteAgent&) = delete;
  SqliteAgent& operator=(const SqliteAgent&) = delete;

  // An empty name is SQLite's private temporary database, deleted when the
  // connection closes. The two further texts are not used.
  bool open(const std::string& name, const std::string& user, const std::string& password) override;
  bool close() override;
  void begin() override;
  void commit() override;
  void rollback() override;
  bool executeReader(const std::string& sql) override;
  // The bytes are not copied: they must outlive the statement's run.
  bool bindBlob(const std::string& name, const void* bytes, int32_t size) override;
  bool bindString(const std::string& name, const std::string& text) override;
  bool bindInt64(const std::string& name, int64_t value) override;
  bool bindInt(const std::string& name, int32_t value) override;
  int32_t execute(const std::string& sql) override;
  int32_t executeNonQuery() override;
  bool next() override;
  bool closeReader() override;
  int32_t getRowCount() override;
  int32_t getColumnCount() override;
  int32_t getInt(const std::string& column) override;
  int64_t getInt64(const std::string& column) override;
  std::string getString(const std::string& column) override;
  std::string getBlob(const std::string& column) override;
  bool getTable(DBQuery& query) override;
  void freeTable(char** table) override;

  // The 1-based parameter index the binds use for a name (with its "@"):
  // the number of "@" of the current text up to the name's first
  // occurrence; 0 when the name does not occur.
  int32_t parameterIndex(const std::string& name) const;

 private:
  void finalizeStatement();
  // The column's index, or -1 (after an assertion) when no column has the
  // name.
  int32_t columnIndex(const std::string& column) const;

  sqlite3* _db = nullptr;
  sqlite3_stmt* _stmt = nullptr;
  std::string _sql;
  std::vector<size_t> _atPositions;
  int32_t _columnCount = -1;
  std::string _name;
  bool _inTransaction = false;
};

}  // namespace KZSERVICE
