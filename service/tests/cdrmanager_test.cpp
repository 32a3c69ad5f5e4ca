// The call-record manager over a real message processor: records handed
// over as "kMsgInfoReport", stored for retry, answered, trimmed. The store
// is a file that the sqlite3 command line reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/statistics/CDRBuilder.h"
#include "service/src/statistics/CDRManager.h"

namespace KZSERVICE {
namespace {

using KZPLAT::test::commandOutput;
using KZPLAT::test::runCommand;
using KZPLAT::test::TempDir;
using KZPLAT::test::waitUntil;

// Takes every record the manager hands over, on "KZSRV_PROC".
class HandedOver {
 public:
  void onInfoReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    CDRParam param;
    if (!readEventParam(event, &param)) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _records.push_back(param);
  }
  std::vector<CDRParam> records() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
  }
  size_t size() { return records().size(); }

 private:
  std::mutex _mutex;
  std::vector<CDRParam> _records;
};

class CDRManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _processor.registerHandler(&_handedOver, kMsgInfoReport, &HandedOver::onInfoReport);
    _manager = std::make_unique<CDRManager>(nullptr, &_processor, _db);
  }
  void TearDown() override {
    _manager.reset();
    _processor.unregisterHandlers(&_handedOver);
  }

  std::string cli(const std::string& sql) { return commandOutput("sqlite3 " + _db + " \"" + sql + "\" 2>&1"); }
  int32_t cliInt(const std::string& sql) { return std::atoi(cli(sql).c_str()); }
  int32_t rows() { return cliInt("SELECT COUNT(*) FROM CDRTable"); }
  // Stored records 1..n, lower ids older by seconds; the first `old` four
  // days old.
  void seed(int32_t n, int32_t old = 0) {
    cli("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
        ") INSERT INTO CDRTable (Timestamp,CDRId,CDRContent,CDRTime,RetryCount) SELECT "
        "strftime('%s','now')-1000+i, i, '{\\\"seeded\\\":'||i||'}', 't'||i, 1 FROM n; UPDATE CDRTable SET "
        "Timestamp=Timestamp-4*86400 WHERE CDRId<=" + std::to_string(old));
  }
  // Everything posted so far has run on "cdr_manager" and its events on
  // "KZSRV_PROC": an empty record is dropped after them.
  void settle() {
    const size_t dropped = _log.count("CDRManager drop empty CDR");
    _manager->uploadCDR(std::make_shared<KZPLAT::GenericMap>());
    ASSERT_TRUE(waitUntil([&] { return _log.count("CDRManager drop empty CDR") > dropped; }));
    _processor.postSync(KZPLAT::Event("cdrManagerTestBarrier"), nullptr);
  }
  void networkUp() { _manager->networkStateChanged("10.1.1.1", static_cast<NetWorkType>(1)); }
  std::shared_ptr<KZPLAT::GenericMap> record(int64_t value) {
    auto map = std::make_shared<KZPLAT::GenericMap>();
    map->setInteger("call", value);
    map->setString("caller", "alice");
    return map;
  }

  KZPLAT::LogCapture _log;
  TempDir _dir{"cdrmanager"};
  std::string _db = _dir.file("cdr.db");
  KZMessageProcessor _processor;
  HandedOver _handedOver;
  std::unique_ptr<CDRManager> _manager;
};

