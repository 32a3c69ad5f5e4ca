#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

class WorkQueue;
class Runnable;
class EventReportManager;

// Condenses the occurrences of one event name over a collection period into
// at most one record. Compressors are static objects next to the code that
// reports; they are never owned by the manager.
//
// Reporting convention of every site:
//   if (!c.isRegistered()) { c.setRegistered(); EventReportManager::getInstance().registerCompressor(&c); }
//   EventReportManager::getInstance().report(&c, detail);
//
// Locks: the compressor lock is taken by addEvent and, inside the manager's
// lock, by the collection. onEvent and collect run under it and must neither
// report nor assert (that would take the manager's lock in the wrong order).
class EventCompressor : public NoCopy {
 public:
  // Level 0, 1 or 2 ("I", "A", "E"). Records the name's id in the
  // process-wide eventIdMap; compressors of one name must share one id.
  EventCompressor(const std::string& name, int32_t level, int32_t eventId);
  virtual ~EventCompressor();

  // Read and set without a lock: two racing first reports at worst register
  // twice, which the manager ignores. Any thread.
  bool isRegistered() const { return _registered.load(std::memory_order_acquire); }
  void setRegistered() { _registered.store(true, std::memory_order_release); }

  // Counts one occurrence and hands its detail to onEvent. Any thread.
  void addEvent(std::string detail);

  const std::string& getName() const { return _name; }
  int32_t getLevel() const { return _level; }
  int32_t getEventId() const { return _eventId; }

 protected:
  // Compressor lock held; the count already includes this occurrence.
  virtual void onEvent(std::string detail) = 0;
  // Compressor lock held, once per collection: returns the record (possibly
  // with its "Details" replaced) or an empty map when there is nothing to
  // report this period. The count is reset after it returns.
  virtual GenericMap collect(GenericMap record) = 0;
  // Runs after addEvent released the compressor lock, on the reporting
  // thread: the place for work that calls out of the compressor.
  virtual void afterEvent() {}

  // Occurrences since the previous collection; compressor lock held.
  uint32_t getCount() const { return _count; }
  Mutex* getLock() { return &_lock; }

 private:
  friend class EventReportManager;

  const std::string _name;
  const int32_t _level;
  std::atomic<bool> _registered{false};
  Mutex _lock;
  uint32_t _count = 0;
  const int32_t _eventId;
};

// The id the process-wide eventIdMap holds for the name; false when no
// compressor of that name was constructed. Any thread.
bool lookupEventId(const std::string& name, int32_t* eventId);

// Only "Count": a record whenever something occurred.
class EventCompressorOnlyCount : public EventCompressor {
 public:
  using EventCompressor::EventCompressor;

 protected:
  void onEvent(std::string detail) override;
  GenericMap collect(GenericMap record) override;
};

// "<seconds since 1970>:<detail>|" for the first 29 occurrences of a period.
class EventCompressorAllDetail : public EventCompressor {
 public:
  using EventCompressor::EventCompressor;

 protected:
  void onEvent(std::string detail) override;
  GenericMap collect(GenericMap record) override;

 private:
  std::string _details;
};

// The first detail with its local date-time, reported once per process.
class EventCompressorOnlyOnce : public EventCompressor {
 public:
  using EventCompressor::EventCompressor;

 protected:
  void onEvent(std::string detail) override;
  GenericMap collect(GenericMap record) override;

 private:
  std::string _text;
  bool _reported = false;
};

// One record per hour at most, whatever the count; the first collection
// only starts the hour.
class EventCompressorCountPerHour : public EventCompressor {
 public:
  using EventCompressor::EventCompressor;

 protected:
  void onEvent(std::string detail) override;
  GenericMap collect(GenericMap record) override;

 private:
  uint64_t _lastEmit = 0;  // monotonic ms; 0 before the first collection
};

// Per-location assertion counts; the first occurrence of a location in a
// period asks for a log upload ("assert log").
class EventCompressorAssert : public EventCompressor {
 public:
  using EventCompressor::EventCompressor;

 protected:
  void onEvent(std::string detail) override;
  GenericMap collect(GenericMap record) override;
  // The upload request leaves after the compressor lock is released: the
  // callback it reaches may report or take the manager's lock, and holding
  // this lock meanwhile could close a cycle with a collection.
  void afterEvent() override;

 private:
  friend class EventReportManager;

  std::map<std::string, int32_t> _counts;
  uint32_t _pendingUploads = 0;
};

// One line of the summary list handed with each batch.
struct EventSummary {
  int32_t eventId = 0;
  int32_t count = 0;  // occurrences of the period
  int32_t level = 0;
  std::string details;  // at most 50 bytes
};

// Implemented by the service facade. Called with the manager's lock held, on
// the collecting thread (the work queue's for timer ticks, the caller's for
// init and setMeetingId) or, for uploadLog, on the reporting thread. It may
// call the manager back but must not wait for another thread: it posts.
class IEventReportManagerCallback {
 public:
  virtual ~IEventReportManagerCallback() = default;
  virtual void onEventReportNew(std::vector<EventSummary> summaries) = 0;
  virtual void onEventReport(std::string json) = 0;
  virtual void uploadLog(std::string reason) = 0;
  virtual void onEventReportMap(GenericMap batch) {}
};

