/*
 * Checks how reports are gathered into batches: compressors count or keep them, and one shared
 * manager collects them at a fixed period, on init and on a new meeting id, then hands the batch
 * to a callback in three forms. A manual clock moves time while a real work queue runs the timer,
 * so a test advances the clock and waits for a queue pass before it looks at the result.
 * ErtCallback stores batches under a lock, since they come from the queue's thread and from
 * threads that call the manager.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Thread.h"
#include "kzplat/src/WorkQueue.h"

namespace {

using KZPLAT::EventCompressor;
using KZPLAT::EventReportManager;
using KZPLAT::EventReportManagerParam;
using KZPLAT::EventSummary;
using KZPLAT::GenericMap;

// A failed assertion ends the process only where assertions are compiled in;
// elsewhere the call must come back having refused.
#ifdef NDEBUG
#define ERT_EXPECT_ASSERT(stmt, text) stmt
#else
#define ERT_EXPECT_ASSERT(stmt, text) EXPECT_DEATH(stmt, text)
#endif

// In seconds this is 1700000000, the prefix expected in details; one period of 10000 ms later the
// count is 1700000010123, the expected timestamp.
constexpr uint64_t kErtWallMs = 1700000000123ull;
constexpr uint32_t kErtDuration = 10000;

EventReportManager& ertManager() { return EventReportManager::getInstance(); }

// The reporting convention of every site.
void ertReport(EventCompressor& compressor, const std::string& detail) {
  // The first report registers the compressor, and the flag keeps it from being listed again. This
  // comes before the report, so the manager knows the compressor when the report arrives.
  if (!compressor.isRegistered()) {
    compressor.setRegistered();
    ertManager().registerCompressor(&compressor);
  }
  ertManager().report(&compressor, detail);
}

// One collection as seen by the callback: the same records as JSON text, as a map and as
// summaries.
struct ErtBatch {
  std::string json;
  GenericMap map;
  std::vector<EventSummary> summaries;
  uint32_t threadId = 0;
  std::vector<std::string> calls;  // the order of the three calls
};

// Records what the manager hands over. Hooks run outside the recorder's
// lock, so they may call the manager back.
class ErtCallback : public KZPLAT::IEventReportManagerCallback {
 public:
  void onEventReport(std::string json) override {
    {
      std::lock_guard<std::mutex> lock(_m);
      // The first of the three calls starts a new record, so nothing of an earlier batch remains.
      _current = ErtBatch();
      _current.json = std::move(json);
      _current.threadId = KZPLAT::Thread::currentThreadId();
      _current.calls.push_back("onEventReport");
    }
    // Runs after the first call of three, so the batch being delivered is not yet in batches().
    if (onReportHook) onReportHook();
  }
  void onEventReportMap(GenericMap batch) override {
    std::lock_guard<std::mutex> lock(_m);
    _current.map = std::move(batch);
    _current.calls.push_back("onEventReportMap");
  }
  void onEventReportNew(std::vector<EventSummary> summaries) override {
    std::lock_guard<std::mutex> lock(_m);
    _current.summaries = std::move(summaries);
    _current.calls.push_back("onEventReportNew");
    // The last call completes the batch; until now batchCount() does not include it.
    _batches.push_back(std::move(_current));
  }
  void uploadLog(std::string reason) override {
    {
      std::lock_guard<std::mutex> lock(_m);
      _uploads.push_back(std::move(reason));
    }
    if (onUploadHook) onUploadHook();
  }

  // Copies are returned, so a test can go through them without the lock while more batches arrive.
  std::vector<ErtBatch> batches() {
    std::lock_guard<std::mutex> lock(_m);
    return _batches;
  }
  size_t batchCount() {
    std::lock_guard<std::mutex> lock(_m);
    return _batches.size();
  }
  ErtBatch last() {
    std::lock_guard<std::mutex> lock(_m);
    // An empty batch instead of undefined behaviour from back(); ertRecordCount gives 0 for it.
    return _batches.empty() ? ErtBatch() : _batches.back();
  }
  std::vector<std::string> uploads() {
    std::lock_guard<std::mutex> lock(_m);
    return _uploads;
  }

  // The hooks are read without the lock, so set them while no callback can be running.
  std::function<void()> onReportHook;
  std::function<void()> onUploadHook;

 private:
  std::mutex _m;
  ErtBatch _current;
  std::vector<ErtBatch> _batches;
  std::vector<std::string> _uploads;
};

struct ErtProbe {
  void noop() {}
};

// The reference points into the batch, so a temporary such as callback.last() may be used within
// one expression, but its record must not be kept.
const GenericMap& ertRecord(const ErtBatch& batch, size_t index) {
  return batch.map.getObjectArray("content").at(index);
}
size_t ertRecordCount(const ErtBatch& batch) {
  // The type is asked for first because a batch without records may have no content array at all.
  return batch.map.getType("content") == GenericMap::kTypeObjectArray ? batch.map.getObjectArray("content").size()
                                                                       : 0;
}

// Manual clock, a started queue for the collection timer and a fresh manager.
class EventReportTest : public ::testing::Test {
 protected:
  EventReportTest() : queue("ert_queue") {}

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The manager is a singleton and may still hold compressors, counts and parameters of the test
    // before.
    ertManager().resetForTest();
    clock.setWallTimeMs(kErtWallMs);
    queue.start(KZPLAT::kPriorityNormal);
  }
  // Before the queue stops and the compressors of the test are gone.
  void TearDown() override { ertManager().resetForTest(); }

  EventReportManagerParam param(uint32_t duration = kErtDuration) {
    EventReportManagerParam p;
    p.deviceType = "type-1";
    p.deviceId = "dev-1";
    p.displayName = "name-1";
    p.softwareVersion = "sw-1";
    p.deviceModel = "model-1";
    p.osVersion = "os-1";
    p.hardwareVersion = "hw-1";
    p.workQueue = &queue;
    p.callBack = &callback;
    p.collectDuration = duration;
    return p;
  }
  // Every task of the queue's next pass (the due timers run first) is done.
  void flush() { ASSERT_GE(queue.postAndWait("&ErtProbe::noop", false, &probe, &ErtProbe::noop), 0); }
  // Moves the clock first, then waits for a queue pass, so the collection that came due has
  // finished on return.
  void tick(uint32_t duration = kErtDuration) {
    clock.advanceMs(duration);
    flush();
  }
  // After many advances the timer is behind and catches up one tick per
  // pass; stopping ends that before the test's compressors go.
  void stop() {
    // A null work queue is what tells init to stop; the other fields keep their values.
    EventReportManagerParam stopped = ertManager().getParam();
    stopped.workQueue = nullptr;
    ertManager().init(stopped);
  }

  KZPLAT::ManualClock clock;
  ErtCallback callback;
  ErtProbe probe;
  // Last: stops before what its tasks use goes.
  KZPLAT::WorkQueue queue;
};

// --- Each compressor kind over several periods --------------------------------

enum class ErtKind { kOnlyCount, kAllDetail, kOnlyOnce, kCountPerHour };

// One row of the table: how many reports are made in the period and what the collection at its end
// must hold. details is null where no record is expected, as it is not called then.
struct ErtPeriod {
  int reports;
  bool record;  // whether the period's collection carries one
  int count;
  // Expected "Details", given the wall seconds and local date-time text of
  // the period's reports.
  std::function<std::string(uint64_t seconds, const std::string& dateText)> details;
};

// level and levelText belong together: 0 prints as I, 1 as A and 2 as E.
struct ErtKindCase {
  const char* name;
  ErtKind kind;
  int32_t level;
  const char* levelText;
  std::vector<ErtPeriod> periods;
};

std::unique_ptr<EventCompressor> ertMakeCompressor(const ErtKindCase& c, int32_t id) {
  switch (c.kind) {
    case ErtKind::kOnlyCount:
      return std::make_unique<KZPLAT::EventCompressorOnlyCount>(c.name, c.level, id);
    case ErtKind::kAllDetail:
      return std::make_unique<KZPLAT::EventCompressorAllDetail>(c.name, c.level, id);
    case ErtKind::kOnlyOnce:
      return std::make_unique<KZPLAT::EventCompressorOnlyOnce>(c.name, c.level, id);
    case ErtKind::kCountPerHour:
      return std::make_unique<KZPLAT::EventCompressorCountPerHour>(c.name, c.level, id);
  }
  return nullptr;
}

std::string ertNoDetails(uint64_t, const std::string&) { return ""; }
// Text expected from the kind that keeps entries: with 2 kept at second 1700000000 it is
// 1700000000:d0|1700000000:d1|. The number is captured by value because the function outlives this
// call.
std::function<std::string(uint64_t, const std::string&)> ertAllDetails(int kept) {
  return [kept](uint64_t seconds, const std::string&) {
    std::string text;
    for (int i = 0; i < kept; ++i) text += std::to_string(seconds) + ":d" + std::to_string(i) + "|";
    return text;
  };
}

TEST_F(EventReportTest, EachCompressorKindOverItsPeriods) {
  // Half-hour periods: the once-per-hour kind reports at every second tick.
  constexpr uint32_t kHalfHour = 1800000;
  // The per-hour rows run in half-hour steps from init: nothing at 30 minutes, a record at 60 with
  // the 3 reports since minute 30, nothing at 90, and at 120 a record with Count 0. The 5 reports
  // of the first half hour show in no record. The once-only kind gives one record, at its first
  // collection with reports, and then stays silent.
  const std::vector<ErtKindCase> cases = {
      {"ERT_KIND_ONLYCOUNT", ErtKind::kOnlyCount, 0, "I",
       {{3, true, 3, ertNoDetails}, {0, false, 0, nullptr}, {1, true, 1, ertNoDetails}, {0, false, 0, nullptr}}},
      // 35 occurrences keep the entries of the first 29.
      {"ERT_KIND_ALLDETAIL", ErtKind::kAllDetail, 1, "A",
       {{35, true, 35, ertAllDetails(29)},
        {0, false, 0, nullptr},
        {2, true, 2, ertAllDetails(2)},
        {0, false, 0, nullptr}}},
      {"ERT_KIND_ONLYONCE", ErtKind::kOnlyOnce, 2, "E",
       {{2, true, 2, [](uint64_t, const std::string& date) { return date + ": d0"; }},
        {1, false, 0, nullptr},
        {0, false, 0, nullptr},
        {4, false, 0, nullptr}}},
      // The first collection (at init) starts the hour; "Count" is that of
      // the last period only, 0 included.
      {"ERT_KIND_PERHOUR", ErtKind::kCountPerHour, 0, "I",
       {{5, false, 0, nullptr}, {3, true, 3, ertNoDetails}, {0, false, 0, nullptr}, {0, true, 0, ertNoDetails}}},
  };
  int32_t id = 700;
  for (const ErtKindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new start for each kind, so a batch holds this compressor's record alone.
    ertManager().resetForTest();
    auto compressor = ertMakeCompressor(c, ++id);
    // Registered, but dropped: nothing is reported before init.
    ertReport(*compressor, "early");
    const size_t before = callback.batchCount();
    ertManager().init(param(kHalfHour));
    // init collects at once, but a collection without records does not call the callback.
    EXPECT_EQ(callback.batchCount(), before);

    for (size_t p = 0; p < c.periods.size(); ++p) {
      SCOPED_TRACE("period " + std::to_string(p));
      const ErtPeriod& period = c.periods[p];
      // Taken before the reports; the manual clock stands still until tick(), so these are the
      // reports' own second and date.
      const uint64_t seconds = KZPLAT::Date::now().getMilliseconds() / 1000;
      const std::string dateText =
          KZPLAT::Date::now().toString(static_cast<int16_t>(KZPLAT::Date::localHourOffset()));
      for (int i = 0; i < period.reports; ++i) ertReport(*compressor, "d" + std::to_string(i));
      const size_t batchesBefore = callback.batchCount();
      tick(kHalfHour);
      if (!period.record) {
        EXPECT_EQ(callback.batchCount(), batchesBefore);
        continue;
      }
      ASSERT_EQ(callback.batchCount(), batchesBefore + 1);
      const ErtBatch batch = callback.last();
      ASSERT_EQ(ertRecordCount(batch), 1u);
      const GenericMap& record = ertRecord(batch, 0);
      const std::string details = period.details(seconds, dateText);
      EXPECT_EQ(record.getString("EventName"), c.name);
      EXPECT_EQ(record.getString("EventLevel"), c.levelText);
      EXPECT_EQ(record.getInteger("Count"), period.count);
      EXPECT_EQ(record.getString("Details"), details);
      ASSERT_EQ(batch.summaries.size(), 1u);
      EXPECT_EQ(batch.summaries[0].eventId, id);
      EXPECT_EQ(batch.summaries[0].count, period.count);
      EXPECT_EQ(batch.summaries[0].level, c.level);
      // Summaries carry at most the first 50 characters, while the record keeps the full text.
      EXPECT_EQ(batch.summaries[0].details, details.substr(0, 50));
    }
    // The manager was given the compressor's address, and the object is destroyed at the end of
    // this iteration.
    ertManager().resetForTest();
  }
}

// --- The batch handed to the callback ----------------------------------------

TEST_F(EventReportTest, BatchJsonMapAndSummariesInRegistrationOrder) {
  // The first report comes from the compressor with the middle name and id, so a batch sorted by
  // either would start with 801 and fail.
  KZPLAT::EventCompressorOnlyCount second("ERT_FMT_B", 2, 802);
  KZPLAT::EventCompressorAllDetail first("ERT_FMT_A", 1, 801);
  KZPLAT::EventCompressorOnlyCount third("ERT_FMT_Q", 0, 803);
  ertManager().init(param());
  ASSERT_EQ(callback.batchCount(), 0u);

  const std::string longDetail(60, 'x');
  ertReport(second, "ignored");
  ertReport(first, longDetail);
  ertReport(third, "q");
  // A further report raises the count to 2 and leaves the place in the batch as it is.
  ertReport(second, "ignored");
  tick();  // wall time kErtWallMs + kErtDuration at the collection

  ASSERT_EQ(callback.batchCount(), 1u);
  const ErtBatch batch = callback.last();
  // Builds one expected record. The fields come grouped by type, text, then integers, then the
  // floating-point timestamp, and sorted by name within a group. Timestamp is the moment of
  // collection, 1700000000123 + 10000.
  auto record = [](const std::string& name, const std::string& level, const std::string& details, int count) {
    return "{\"Details\":\"" + details +
           "\",\"DeviceId\":\"dev-1\",\"DeviceModel\":\"model-1\",\"DeviceType\":\"type-1\",\"EventLevel\":\"" + level + "\",\"EventName\":\"" + name +
           "\",\"HardwareVersion\":\"hw-1\",\"MeetingId\":\"\",\"OSversion\":\"os-1\",\"SoftwareVersion\":\"sw-1\","
           "\"UserDisplayName\":\"name-1\",\"Count\":" +
           std::to_string(count) + ",\"Version\":2,\"Timestamp\":1700000010123.0}";
  };
  // The entry carries the second of the report, not that of the collection ten seconds later.
  const std::string firstDetails = "1700000000:" + longDetail + "|";
  EXPECT_EQ(batch.json, "{\"collection\":\"ClientEvent\",\"content\":[" + record("ERT_FMT_B", "E", "", 2) + "," +
                            record("ERT_FMT_A", "A", firstDetails, 1) + "," + record("ERT_FMT_Q", "I", "", 1) +
                            "]}");
  EXPECT_EQ(KZPLAT::genericMapToJson(batch.map), batch.json);
  EXPECT_EQ(batch.calls, (std::vector<std::string>{"onEventReport", "onEventReportMap", "onEventReportNew"}));
  ASSERT_EQ(batch.summaries.size(), 3u);
  const std::vector<std::tuple<int32_t, int32_t, int32_t, std::string>> expected = {
      {802, 2, 2, ""}, {801, 1, 1, firstDetails.substr(0, 50)}, {803, 1, 0, ""}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(batch.summaries[i].eventId, std::get<0>(expected[i]));
    EXPECT_EQ(batch.summaries[i].count, std::get<1>(expected[i]));
    EXPECT_EQ(batch.summaries[i].level, std::get<2>(expected[i]));
    EXPECT_EQ(batch.summaries[i].details, std::get<3>(expected[i]));
  }
  // The prefix 1700000000: takes 11 characters, which leaves room for 39 of the 60 x.
  EXPECT_EQ(batch.summaries[1].details.size(), 50u);
  // Timer ticks collect on the work queue's thread.
  EXPECT_NE(batch.threadId, KZPLAT::Thread::currentThreadId());
}

// --- init, re-init and stop ----------------------------------------------------

TEST_F(EventReportTest, InitRefusesInvalidParamsAndKeepsThePreviousOnes) {
  ertManager().init(param());
  struct Case {
    const char* name;
    std::function<void(EventReportManagerParam&)> spoil;
    const char* assertion;
  };
  const std::vector<Case> cases = {
      {"no callback", [](EventReportManagerParam& p) { p.callBack = nullptr; }, "param.callBack != NULL"},
      {"no device id", [](EventReportManagerParam& p) { p.deviceId = ""; }, "param.deviceId != \"\""},
      {"no device type", [](EventReportManagerParam& p) { p.deviceType = ""; }, "param.deviceType != \"\""},
      {"short period", [](EventReportManagerParam& p) { p.collectDuration = 1999; },
       "param.collectDuration >= 2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventReportManagerParam bad = param();
    // A valid new id, so that parameters taken over by mistake would show. The spoiling comes
    // second because one case empties this very field.
    bad.deviceId = "dev-bad";
    c.spoil(bad);
    ERT_EXPECT_ASSERT(ertManager().init(bad), c.assertion);
    EXPECT_EQ(ertManager().getParam().deviceId, "dev-1");
    EXPECT_EQ(ertManager().getParam().collectDuration, kErtDuration);
    // A refused init must neither add a second timer nor cancel the running one.
    EXPECT_EQ(queue.getTimerCount(), 1);
  }
  // 2000 is the shortest period accepted, next to the 1999 refused above.
  ertManager().init(param(2000));
  EXPECT_EQ(ertManager().getParam().collectDuration, 2000u);
  EXPECT_EQ(queue.getTimerCount(), 1);
}

TEST_F(EventReportTest, ReInitCollectsAtOnceWithNewIdentityAndStopEndsEveryCallback) {
  KZPLAT::EventCompressorOnlyCount compressor("ERT_LIFE", 0, 810);
  ertManager().init(param());
  ertReport(compressor, "a");
  ertReport(compressor, "b");

  // A re-init replaces the timer and collects at once on the calling thread.
  EventReportManagerParam renamed = param();
  renamed.deviceId = "dev-2";
  renamed.displayName = "name-2";
  ertManager().init(renamed);
  EXPECT_EQ(queue.getTimerCount(), 1);
  ASSERT_EQ(callback.batchCount(), 1u);
  ErtBatch batch = callback.last();
  EXPECT_EQ(batch.threadId, KZPLAT::Thread::currentThreadId());
  // The two reports were made under dev-1; the identity is applied at collection, so they go out
  // as dev-2.
  EXPECT_EQ(ertRecord(batch, 0).getString("DeviceId"), "dev-2");
  EXPECT_EQ(ertRecord(batch, 0).getString("UserDisplayName"), "name-2");
  EXPECT_EQ(ertRecord(batch, 0).getInteger("Count"), 2);

  ertReport(compressor, "c");
  tick();
  ASSERT_EQ(callback.batchCount(), 2u);
  // The collection at re-init emptied the counter, so just the report made since is left.
  EXPECT_EQ(ertRecord(callback.last(), 0).getInteger("Count"), 1);

  // Stop: the service does this right before its callback object goes.
  EventReportManagerParam stopped = ertManager().getParam();
  stopped.workQueue = nullptr;
  ertManager().init(stopped);
  EXPECT_EQ(queue.getTimerCount(), 0);
  EXPECT_EQ(ertManager().getParam().deviceId, "dev-2");
  KZPLAT::LogCapture capture;
  ertReport(compressor, "dropped");
  ertManager().reportAssert("stop.cpp", 1);  // counted, but asks nobody for an upload
  // Makes no batch while stopped, but the id is kept and appears in the first one after the
  // restart.
  ertManager().setMeetingId("after-stop");
  ertManager().uploadLog("late");
  tick();
  EXPECT_EQ(callback.batchCount(), 2u);
  EXPECT_TRUE(callback.uploads().empty());
  // One from the assertion at its new location, one from the direct call.
  EXPECT_EQ(capture.count("uploadLog failed!"), 2u);

  // Started again: the dropped report is gone, the assertion is not.
  ertManager().init(renamed);
  ASSERT_EQ(callback.batchCount(), 3u);
  batch = callback.last();
  ASSERT_EQ(ertRecordCount(batch), 1u);
  EXPECT_EQ(ertRecord(batch, 0).getString("EventName"), "ASSERT_EVENT");
  EXPECT_EQ(ertRecord(batch, 0).getString("MeetingId"), "after-stop");
  EXPECT_EQ(queue.getTimerCount(), 1);
}

// --- Assertions ------------------------------------------------------------------

TEST_F(EventReportTest, AssertionsAreCountedBeforeInitAndUploadOncePerLocationAndPeriod) {
  const std::string file = "..\\..\\..\\src\\Sample.cpp";
  {
    KZPLAT::LogCapture capture;
    ertManager().reportAssert(file, 23);
    ertManager().reportAssert(file, 23);
    // assertFailed feeds the same counters as reportAssert and also logs a warning, which is why
    // the record below counts 3 at two locations.
    KZPLAT::assertFailed("x.cpp", 7);
    EXPECT_EQ(capture.count("uploadLog failed!"), 2u);  // one per new location
    ASSERT_EQ(capture.count("assert at filex.cpp, line 7"), 1u);
    for (const auto& line : capture.lines()) {
      if (line.text == "assert at filex.cpp, line 7") {
        EXPECT_EQ(line.level, KZPLAT::kLogWarning);
      }
      if (line.text == "uploadLog failed!") {
        EXPECT_EQ(line.level, KZPLAT::kLogError);
      }
    }
  }

  ertManager().init(param());
  ASSERT_EQ(callback.batchCount(), 1u);
  ErtBatch batch = callback.last();
  ASSERT_EQ(ertRecordCount(batch), 1u);
  const GenericMap& record = ertRecord(batch, 0);
  EXPECT_EQ(record.getString("EventName"), "ASSERT_EVENT");
  EXPECT_EQ(record.getString("EventLevel"), "E");
  EXPECT_EQ(record.getInteger("Count"), 3);
  // Entries have the form file_line:count|, with the path kept as given.
  const std::string details = file + "_23:2|x.cpp_7:1|";
  EXPECT_EQ(record.getString("Details"), details);
  ASSERT_EQ(batch.summaries.size(), 1u);
  EXPECT_EQ(batch.summaries[0].eventId, 0);
  EXPECT_EQ(batch.summaries[0].count, 3);
  EXPECT_EQ(batch.summaries[0].level, 2);
  EXPECT_EQ(batch.summaries[0].details, details.substr(0, 50));
  // The two requests refused before init are not repeated once there is a callback.
  EXPECT_TRUE(callback.uploads().empty());

  struct Period {
    int occurrences;
    // Running total since init, not per period: 1, then still 1, then 2.
    size_t uploadsAfter;
    std::string details;
  };
  // A location asks again in every period it fails in; quiet periods still
  // carry the record, with "Count" 0.
  const std::vector<Period> periods = {{2, 1, file + "_23:2|"}, {0, 1, ""}, {1, 2, file + "_23:1|"}};
  KZPLAT::LogCapture capture;
  for (const Period& period : periods) {
    for (int i = 0; i < period.occurrences; ++i) ertManager().reportAssert(file, 23);
    // Looked at before the tick: the request goes out from reportAssert itself, not with the
    // collection.
    EXPECT_EQ(callback.uploads().size(), period.uploadsAfter);
    tick();
    batch = callback.last();
    ASSERT_EQ(ertRecordCount(batch), 1u);
    EXPECT_EQ(ertRecord(batch, 0).getInteger("Count"), period.occurrences);
    EXPECT_EQ(ertRecord(batch, 0).getString("Details"), period.details);
  }
  EXPECT_EQ(callback.uploads(), (std::vector<std::string>{"assert log", "assert log"}));
  EXPECT_EQ(capture.count("uploadLog assert log"), 2u);
}

// --- Meeting id --------------------------------------------------------------------

TEST_F(EventReportTest, SetMeetingIdCollectsAtOnceWithTheNewId) {
  KZPLAT::EventCompressorOnlyCount compressor("ERT_MEETING", 1, 820);
  // Before init there is nobody to hand a batch to: the assertion's count
  // stays for the first collection after init.
  ertManager().reportAssert("early.cpp", 5);
  ERT_EXPECT_ASSERT(ertManager().setMeetingId("mid-early"), "_param.callBack != NULL");
  EXPECT_EQ(callback.batchCount(), 0u);

  ertManager().init(param());
  ASSERT_EQ(callback.batchCount(), 1u);
  EXPECT_EQ(ertRecord(callback.last(), 0).getString("Details"), "early.cpp_5:1|");

  ertReport(compressor, "a");
  ertReport(compressor, "b");
  ERT_EXPECT_ASSERT(ertManager().setMeetingId(""), "meetingId != \"\"");
  EXPECT_EQ(callback.batchCount(), 1u);

  ertManager().setMeetingId("mid-42");
  ASSERT_EQ(callback.batchCount(), 2u);
  const ErtBatch batch = callback.last();
  ASSERT_EQ(ertRecordCount(batch), 2u);  // the assertion compressor and ours
  EXPECT_EQ(ertRecord(batch, 1).getString("EventName"), "ERT_MEETING");
  // Both reports were made before the id was set and still carry it, as the id is applied at
  // collection.
  EXPECT_EQ(ertRecord(batch, 1).getString("MeetingId"), "mid-42");
  EXPECT_EQ(ertRecord(batch, 1).getInteger("Count"), 2);
  EXPECT_EQ(ertRecord(batch, 0).getString("MeetingId"), "mid-42");
}

// --- uploadLog --------------------------------------------------------------------

TEST_F(EventReportTest, UploadLogWithAndWithoutCallback) {
  KZPLAT::LogCapture capture;
  ertManager().uploadLog("before");
  EXPECT_EQ(capture.count("uploadLog failed!"), 1u);
  EXPECT_TRUE(callback.uploads().empty());

  ertManager().init(param());
  ertManager().uploadLog("user asked");
  EXPECT_EQ(callback.uploads(), std::vector<std::string>{"user asked"});
  bool logged = false;
  for (const auto& line : capture.lines()) {
    if (line.text == "uploadLog user asked") {
      logged = true;
      EXPECT_EQ(line.tag, "KZPLAT");
      EXPECT_EQ(line.level, KZPLAT::kLogDebug);
    }
  }
  EXPECT_TRUE(logged);
  // Still 1, from the call before init: the second request reached the callback.
  EXPECT_EQ(capture.count("uploadLog failed!"), 1u);
}

// --- eventIdMap -------------------------------------------------------------------

TEST_F(EventReportTest, SameNameMustKeepItsIdAndReportsSeparately) {
  // Equal name and id are allowed, for example when two places report the same event; the records
  // stay separate, each with its own count.
  KZPLAT::EventCompressorOnlyCount one("ERT_SHARED", 0, 830);
  KZPLAT::EventCompressorOnlyCount two("ERT_SHARED", 0, 830);
  ertManager().init(param());
  ertReport(one, "a");
  ertReport(two, "b");
  ertReport(two, "c");
  tick();
  const ErtBatch batch = callback.last();
  ASSERT_EQ(ertRecordCount(batch), 2u);
  EXPECT_EQ(ertRecord(batch, 0).getString("EventName"), "ERT_SHARED");
  EXPECT_EQ(ertRecord(batch, 0).getInteger("Count"), 1);
  EXPECT_EQ(ertRecord(batch, 1).getString("EventName"), "ERT_SHARED");
  EXPECT_EQ(ertRecord(batch, 1).getInteger("Count"), 2);

  // The brackets are escaped because the text is a regular expression. Where the assertion ends
  // the child process, the map here keeps 830; where it is compiled out, the constructor goes on
  // and stores 831.
  ERT_EXPECT_ASSERT(KZPLAT::EventCompressorOnlyCount other("ERT_SHARED", 0, 831), "eventIdMap\\[name\\] == eventId");
  int32_t id = 0;
  ASSERT_TRUE(KZPLAT::lookupEventId("ERT_SHARED", &id));
#ifdef NDEBUG
  EXPECT_EQ(id, 831);  // the later compressor's id wins
#else
  EXPECT_EQ(id, 830);
#endif
  EXPECT_FALSE(KZPLAT::lookupEventId("ERT_NEVER_MADE", &id));
}

// --- Re-entrant callbacks and lock order ------------------------------------------

// A callback that reports, asserts and reads the parameters from inside a
// collection, while another thread's assertions ask for uploads whose
// callback takes the manager lock: no lock is held across the upload
// request, so the two cannot wait for each other.
TEST_F(EventReportTest, CallbacksMayReportAndAssertDuringCollections) {
  KZPLAT::EventCompressorOnlyCount fromCallback("ERT_FROM_CALLBACK", 0, 840);
  // Atomic because collections, and so this hook, run on the test thread and on the queue's
  // thread.
  std::atomic<int> inCallback{0};
  callback.onReportHook = [&] {
    ++inCallback;
    ertReport(fromCallback, "inside");
    // A number that rises gives a new location at each callback, so each assertion asks for an
    // upload from inside a collection.
    KZPLAT::assertFailed("callback.cpp", ++inCallback);
    (void)ertManager().getParam();
  };
  callback.onUploadHook = [] { (void)ertManager().getParam(); };
  ertManager().init(param());
  // Gives the first collection a record; without one the callback and its hook would not run.
  ertManager().reportAssert("seed.cpp", 1);

  std::atomic<bool> done{false};
  std::thread asserter([&] {
    // 300 different lines are 300 locations, so none is held back as a repeat and at least 300
    // uploads must follow.
    for (int i = 0; i < 300; ++i) ertManager().reportAssert("other.cpp", i);
    done = true;
  });
  int rounds = 0;
  // At least three rounds even if the other thread ends at once. In each, this thread collects
  // directly and a tick comes due on the queue.
  while (!done.load() || rounds < 3) {
    ertManager().setMeetingId("m" + std::to_string(++rounds));
    clock.advanceMs(kErtDuration);
  }
  asserter.join();
  // Picks up what the hook reported during the last collection.
  ertManager().setMeetingId("final");
  stop();
  bool sawCallbackReport = false;
  for (const ErtBatch& batch : callback.batches()) {
    for (size_t i = 0; i < ertRecordCount(batch); ++i) {
      if (ertRecord(batch, i).getString("EventName") == "ERT_FROM_CALLBACK") sawCallbackReport = true;
    }
  }
  EXPECT_TRUE(sawCallbackReport);
  EXPECT_GE(callback.uploads().size(), 300u);
}

// init from inside a callback of a collection run on the test thread, while
// the old timer's tick is due on the queue and waits for the manager lock:
// the old timer is not cancelled there (that would wait for the tick) but
// retires itself on its queue.
TEST_F(EventReportTest, InitFromInsideACallbackReplacesTheTimerWithoutWaiting) {
  KZPLAT::EventCompressorOnlyCount compressor("ERT_REINIT", 0, 850);
  ertManager().init(param());
  bool reinit = true;
  callback.onReportHook = [&] {
    // Without this, the collections that follow would start init again and again.
    if (!reinit) return;
    reinit = false;
    clock.advanceMs(kErtDuration);  // the old timer's tick comes due
    EventReportManagerParam renamed = param();
    renamed.deviceId = "dev-inner";
    ertManager().init(renamed);
  };
  ertReport(compressor, "a");
  ertManager().setMeetingId("outer");
  // Lets the old timer's overdue tick run, after which one timer must be left, the new one.
  flush();
  EXPECT_EQ(queue.getTimerCount(), 1);
  EXPECT_EQ(ertManager().getParam().deviceId, "dev-inner");

  const size_t before = callback.batchCount();
  ertReport(compressor, "b");
  tick();
  ASSERT_EQ(callback.batchCount(), before + 1);  // one timer, one batch
  EXPECT_EQ(ertRecord(callback.last(), 0).getString("DeviceId"), "dev-inner");
}

// --- Concurrency ------------------------------------------------------------------

TEST_F(EventReportTest, ConcurrentReportsWhileCollectionsRunLoseNothing) {
  KZPLAT::EventCompressorOnlyCount counted("ERT_CONC_COUNT", 0, 860);
  KZPLAT::EventCompressorAllDetail detailed("ERT_CONC_DETAIL", 1, 861);
  callback.onUploadHook = [] { (void)ertManager().getParam(); };
  ertManager().init(param());

  constexpr int kThreads = 4;
  constexpr int kReports = 2000;
  constexpr int kAsserts = 100;
  std::atomic<int> finished{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        ertReport(counted, "c");
        ertReport(detailed, "t" + std::to_string(t));
        // Three locations shared by the threads, 4 * 100 = 400 assertions in total; repeats are
        // counted though they do not ask again within a period.
        if (i < kAsserts) ertManager().reportAssert("conc.cpp", i % 3);
      }
      ++finished;
    });
  }
  int rounds = 0;
  while (finished.load() < kThreads || rounds < 3) {
    ++rounds;
    clock.advanceMs(kErtDuration);  // a tick on the queue...
    ertManager().setMeetingId("m" + std::to_string(rounds));  // ...and one here
  }
  for (auto& r : reporters) r.join();
  ertManager().setMeetingId("final");  // every report happened before it
  stop();

  // Sums by event id over the batches. How reports fall into batches depends on timing, but the
  // sums do not.
  std::map<int32_t, int64_t> totals;
  for (const ErtBatch& batch : callback.batches()) {
    ASSERT_EQ(batch.summaries.size(), ertRecordCount(batch));
    for (size_t i = 0; i < batch.summaries.size(); ++i) {
      totals[batch.summaries[i].eventId] += batch.summaries[i].count;
      EXPECT_EQ(ertRecord(batch, i).getInteger("Count"), batch.summaries[i].count);
    }
  }
  EXPECT_EQ(totals[860], kThreads * kReports);
  // Counting goes on beyond the 29 entries kept, so this total is exact too.
  EXPECT_EQ(totals[861], kThreads * kReports);
  EXPECT_EQ(totals[0], kThreads * kAsserts);
  // The three locations ask at least once; how many more requests there are depends on how the
  // periods fell.
  EXPECT_GE(callback.uploads().size(), 3u);
}

TEST(AvrageAbnormalGeneratorTest, ReportsTheWindowAverageOutsideItsBounds) {
  // Static, so it outlives this test, which runs without the fixture and its reset of the manager.
  static KZPLAT::EventCompressorOnlyCount compressor("AVERAGE_TEST_EVENT", 1, 0);
  KZPLAT::AvrageAbnormalGenerator<int> generator(&compressor, "cam", 3, 0, 500);
  KZPLAT::LogCapture log;
  struct Step {
    int value;
    bool abnormal;
  };
  // The window holds the last three; bounds count as abnormal.
  const Step steps[] = {{100, false}, {200, false}, {300, false}, {600, false}, {900, true},
                        {0, true},    {-600, false}, {0, true},    {600, true}};
  // From the third value on, the window averages are 200, 366, 600, 500, 100, -200 and 0. Abnormal
  // is 500 and above or 0 and below, so the value -600 passes because its average is (900 + 0 -
  // 600) / 3 = 100.
  for (const Step& s : steps) EXPECT_EQ(s.abnormal, generator.add(s.value)) << s.value;
  EXPECT_EQ(1u, log.count("report event name=AVERAGE_TEST_EVENT, details=cam:avr=500"));
  EXPECT_EQ(1u, log.count("details=cam:avr=-200"));
  // From -600, 0 and 600: an average exactly on the lower bound.
  EXPECT_EQ(1u, log.count("details=cam:avr=0"));
}

}  // namespace
