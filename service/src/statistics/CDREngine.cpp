/*
 * Keeps call records in an SQLite table until they are uploaded or given up. A record gets an id
 * from getUniqueCDRId, is stored by addCDR and read back by readFirstCDR, then is deleted by
 * removeCDR or has its failure counted by updateCDR. All methods share one agent: executeReader
 * prepares a statement, the binds fill its parameters, and next or executeNonQuery runs it. A
 * query left on a row has to be closed before other work.
 */
#include "service/src/statistics/CDREngine.h"

#include <algorithm>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "service/src/statistics/SqliteAgent.h"

namespace KZSERVICE {

// CDRId carries no UNIQUE constraint, so SQLite accepts duplicates; getUniqueCDRId is what keeps
// the ids apart. IF NOT EXISTS lets a named file be reopened with its rows intact.
const char* const cdrCreateTableSql =
    "CREATE TABLE IF NOT EXISTS CDRTable (                ID INTEGER PRIMARY KEY AUTOINCREMENT,Timestamp "
    "INTEGER,CDRId INTEGER,CDRContent TEXT,CDRTime TEXT,RetryCount INTEGER )";
const char* const cdrInsertSql =
    "INSERT INTO CDRTable (\t\t\t\tTimestamp, CDRId, CDRContent, CDRTime, RetryCount \t\t\t\t) VALUES "
    "(\t\t\t\t@Timestamp, @CDRId, @CDRContent, @CDRTime, @RetryCount )";
const char* const cdrSelectByIdSql = "SELECT * FROM CDRTable WHERE CDRId=@CDRId";
const char* const cdrSelectOldestSql = "SELECT * FROM CDRTable ORDER BY Timestamp ASC LIMIT @Num";
const char* const cdrSelectFirstSql = "SELECT * FROM CDRTable LIMIT 1";
const char* const cdrCountSql = "SELECT COUNT (*) AS TotalNum FROM CDRTable";
const char* const cdrDeleteByIdSql = "DELETE FROM CDRTable WHERE CDRId=@CDRId";
const char* const cdrDeleteOldSql = "DELETE FROM CDRTable WHERE Timestamp<=@Timestamp";
const char* const cdrUpdateRetrySql = "UPDATE CDRTable SET RetryCount=@RetryCount WHERE CDRId=@CDRId";

namespace {

constexpr const char* cdrEngineLogTag = "KZSRV";
constexpr int32_t cdrEngineIdTries = 5;
constexpr int32_t cdrEngineMaxRetries = 10;
constexpr int32_t cdrEngineMaxTrim = 10;
constexpr int64_t cdrEngineSecondsPerDay = 86400;

// Whole seconds since 1970. addCDR stamps rows with it and clearOldCDR compares against it, so
// both must keep the same unit.
int64_t cdrEngineNowSeconds() { return static_cast<int64_t>(KZPLAT::Date::now().getMilliseconds() / 1000); }

}  // namespace

CDREngine::CDREngine(const std::string& databaseName) : _agent(std::make_unique<SqliteAgent>()) {
  seedFromClock();
  _agent->open(databaseName, std::string(), std::string());
  if (_agent->execute(cdrCreateTableSql) == -1) {
    KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogError, "create cdr table error");
  } else {
    KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogInfo, "create cdr table success\n");
  }
}

CDREngine::~CDREngine() {
  _agent->close();
  _agent.reset();
}

void CDREngine::seedFromClock() { _random.seed(static_cast<uint32_t>(KZPLAT::currentTimeMs())); }

int32_t CDREngine::addCDR(int32_t id, const std::string& json, const std::string& time) {
  KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogDebug, "CDREngine addCDR id: %d, time: %s", id, time.c_str());
  _agent->executeReader(cdrInsertSql);
  _agent->bindInt64("@Timestamp", cdrEngineNowSeconds());
  _agent->bindInt("@CDRId", id);
  _agent->bindString("@CDRContent", json);
  _agent->bindString("@CDRTime", time);
  // Starts at 1, not 0: nine failures raise it to 10, and the tenth finds the limit reached and
  // removes the record.
  _agent->bindInt("@RetryCount", 1);
  return _agent->executeNonQuery();
}

int32_t CDREngine::drawCandidateId() {
  std::uniform_int_distribution<int32_t> range(1, 0x7FFFFFFF);
  return range(_random);
}

