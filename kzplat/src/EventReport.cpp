/*
 * Occurrences flow from the reporting code into compressors, and the manager turns them into
 * batches. reportEvent registers a compressor on first use and passes the detail through report,
 * which drops it unless a work queue is set; assertions skip that test. On a timer tick, on init
 * and when the meeting id changes, onTimer takes each compressor's count and text, builds a record
 * from the installed parameters and hands the batch to the callback. The manager lock spans that
 * whole pass, with compressor locks taken inside it. A generation number tells a tick whether its
 * timer has been replaced.
 */
#include "kzplat/src/EventReport.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <type_traits>
#include <utility>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"

namespace KZPLAT {

// The header only forward-declares WorkQueue and so cannot name WorkQueue::TimerId; it spells the
// type out, and this check stops the build if the two drift apart.
static_assert(std::is_same<WorkQueue::TimerId, const Runnable*>::value, "the manager keeps timer ids as task pointers");

namespace {

const char* const kErTag = "KZPLAT";
constexpr uint32_t kErMaxKeptDetails = 30;      // entries are kept while the count is below this
constexpr size_t kErSummaryDetailBytes = 50;
constexpr uint64_t kErHourMs = 3600000;

struct ErEventIdTable {
  std::mutex mutex;
  std::map<std::string, int32_t> ids;
};

// Built on the first call, because compressors are static objects whose constructors may run
// before a plain global table here would be ready.
ErEventIdTable& erEventIdTable() {
  static ErEventIdTable table;
  return table;
}

// How often the calling thread holds the manager lock (it is re-entrant):
// init must not wait for a timer tick while the tick may be waiting for it.
thread_local int erManagerLockDepth = 0;

// Every hold of the manager lock must go through this guard: a hold taken directly on the mutex
// would leave the depth at 0, and init could then wait for a tick that waits for this thread.
class ErManagerLock {
 public:
  explicit ErManagerLock(Mutex* mutex) : _mutex(mutex) {
    _mutex->lock();
    ++erManagerLockDepth;
  }
  ~ErManagerLock() {
    --erManagerLockDepth;
    _mutex->unlock();
  }
  ErManagerLock(const ErManagerLock&) = delete;
  ErManagerLock& operator=(const ErManagerLock&) = delete;

