// The call-record store: the table and statement texts as SQLite sees them,
// records stored and retried, ids drawn, trimming, and waiting for a lock
// that another process holds. The store runs on a file that the sqlite3
// command line reads independently.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/statistics/CDREngine.h"
#include "service/src/statistics/SqliteAgent.h"

namespace KZSERVICE {
namespace {

using KZPLAT::test::commandOutput;
using KZPLAT::test::runCommand;
using KZPLAT::test::TempDir;

// Gives each test its own database file. The cli helper reads it from a separate process, so it
// sees what was really committed and not the engine's own view. Errors are joined to the output,
// so a failed query shows up in the compared text.
class CDRStoreTest : public ::testing::Test {
 protected:
  std::string cli(const std::string& sql) { return commandOutput("sqlite3 " + _db + " \"" + sql + "\" 2>&1"); }
  int32_t cliInt(const std::string& sql) { return std::atoi(cli(sql).c_str()); }

  // The directory is declared before the path because the path's initializer calls it; swapping
  // the two would use an object that does not exist yet.
  TempDir _dir{"cdrstore"};
  std::string _db = _dir.file("cdr.db");
};

TEST_F(CDRStoreTest, TableTextAndParameterIndexesMatchSqlite) {
  // Constructing the engine creates the table, so the file has a schema to compare before any
  // record is added.
  CDREngine engine(_db);
  std::string expected = cdrCreateTableSql;
  // SQLite stores the CREATE statement without this clause; the 14 characters are its three words
  // and the blank after them.
  expected.erase(expected.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(cli(".schema CDRTable"), expected + ";\n");

  sqlite3* db = nullptr;
  // A second, plain SQLite handle prepares the same texts, so the agent's parameter numbers are
  // checked against SQLite's own.
  ASSERT_EQ(sqlite3_open_v2(_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  SqliteAgent agent;
  ASSERT_TRUE(agent.open(_db, "", ""));
  const std::vector<std::pair<const char*, std::vector<const char*>>> statements = {
      {cdrInsertSql, {"@Timestamp", "@CDRId", "@CDRContent", "@CDRTime", "@RetryCount"}},
      {cdrSelectByIdSql, {"@CDRId"}},
      {cdrSelectOldestSql, {"@Num"}},
      {cdrDeleteByIdSql, {"@CDRId"}},
      {cdrDeleteOldSql, {"@Timestamp"}},
      {cdrUpdateRetrySql, {"@RetryCount", "@CDRId"}},
  };
  for (const auto& [sql, names] : statements) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    ASSERT_TRUE(agent.executeReader(sql));
    for (const char* name : names) {
      EXPECT_EQ(agent.parameterIndex(name), sqlite3_bind_parameter_index(stmt, name)) << sql << " " << name;
    }
    sqlite3_finalize(stmt);
  }
  // The same name has different numbers in different statements: "@CDRId" is 1 where it stands
  // alone, but 2 here behind "@RetryCount".
  ASSERT_TRUE(agent.executeReader(cdrUpdateRetrySql));
  EXPECT_EQ(agent.parameterIndex("@CDRId"), 2);
  sqlite3_close(db);

  // A name the statement does not hold fails its bind instead of binding
  // some other parameter.
  KZPLAT::LogCapture log;
  // The update statement is still the current one, so "@CDRContent", which belongs to the insert,
  // is just as unknown to it as a made-up name.
  EXPECT_FALSE(agent.bindInt("@Missing", 1));
  EXPECT_FALSE(agent.bindString("@CDRContent", "x"));
  EXPECT_TRUE(log.contains("integer bind fail for @Missing"));
  EXPECT_TRUE(log.contains("string bind fail for @CDRContent"));
}

TEST_F(CDRStoreTest, StoredRecordComesBackAndIsRemovedAfterTenFailures) {
  KZPLAT::LogCapture log;
  CDREngine engine(_db);
  EXPECT_TRUE(log.contains("create cdr table success"));
  // The return value 1 is the outcome of a successful insert. The retry count also starts at 1,
  // which the arithmetic below depends on.
  EXPECT_EQ(engine.addCDR(77, "{\"a\":1}", "2024-03-01 10:00:00.000"), 1);
  EXPECT_EQ(engine.getCDRCount(), 1);
  EXPECT_EQ(cliInt("SELECT RetryCount FROM CDRTable WHERE CDRId=77"), 1);

  int32_t id = 0;
  std::string json;
  std::string time;
  ASSERT_TRUE(engine.readFirstCDR(id, json, time));
  EXPECT_EQ(id, 77);
  EXPECT_EQ(json, "{\"a\":1}");
  EXPECT_EQ(time, "2024-03-01 10:00:00.000");

  // The count starts at 1, so nine failures bring it to 10 with the row still there; the tenth
  // removes the row instead of writing 11.
  for (int i = 0; i < 9; ++i) engine.updateCDR(77);
  EXPECT_EQ(cliInt("SELECT RetryCount FROM CDRTable WHERE CDRId=77"), 10);
  engine.updateCDR(77);
  EXPECT_EQ(engine.getCDRCount(), 0);
  EXPECT_TRUE(log.contains("too much time retry, remove cdr id 77!"));
  EXPECT_FALSE(engine.readFirstCDR(id, json, time));
  EXPECT_TRUE(log.contains("updateCDR getFirstRecord failed!"));
  // Updating an id that is already gone is logged and does nothing else, so a late answer for a
  // removed record does no harm.
  engine.updateCDR(77);
  EXPECT_TRUE(log.contains("updateCDR failed to query cdrId 77!"));
}

TEST_F(CDRStoreTest, UniqueIdKeepsFreeCandidateAndLeavesRandAlone) {
  KZPLAT::LogCapture log;
  CDREngine engine(_db);
  // The largest 32-bit id is taken first, so the search from that candidate below meets an
  // occupied id at every try.
  engine.addCDR(0x7FFFFFFF, "{}", "t");
  EXPECT_EQ(engine.getUniqueCDRId(1234), 1234);

  // Every candidate drawn from 0x7FFFFFFF is that number again.
  std::srand(42);
  const int expected = std::rand();
  // Seeding again restarts the sequence. If the search had called rand itself, the next value
  // would no longer match the expected first one.
  std::srand(42);
  // The search gives up with -1 instead of looping forever when it finds no free id.
  EXPECT_EQ(engine.getUniqueCDRId(0x7FFFFFFF), -1);
  EXPECT_EQ(std::rand(), expected);
  EXPECT_TRUE(log.contains("failed to get unique CDR id!"));

  for (int i = 0; i < 100; ++i) {
    // Drawn ids start at 1, which keeps them apart from the -1 that stands for no id.
    const int32_t drawn = engine.drawCandidateId();
    EXPECT_GE(drawn, 1);
  }
}

TEST_F(CDRStoreTest, ColumnLookupFailuresReadNothing) {
#ifdef NDEBUG
  // These lookups can be tried just in a build without assertions; otherwise they would end the
  // process.
  CDREngine engine(_db);
  engine.addCDR(5, "{}", "t");
  DBAgent& agent = engine.agent();
  ASSERT_TRUE(agent.executeReader("SELECT * FROM CDRTable"));
  ASSERT_TRUE(agent.next());
  EXPECT_EQ(agent.getInt("NoSuchColumn"), 0);
  EXPECT_EQ(agent.getString("NoSuchColumn"), "");
  // The column exists but holds the other type: the value is not converted, and the result is
  // empty text or 0, as for a missing column.
  EXPECT_EQ(agent.getString("CDRId"), "");
  EXPECT_EQ(agent.getInt("CDRContent"), 0);
  // A failed lookup leaves the row readable, so the right column still gives its value.
  EXPECT_EQ(agent.getInt("CDRId"), 5);
  agent.closeReader();
#else
  GTEST_SKIP() << "the lookups assert in this build";
#endif
}

// One trimming case. Rows are removed from the lowest id upward without gaps, so the lowest id
// left also tells how many went: firstLeft - 1.
struct TrimCase {
  int32_t rows;
  int32_t oldRows;  // the lowest ids, four days old
  int32_t excess;
  int32_t firstLeft;  // the lowest id left
};

TEST_F(CDRStoreTest, TrimRemovesOldRowsThenTheOldestUpToTen) {
  // In the last case the excess is 8: the three old rows go first, then ids 4 to 8 make up the
  // rest, leaving 9 as the lowest and 32 rows. In the third, twelve old rows already exceed the 5
  // asked for, so no recent one is touched.
  const TrimCase cases[] = {
      {20, 0, 5, 6},     // the 5 oldest
      {30, 0, 25, 11},   // at most 10
      {20, 12, 5, 13},   // all old rows, nothing more
      {40, 3, 8, 9},     // old rows first, then the oldest up to 8
  };
  for (const TrimCase& c : cases) {
    // Packs the case into one number for the failure text, such as 40308 for 40 rows, 3 old and an
    // excess of 8.
    SCOPED_TRACE(c.rows * 1000 + c.oldRows * 100 + c.excess);
    TempDir dir("cdrtrim");
    const std::string db = dir.file("cdr.db");
    CDREngine engine(db);
    for (int32_t id = 1; id <= c.rows; ++id) engine.addCDR(id, "{}", "t");
    // Lower ids are older, by seconds or, for the old ones, by four days.
    runCommand("sqlite3 " + db + " \"UPDATE CDRTable SET Timestamp=Timestamp-1000+CDRId; UPDATE CDRTable SET " +
               "Timestamp=Timestamp-4*86400 WHERE CDRId<=" + std::to_string(c.oldRows) + "\"");
    // The age limit is three days, so the rows moved back by four days fall outside it and those
    // moved back by seconds do not.
    engine.clearOldCDR(3, c.excess);
    EXPECT_EQ(engine.getCDRCount(), c.rows - (c.firstLeft - 1));
    EXPECT_EQ(std::atoi(commandOutput("sqlite3 " + db + " \"SELECT MIN(CDRId) FROM CDRTable\"").c_str()),
              c.firstLeft);
  }
}

TEST_F(CDRStoreTest, EmptyNameIsAFreshPrivateTableEachTime) {
  {
    CDREngine first;
    first.addCDR(1, "{}", "t");
    EXPECT_EQ(first.getCDRCount(), 1);
    // The second engine opens while the first still holds a record, so the two would share it if
    // the unnamed table were common to the process.
    CDREngine second;
    EXPECT_EQ(second.getCDRCount(), 0);
  }
  CDREngine again;
  EXPECT_EQ(again.getCDRCount(), 0);
}

TEST_F(CDRStoreTest, InsertWaitsForALockAnotherProcessHolds) {
  CDREngine engine(_db);
  const std::string done = _dir.file("released");
  // The trailing ampersand lets the command return at once while another process holds the
  // exclusive lock for about a second. The marker file appears after that process has ended.
  ASSERT_EQ(runCommand("( (echo '.timeout 5000'; echo 'BEGIN EXCLUSIVE;'; sleep 1; echo 'COMMIT;') | sqlite3 " + _db + "; touch " + done +
                       " ) >/dev/null 2>&1 &"),
            0);
  // The lock is taken once another connection cannot start writing.
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open_v2(_db.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    const int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // When the probe gets the lock it gives it back at once; keeping it would shut out the very
    // process it is waiting for.
    if (rc == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc == SQLITE_BUSY;
  }));
  sqlite3_close(probe);

  KZPLAT::LogCapture log;
  // The insert starts while the lock is held and still succeeds, since the engine waits in 10 ms
  // steps until the other process commits.
  EXPECT_EQ(engine.addCDR(9, "{}", "t"), 1);
  EXPECT_TRUE(log.contains("sqlite busy, wait for next 10ms"));
  EXPECT_EQ(engine.getCDRCount(), 1);
  // Waits for the background process to finish, so it is not still using the directory when the
  // fixture is torn down.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return runCommand("test -e " + done) == 0; }));
}

}  // namespace
}  // namespace KZSERVICE