// Only looks, and reserves nothing: the id must be stored with addCDR before another one is asked
// for.
int32_t CDREngine::getUniqueCDRId(int32_t candidate) {
  seedFromClock();
  for (int32_t attempt = 0; attempt < cdrEngineIdTries; ++attempt) {
    _agent->executeReader(cdrSelectByIdSql);
    _agent->bindInt("@CDRId", candidate);
    const bool taken = _agent->next();
    // A statement left on a row would hold the database's read lock.
    if (taken) _agent->closeReader();
    if (!taken) return candidate;
    const int32_t drawn = static_cast<int32_t>(_random() & 0x7FFFFFFF);
    // The OR keeps the bits of the taken id, so 5 with a draw of 8 gives 13. The mask keeps the
    // sign bit clear, so a drawn id cannot be mistaken for the -1 that reports failure.
    candidate = (drawn | candidate) & 0x7FFFFFFF;
  }
  KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogWarning, "CDREngine getUniqueCDRId: failed to get unique CDR id!");
  return -1;
}

int32_t CDREngine::removeCDR(int32_t id) {
  KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogDebug, "CDREngine removeCDR id: %d", id);
  if (!_agent->executeReader(cdrDeleteByIdSql)) return 0;
  _agent->bindInt("@CDRId", id);
  return _agent->executeNonQuery();
}

void CDREngine::updateCDR(int32_t id) {
  _agent->executeReader(cdrSelectByIdSql);
  _agent->bindInt("@CDRId", id);
  if (!_agent->next()) {
    KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogError, "updateCDR failed to query cdrId %d!", id);
    return;
  }
  const int32_t retries = _agent->getInt("RetryCount");
  // The count is read first, as it belongs to the current row; the reader is then closed so that
  // the delete or update below does not run beside an open query.
  _agent->closeReader();
  KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogInfo, "CDREngine: updateCDR id = %d, retryCount = %d", id, retries);
  if (retries >= cdrEngineMaxRetries) {
    removeCDR(id);
    KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogWarning, "CDREngine udapteCDR: too much time retry, remove cdr id %d!",
                id);
    return;
  }
  _agent->executeReader(cdrUpdateRetrySql);
  _agent->bindInt("@CDRId", id);
  _agent->bindInt("@RetryCount", retries + 1);
  _agent->executeNonQuery();
}

int32_t CDREngine::getCDRCount() {
  // 0 stands for a failed query as well as for an empty table.
  if (!_agent->executeReader(cdrCountSql) || !_agent->next()) return 0;
  const int32_t count = _agent->getInt("TotalNum");
  _agent->closeReader();
  return count;
}

// On success the reader stays on the row, and the caller must close it after taking the values.
bool CDREngine::getFirstRecord() { return _agent->executeReader(cdrSelectFirstSql) && _agent->next(); }

bool CDREngine::readFirstCDR(int32_t& id, std::string& json, std::string& time) {
  if (!getFirstRecord()) {
    KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogError, "updateCDR getFirstRecord failed!");
    return false;
  }
  // The values are copied out before the reader closes. When no row was found, the three outputs
  // keep their former contents.
  json = _agent->getString("CDRContent");
  id = _agent->getInt("CDRId");
  time = _agent->getString("CDRTime");
  _agent->closeReader();
  return true;
}

void CDREngine::clearOldCDR(int32_t days, int32_t excess) {
  const int64_t now = cdrEngineNowSeconds();
  // Widened before multiplying, because 32 bits would overflow from 24856 days on.
  const int64_t age = static_cast<int64_t>(days) * cdrEngineSecondsPerDay;
  // For 7 days the cutoff is now minus 604800, and a row stamped exactly then goes too. If the
  // clock reads no more than the age, now itself is the cutoff.
  const int64_t cutoff = now > age ? now - age : now;
  int32_t removed = 0;
  if (_agent->executeReader(cdrDeleteOldSql)) {
    _agent->bindInt64("@Timestamp", cutoff);
    removed = _agent->executeNonQuery();
    KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogInfo, "clearOldCDR: remove cdr %d before time", removed);
  }
  // Also keeps the limit below above zero, which matters because SQLite takes a negative LIMIT as
  // no limit at all.
  if (removed >= excess || removed >= cdrEngineMaxTrim) return;
  std::vector<int32_t> ids;
  if (_agent->executeReader(cdrSelectOldestSql)) {
    // With excess 15 and 4 already removed, this asks for min(15, 10) - 4 = 6 rows.
    _agent->bindInt("@Num", std::min(excess, cdrEngineMaxTrim) - removed);
    while (_agent->next()) ids.push_back(_agent->getInt("CDRId"));
  }
  // The ids are collected first because removeCDR prepares its own statement on the same agent,
  // which must not happen while the query is being stepped.
  for (int32_t id : ids) removeCDR(id);
  KZPLAT::log(cdrEngineLogTag, KZPLAT::kLogInfo, "clearOldCDR: remove more %d", static_cast<int32_t>(ids.size()));
}

}  // namespace KZSERVICE
