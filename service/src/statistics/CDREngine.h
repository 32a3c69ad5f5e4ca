#pragma once

// The call-record store: call detail records waiting for their upload, in
// the table CDRTable of an SQLite database.

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "service/src/statistics/DBAgent.h"

namespace KZSERVICE {

// Owns its agent; every operation prepares its statement anew. One thread
// (the call-record manager's queue) at a time, no lock.
class CDREngine {
 public:
  // The empty name is SQLite's private temporary database, which lives as
  // long as the engine; tests name a file to read it from outside.
  explicit CDREngine(const std::string& databaseName = std::string());
  ~CDREngine();
  CDREngine(const CDREngine&) = delete;
  CDREngine& operator=(const CDREngine&) = delete;

  // Stores a record with RetryCount 1; returns the change count.
  int32_t addCDR(int32_t id, const std::string& json, const std::string& time);
  // The candidate when no stored record has it; otherwise a new candidate
  // drawn from it, five tries in all; -1 when all were taken.
  int32_t getUniqueCDRId(int32_t candidate);
  // A fresh candidate in 1..2^31-1 for a record that has no id yet.
  int32_t drawCandidateId();
  int32_t removeCDR(int32_t id);
  // Counts one failed upload; the tenth removes the record.
  void updateCDR(int32_t id);
  int32_t getCDRCount();
  bool readFirstCDR(int32_t& id, std::string& json, std::string& time);
  // Removes every record older than `days` and, when that removed fewer
  // than min(excess, 10), the oldest others up to that number.
  void clearOldCDR(int32_t days, int32_t excess);

  // Test view of the agent.
  DBAgent& agent() { return *_agent; }

 private:
  bool getFirstRecord();
  void seedFromClock();

  std::unique_ptr<DBAgent> _agent;
  // The store's own generator, so drawing ids never disturbs the host
  // program's rand() sequence.
  std::mt19937 _random;
};

// The statement texts, exactly as the table was always created and read.
extern const char* const cdrCreateTableSql;
extern const char* const cdrInsertSql;
extern const char* const cdrSelectByIdSql;
extern const char* const cdrSelectOldestSql;
extern const char* const cdrSelectFirstSql;
extern const char* const cdrCountSql;
extern const char* const cdrDeleteByIdSql;
extern const char* const cdrDeleteOldSql;
extern const char* const cdrUpdateRetrySql;

}  // namespace KZSERVICE