TEST_F(CDRManagerTest, NewRecordIsStoredHandedOverAndRetriedUntilItSucceeds) {
  networkUp();
  const auto map = record(1);
  _manager->uploadCDR(map);
  ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == 1; }));
  const CDRParam first = _handedOver.records()[0];
  EXPECT_EQ(first.type, "CDR");
  EXPECT_EQ(first.module, "SDK");
  EXPECT_EQ(first.content, "CDR");
  EXPECT_EQ(first.details, KZPLAT::genericMapToJson(*map));
  ASSERT_GT(first.id, 0);
  const std::string where = " FROM CDRTable WHERE CDRId=" + std::to_string(first.id);
  EXPECT_EQ(cliInt("SELECT RetryCount" + where), 1);
  EXPECT_EQ(cli("SELECT CDRContent" + where), first.details + "\n");

  _manager->onUploadResult(false, first.id);
  ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == 2; }));
  const CDRParam again = _handedOver.records()[1];
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.details, first.details);
  EXPECT_EQ(again.time, first.time);
  settle();
  EXPECT_EQ(cliInt("SELECT RetryCount" + where), 2);

  _manager->onUploadResult(true, first.id);
  settle();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(_handedOver.size(), 2u);
  EXPECT_EQ(cli("SELECT CDRContent FROM CDRTable"), "");
}

TEST_F(CDRManagerTest, StoredRecordsGoOneAtATimeWhileTheNetworkIsUp) {
  seed(3);
  networkUp();
  // Nothing in flight: a success removes exactly its record and sends the
  // next stored one.
  _manager->onUploadResult(true, 1);
  ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == 1; }));
  EXPECT_EQ(cli("SELECT CDRId FROM CDRTable ORDER BY CDRId"), "2\n3\n");
  const CDRParam sent = _handedOver.records()[0];
  EXPECT_TRUE(sent.id == 2 || sent.id == 3);
  EXPECT_EQ(sent.details, "{\"seeded\":" + std::to_string(sent.id) + "}");
  EXPECT_EQ(sent.time, "t" + std::to_string(sent.id));

  // A result without an id leaves the store alone but still ends the upload.
  _manager->onUploadResult(false, -1);
  ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == 2; }));
  EXPECT_EQ(rows(), 2);

  // A new record goes at once, and holds back the stored ones.
  _manager->uploadCDR(record(2));
  ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == 3; }));
  _manager->onUploadResult(true, sent.id);
  settle();
  EXPECT_EQ(_handedOver.size(), 3u);

  // Network down: stored records wait.
  _manager->networkStateChanged("", static_cast<NetWorkType>(0));
  _manager->onUploadResult(true, -1);
  settle();
  EXPECT_EQ(_handedOver.size(), 3u);
  EXPECT_TRUE(_log.contains("CDRManager tryUploadCDR delay due to network not connected"));
  EXPECT_EQ(rows(), 2);
}

TEST_F(CDRManagerTest, TenFailuresRemoveAStoredRecord) {
  seed(1);
  networkUp();
  for (int i = 0; i < 10; ++i) {
    _manager->onUploadResult(false, 1);
    if (i < 9) {
      ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == static_cast<size_t>(i + 1); }));
    }
  }
  settle();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(_handedOver.size(), 9u);
}

TEST_F(CDRManagerTest, NewRecordTrimsTheStoreAtThirtyTwo) {
  struct Case {
    int32_t seeded;
    int32_t old;
    int32_t left;
    int32_t firstSeededLeft;
  };
  const Case cases[] = {
      {31, 0, 32, 1},  // 32 with the new one: nothing too many
      {32, 2, 31, 3},  // one too many: the old rows go, nothing more
      {39, 0, 32, 9},  // 40: the 8 oldest go
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seeded);
    cli("DELETE FROM CDRTable");
    seed(c.seeded, c.old);
    const size_t before = _handedOver.size();
    _manager->uploadCDR(record(c.seeded));
    ASSERT_TRUE(waitUntil([&] { return _handedOver.size() == before + 1; }));
    EXPECT_EQ(rows(), c.left);
    EXPECT_EQ(cliInt("SELECT MIN(CDRId) FROM CDRTable"), c.firstSeededLeft);
  }
}

TEST_F(CDRManagerTest, EmptyRecordIsDropped) {
  networkUp();
  settle();
  EXPECT_EQ(_handedOver.size(), 0u);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(_log.contains("CDR string: dict size 0"));
}

}  // namespace
}  // namespace KZSERVICE