struct EventReportManagerParam {
  std::string deviceType;
  std::string deviceId;
  std::string displayName;
  std::string softwareVersion;
  std::string deviceModel;
  std::string osVersion;
  std::string hardwareVersion;
  // Runs the collection timer; not owned. None: the manager does not collect.
  WorkQueue* workQueue = nullptr;
  IEventReportManagerCallback* callBack = nullptr;  // not owned
  uint32_t collectDuration = 0;                     // ms, at least 2000
};

// A base for the report generators of the components that use one.
class EventReportGenerator {
 public:
  EventReportGenerator(int32_t id, const std::string& name) : _id(id), _name(name) {}
  virtual ~EventReportGenerator() = default;

  int32_t getId() const { return _id; }
  const std::string& getName() const { return _name; }

 protected:
  int32_t _id;
  std::string _name;
};

// The process-wide collector of event reports. Every operation may be called
// from any thread.
//
// Locks: the manager lock (re-entrant) guards the parameters, the meeting id
// and the compressor list, and is held for a whole collection, the callback
// calls included; compressor locks nest inside it, never the other way round.
// After an init without a work queue returns, the callback is never called
// again (the service destroys it right after), until an init gives one.
class EventReportManager : public NoCopy {
 public:
  static EventReportManager& getInstance();

  // Installs the parameters and (re)starts the periodic collection on the
  // record's work queue, collecting once at once on the calling thread; a
  // record without a work queue stops it. An invalid record is refused.
  void init(EventReportManagerParam param);
  EventReportManagerParam getParam();
  // Refuses the empty text. Collects at once, already with the new id.
  void setMeetingId(std::string meetingId);
  // Ignores null and duplicates.
  void registerCompressor(EventCompressor* compressor);
  // For a compressor that is going before the process ends: once it
  // returns, no collection touches it. Ignores null and strangers.
  void unregisterCompressor(EventCompressor* compressor);
  // Dropped unless the manager collects (before init and after a stop).
  void report(EventCompressor* compressor, std::string detail);
  // Counts also before init; detail "<file>_<line>" on "ASSERT_EVENT".
  void reportAssert(const std::string& file, int32_t line);
  void uploadLog(std::string reason);
  // One collection: the records of every registered compressor with
  // something to report go to the callback as one batch.
  void onTimer();

  // Test only: stops the collection and returns the manager, and the
  // assertion compressor, to their state at first use, so that tests do not
  // depend on each other. Not from inside a callback.
  void resetForTest();

 private:
  EventReportManager();
  ~EventReportManager();

  // The repeating timer task (named "&EventReportManager::onTimer"): a tick
  // of a timer that a later init replaced does nothing but cancel itself.
  void _onTimerTick(uint64_t generation);
  GenericMap buildRecord(const EventCompressor& compressor, uint32_t count) const;

  struct StaleTimer {
    uint64_t generation;
    WorkQueue* queue;
    const Runnable* timerId;
  };

  EventReportManagerParam _param;
  std::string _meetingId;
  Mutex _lock;
  std::vector<EventCompressor*> _compressors;
  const Runnable* _timerId = nullptr;  // the collection timer, null when none
  // Identifies the current timer; bumped by every init.
  uint64_t _timerGeneration = 0;
  // Timers replaced by an init that ran with the manager lock already held
  // (from a callback): cancelling them there could wait for their tick,
  // which waits for the lock. Their next tick cancels them on their queue.
  std::vector<StaleTimer> _staleTimers;
  // Mirrors "_param.workQueue is set" for report, which takes no lock.
  std::atomic<bool> _collecting{false};
};

// The reporting convention in one call: registers the compressor on first
// use, logs "report event name=%s, details=%s" and reports. Any thread.
void reportEvent(EventCompressor& compressor, const std::string& detail);

// Watches the average of the last `window` values of a measure and reports
// the compressor's event with "<name>:avr=<average>" while it is at or below
// `low` or at or above `high`. Not thread-safe: one owner thread.
template <class T>
class AvrageAbnormalGenerator : public NoCopy {
 public:
  AvrageAbnormalGenerator(EventCompressor* compressor, std::string name, size_t window, T low, T high)
      : _compressor(compressor), _name(std::move(name)), _window(window ? window : 1), _low(low), _high(high),
        _values(_window) {}

  // True when the full window's average is abnormal (and was reported).
  bool add(T value) {
    _sum += value;
    if (_count == _window) {
      _sum -= _values[_next];
    } else {
      ++_count;
    }
    _values[_next] = value;
    _next = (_next + 1) % _window;
    if (_count < _window) return false;
    const T average = static_cast<T>(_sum / static_cast<Sum>(_window));
    if (average > _low && average < _high) return false;
    if (_compressor) reportEvent(*_compressor, _name + ":avr=" + std::to_string(average));
    return true;
  }

 private:
  using Sum = std::conditional_t<std::is_integral_v<T>, int64_t, double>;

  EventCompressor* _compressor;
  const std::string _name;
  const size_t _window;
  const T _low;
  const T _high;
  std::vector<T> _values;  // a ring of the last values
  size_t _next = 0;
  size_t _count = 0;
  Sum _sum = 0;
};

}  // namespace KZPLAT