 private:
  Mutex* _mutex;
};

std::string erLevelText(int32_t level) {
  switch (level) {
    case 0:
      return "I";
    case 1:
      return "A";
    case 2:
      return "E";
    default:
      assert(false);
      return "";
  }
}

EventCompressorAssert& erAssertCompressor() {
  static EventCompressorAssert compressor("ASSERT_EVENT", 2, 0);
  return compressor;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compressors

EventCompressor::EventCompressor(const std::string& name, int32_t level, int32_t eventId)
    : _name(name), _level(level), _eventId(eventId) {
  ErEventIdTable& table = erEventIdTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  std::map<std::string, int32_t>& eventIdMap = table.ids;
  if (eventIdMap.count(name) != 0) {
    assert(eventIdMap[name] == eventId);
  }
  eventIdMap[name] = eventId;
}

EventCompressor::~EventCompressor() = default;

void EventCompressor::addEvent(std::string detail) {
  {
    AutoLock lock(&_lock);
    ++_count;
    onEvent(std::move(detail));
  }
  afterEvent();
}

bool lookupEventId(const std::string& name, int32_t* eventId) {
  ErEventIdTable& table = erEventIdTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.ids.find(name);
  if (it == table.ids.end()) return false;
  if (eventId) *eventId = it->second;
  return true;
}

void EventCompressorOnlyCount::onEvent(std::string detail) {}

GenericMap EventCompressorOnlyCount::collect(GenericMap record) {
  if (getCount() == 0) return GenericMap();
  return record;
}

void EventCompressorAllDetail::onEvent(std::string detail) {
  const uint64_t seconds = Date::now().getMilliseconds() / 1000;
  // The count already includes this occurrence, so the 29th (29 < 30) is kept and the 30th is only
  // counted.
  if (getCount() < kErMaxKeptDetails) {
    _details += std::to_string(seconds);
    _details += ":";
    _details += detail;
    _details += "|";
  }
}

GenericMap EventCompressorAllDetail::collect(GenericMap record) {
  if (getCount() == 0) return GenericMap();
  record.setString("Details", _details);
  _details.clear();
  return record;
}

void EventCompressorOnlyOnce::onEvent(std::string detail) {
  // The text is never cleared, not even once reported, so later occurrences only raise the count.
  // The added ": " keeps it non-empty even for an empty detail.
  if (!_text.empty()) return;
  _text = Date::now().toString(static_cast<int16_t>(Date::localHourOffset()));
  _text += ": ";
  _text += detail;
}

GenericMap EventCompressorOnlyOnce::collect(GenericMap record) {
  if (_text.empty() || _reported) return GenericMap();
  record.setString("Details", _text);
  _reported = true;
  return record;
}

void EventCompressorCountPerHour::onEvent(std::string detail) {}

GenericMap EventCompressorCountPerHour::collect(GenericMap record) {
  const uint64_t now = currentTimeMs();
  // The first call sets the start to now, so the difference below is 0 and no record leaves. With
  // a start at 1000 ms, a collection at 3600999 returns nothing, while one at 3601000 emits and
  // starts the next hour there.
  if (_lastEmit == 0) _lastEmit = now;
  if (now - _lastEmit >= kErHourMs) {
    _lastEmit = now;
    return record;
  }
  return GenericMap();
}

void EventCompressorAssert::onEvent(std::string detail) {
  auto it = _counts.find(detail);
  // A new location enters with 0 and is raised to 1 below. collect empties the map, so the same
  // location asks for an upload again in the next period.
  if (it == _counts.end()) {
    it = _counts.emplace(std::move(detail), 0).first;
    ++_pendingUploads;
  }
  ++it->second;
}

void EventCompressorAssert::afterEvent() {
  uint32_t uploads;
  {
    AutoLock lock(getLock());
    // Taking the number and zeroing it in one hold gives each request to one thread: if two
    // threads add new locations before either gets here, the first takes 2 and the other finds 0.
    uploads = _pendingUploads;
    _pendingUploads = 0;
  }
  for (; uploads > 0; --uploads) EventReportManager::getInstance().uploadLog("assert log");
}

GenericMap EventCompressorAssert::collect(GenericMap record) {
  std::string details;
  for (const auto& entry : _counts) {
    details += entry.first;
    details += ":";
    details += std::to_string(entry.second);
    details += "|";
  }
  record.setString("Details", details);
  _counts.clear();
  return record;
}

// ---------------------------------------------------------------------------
// Manager

EventReportManager& EventReportManager::getInstance() {
  static EventReportManager instance;
  return instance;
}

EventReportManager::EventReportManager() = default;
EventReportManager::~EventReportManager() = default;

void EventReportManager::init(EventReportManagerParam param) {
  assert(param.callBack != NULL);
  assert(param.deviceId != "");
  assert(param.deviceType != "");
  assert(param.collectDuration >= 2000);
  // With NDEBUG the asserts are gone, so the conditions are tested again here; a refused record
  // leaves the previous parameters and timer in place.
  if (param.callBack == NULL || param.deviceId.empty() || param.deviceType.empty() ||
      param.collectDuration < 2000) {
    log(kErTag, kLogError, "EventReportManager, invalid param refused");
    return;
  }

  log(kErTag, kLogDebug, "EventReportManager, deviceId=%s, deviceType=%s, duration=%d", param.deviceId.c_str(),
      param.deviceType.c_str(), static_cast<int>(param.collectDuration));

  // Called from a callback, this thread already holds the manager lock, and a
  // tick of the old timer on another thread may be waiting for it: cancelling
  // from here would wait for that tick for ever.
  const bool lockAlreadyHeld = erManagerLockDepth > 0;
  WorkQueue* oldQueue = nullptr;
  const Runnable* oldTimer = nullptr;
  {
    ErManagerLock lock(&_lock);
    oldQueue = _param.workQueue;
    oldTimer = _timerId;
    // The number the old timer was posted with, by which its tick later finds its entry. Example:
    // the first init posts with 1; an init from a callback stores {1, queue, timer} and posts with
    // 2, and a tick carrying 1 then cancels the old timer.
    const uint64_t oldGeneration = _timerGeneration;
    ++_timerGeneration;
    _timerId = nullptr;
    if (lockAlreadyHeld && oldQueue && oldTimer) {
      _staleTimers.push_back({oldGeneration, oldQueue, oldTimer});
      oldTimer = nullptr;
    }
    _param = std::move(param);
    _collecting.store(_param.workQueue != nullptr, std::memory_order_release);
    if (_param.workQueue) {
      _timerId = _param.workQueue->postTimer("&EventReportManager::onTimer", _param.collectDuration, true, this,
                                             &EventReportManager::_onTimerTick, _timerGeneration);
    }
  }
  // Outside the lock: the cancel waits for a tick in progress, which takes it.
  // That tick no longer matches the generation and does nothing.
  if (oldQueue && oldTimer) oldQueue->cancelTimer(oldTimer);

  ErManagerLock lock(&_lock);
  // The lock was released for the cancel, so another init may have stopped the manager meanwhile;
  // the queue is looked at again.
  if (_param.workQueue) onTimer();
}

EventReportManagerParam EventReportManager::getParam() {
  ErManagerLock lock(&_lock);
  return _param;
}

void EventReportManager::setMeetingId(std::string meetingId) {
  assert(meetingId != "");
  if (meetingId.empty()) return;
  // One lock hold, so the collection sees the id it was asked for.
  ErManagerLock lock(&_lock);
  _meetingId = std::move(meetingId);
  onTimer();
}

void EventReportManager::registerCompressor(EventCompressor* compressor) {
  if (!compressor) return;
  ErManagerLock lock(&_lock);
  if (std::find(_compressors.begin(), _compressors.end(), compressor) == _compressors.end()) {
    _compressors.push_back(compressor);
  }
}

void EventReportManager::unregisterCompressor(EventCompressor* compressor) {
  if (!compressor) return;
  ErManagerLock lock(&_lock);
  // Getting the lock means that a collection in progress on another thread has ended, so the
  // caller may destroy the compressor afterwards.
  _compressors.erase(std::remove(_compressors.begin(), _compressors.end(), compressor), _compressors.end());
}

void EventReportManager::report(EventCompressor* compressor, std::string detail) {
  // Reads the flag, not the parameters: this test needs no manager lock, which a collection holds
  // through its callbacks.
  if (!compressor || !_collecting.load(std::memory_order_acquire)) return;
  compressor->addEvent(std::move(detail));
}

void EventReportManager::reportAssert(const std::string& file, int32_t line) {
  EventCompressorAssert& compressor = erAssertCompressor();
  if (!compressor.isRegistered()) {
    compressor.setRegistered();
    registerCompressor(&compressor);
  }
  compressor.addEvent(file + "_" + std::to_string(line));
}

void EventReportManager::uploadLog(std::string reason) {
  ErManagerLock lock(&_lock);
  // Not after a stop: the service stops the manager right before its
  // callback object goes away.
  IEventReportManagerCallback* callBack = _param.workQueue ? _param.callBack : nullptr;
  if (callBack) {
    log(kErTag, kLogDebug, "uploadLog %s", reason.c_str());
    callBack->uploadLog(std::move(reason));
  } else {
    log(kErTag, kLogError, "uploadLog failed!");
  }
}

// Reads _param and _meetingId, so the caller must hold the manager lock. The compressors then
// replace at most "Details".
GenericMap EventReportManager::buildRecord(const EventCompressor& compressor, uint32_t count) const {
  GenericMap record;
  record.setString("EventLevel", erLevelText(compressor._level));
  record.setString("EventName", compressor._name);
  record.setString("DeviceType", _param.deviceType);
  record.setString("DeviceId", _param.deviceId);
  record.setString("UserDisplayName", _param.displayName);
  record.setString("MeetingId", _meetingId);
  record.setString("SoftwareVersion", _param.softwareVersion);
  record.setDecimal("Timestamp", static_cast<double>(Date::now().getMilliseconds()));
  record.setString("OSversion", _param.osVersion);
  record.setString("HardwareVersion", _param.hardwareVersion);
  record.setString("DeviceModel", _param.deviceModel);
  record.setInteger("Version", 2);
  record.setInteger("Count", count);
  record.setString("Details", "");
  return record;
}

void EventReportManager::onTimer() {
  ErManagerLock lock(&_lock);
  if (_param.callBack == NULL) {
    // Before the first init. Nothing is taken from the compressors, so the
    // assertions counted meanwhile reach the first collection after init.
    assert(_param.callBack != NULL);
    return;
  }
  // Stopped: the callback may be gone.
  if (!_param.workQueue) return;

  std::vector<EventSummary> summaries;
  std::vector<GenericMap> records;
  // The callback is called after this loop, so a callback that registers or unregisters a
  // compressor does not change the list being walked.
  for (EventCompressor* compressor : _compressors) {
    uint32_t count;
    GenericMap result;
    {
      // Count, record and reset in one hold: an occurrence lands either in
      // this period or in the next, never in neither.
      AutoLock compressorLock(&compressor->_lock);
      count = compressor->_count;
      result = compressor->collect(buildRecord(*compressor, count));
      compressor->_count = 0;
    }
    if (result.size() == 0) continue;
    EventSummary summary;
    summary.eventId = compressor->_eventId;
    summary.count = static_cast<int32_t>(count);
    summary.level = compressor->_level;
    if (result.getType("Details") == GenericMap::kTypeString) {
      // The record keeps the full text; only the summary is cut, so 120 bytes of details become
      // the first 50 here.
      summary.details = result.getString("Details").substr(0, kErSummaryDetailBytes);
    }
    summaries.push_back(std::move(summary));
    records.push_back(std::move(result));
  }
  if (records.empty()) return;

  GenericMap batch;
  batch.setString("collection", "ClientEvent");
  batch.setObjectArray("content", records);
  // Records and summaries were filled in step: entry i of "content" and summary i come from the
  // same compressor.
  _param.callBack->onEventReport(genericMapToJson(batch));
  _param.callBack->onEventReportMap(batch);
  _param.callBack->onEventReportNew(summaries);
}

void EventReportManager::_onTimerTick(uint64_t generation) {
  ErManagerLock lock(&_lock);
  if (generation == _timerGeneration) onTimer();
  // Tested again because a callback reached through onTimer may have run init and raised the
  // generation.
  if (generation == _timerGeneration) return;
  // Replaced from inside a callback (possibly during this very tick): we are
  // on the timer's own queue, where cancelling does not wait.
  for (auto it = _staleTimers.begin(); it != _staleTimers.end(); ++it) {
    if (it->generation != generation) continue;
    WorkQueue* queue = it->queue;
    const Runnable* timerId = it->timerId;
    _staleTimers.erase(it);
    queue->cancelTimer(timerId);
    break;
  }
}

void EventReportManager::resetForTest() {
  WorkQueue* queue = nullptr;
  const Runnable* timerId = nullptr;
  {
    ErManagerLock lock(&_lock);
    queue = _param.workQueue;
    timerId = _timerId;
    _timerId = nullptr;
    ++_timerGeneration;
    _staleTimers.clear();
    _param = EventReportManagerParam();
    _collecting.store(false, std::memory_order_release);
    _meetingId.clear();
    _compressors.clear();
  }
  if (queue && timerId) queue->cancelTimer(timerId);

  EventCompressorAssert& compressor = erAssertCompressor();
  AutoLock lock(&compressor._lock);
  compressor._count = 0;
  compressor._counts.clear();
  compressor._pendingUploads = 0;
  // The manager's list was emptied above, so the flag must fall too; otherwise reportAssert would
  // not register the compressor again and its counts would reach no collection.
  compressor._registered.store(false, std::memory_order_release);
}

void reportEvent(EventCompressor& compressor, const std::string& detail) {
  if (!compressor.isRegistered()) {
    compressor.setRegistered();
    EventReportManager::getInstance().registerCompressor(&compressor);
  }
  // Logged before the collecting test, so an event that report drops still shows in the log.
  log("KZPLAT", kLogWarning, "report event name=%s, details=%s", compressor.getName().c_str(), detail.c_str());
  EventReportManager::getInstance().report(&compressor, detail);
}

}  // namespace KZPLAT
